/*
 * Sets the firmware's locked flag on 0x0130 and adds no reply of its own.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void installLock(HandlerMap& map) {
    map[0x0130] = [](Exchange& ex) { ex.fw.locked = true; };
}

}  // namespace kelvad_sim
