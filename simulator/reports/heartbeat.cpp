#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Acknowledged only; the reader remembers whether the host polls.
void installHeartbeat(HandlerMap& map) {
    map[0x0040] = [](Exchange& ex) { ex.fw.heartbeat = ex.request[2] ? 1 : 0; };
}

}  // namespace kelvad_sim
