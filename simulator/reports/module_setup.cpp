#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Module set-up: every module counts one more attempt and is configured,
// except those whose set-up failed for good; then the pages of a read.
void installModuleSetup(HandlerMap& map) {
    map[0x0370] = [](Exchange& ex) {
        for (ModuleValues& m : ex.fw.modules) {
            ++m.setupAttempts;
            if (m.state == 0) m.state = 1;
        }
        replyModulePages(ex);
    };
}

}  // namespace kelvad_sim
