/*
 * Answers 0x0310 with temperature, humidity and three acceleration values, each cast to 16 bits,
 * at bytes 2, 4 and 6 to 10.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void installEnvironment(HandlerMap& map) {
    map[0x0310] = [](Exchange& ex) {
        const EnvValues& e = ex.fw.environment;
        Report r = ex.replyTo(0x0310);
        put16(r, 2, static_cast<uint16_t>(e.temperature));
        put16(r, 4, static_cast<uint16_t>(e.humidity));
        for (size_t i = 0; i < 3; ++i) put16(r, 6 + 2 * i, static_cast<uint16_t>(e.accel[i]));
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
