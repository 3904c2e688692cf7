#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Status: the same layout for every model; what the error code means is the
// model's (numbers on Tarvo, single bits on Pelto).
void installStatus(HandlerMap& map) {
    map[0x0300] = [](Exchange& ex) {
        const StatusValues& s = ex.fw.status;
        Report r = ex.replyTo(0x0300);
        r[2] = s.initialized;
        r[3] = s.occupied;
        r[4] = s.errorCode;
        const auto up = s.uptime >= 0 ? s.uptime
                                      : std::chrono::duration_cast<std::chrono::seconds>(ex.now - ex.fw.poweredOn).count();
        put32(r, 5, static_cast<uint32_t>(up));
        r[9] = s.measuring;
        r[10] = ex.fw.bootCompleted(ex.now) ? 1 : 0;
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
