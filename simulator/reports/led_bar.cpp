#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Acknowledged only; the effect itself shows in the traffic log.
void installLedBar(HandlerMap& map) {
    map[0x0351] = [](Exchange&) {};
}

}  // namespace kelvad_sim
