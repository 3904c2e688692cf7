#include "simulator/reports/reports.h"

namespace kelvad_sim {

// The host gives up on a request: whatever the reader still owes for that
// report id is not sent any more.
void installAbort(HandlerMap& map) {
    map[0x0060] = [](Exchange& ex) { ex.cancelAnswers(get16(ex.request, 2)); };
}

}  // namespace kelvad_sim
