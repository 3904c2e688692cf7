#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Acknowledged, then the reader leaves the bus and comes back in the other
// mode (the bus side is the simulator's, see Simulator::powerOff).
void installReboot(HandlerMap& map) {
    map[0x0100] = [](Exchange& ex) { ex.rebootAfterAck(); };
}

}  // namespace kelvad_sim
