/*
 * Answers 0x0050 with the firmware's API version as a 32-bit value from byte 2.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void installApiVersion(HandlerMap& map) {
    map[0x0050] = [](Exchange& ex) {
        Report r = ex.replyTo(0x0050);
        put32(r, 2, static_cast<uint32_t>(ex.fw.apiVersion));
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
