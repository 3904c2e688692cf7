/*
 * Answers 0x0360 with the firmware's remaining milliseconds at byte 2 and its percent at byte 6.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void installProgress(HandlerMap& map) {
    map[0x0360] = [](Exchange& ex) {
        Report r = ex.replyTo(0x0360);
        put32(r, 2, ex.fw.progressRemainingMs);
        r[6] = ex.fw.progressPercent;
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
