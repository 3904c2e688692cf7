#include "simulator/reports/reports.h"

namespace kelvad_sim {

// sys, stm, stmDev, esp, espDev, stmBoot.
void installVersions(HandlerMap& map) {
    map[0x0080] = [](Exchange& ex) {
        Report r = ex.replyTo(0x0080);
        for (size_t i = 0; i < 6; ++i) put32(r, 2 + 4 * i, ex.fw.versions[i]);
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
