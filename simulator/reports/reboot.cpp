#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Acknowledged, then the reader leaves the bus and comes back in the other
// mode (the bus side is the simulator's, see Simulator::reboot). A bootloader
// told to refuse answers with its code and stays as it is.
void installReboot(HandlerMap& map) {
    map[0x0100] = [](Exchange& ex) {
        const uint16_t refusal = ex.fw.flash.bootloaderRebootRefusal;
        if (ex.fw.mode == Mode::Bootloader && refusal != 0) return ex.refuse(refusal, "reboot refused");
        ex.rebootAfterAck();
    };
}

}  // namespace kelvad_sim
