/*
 * Copies the ESP values into one 0x1000 reply: single-byte states, 32-bit error values at bytes 5
 * and 10, and rssi cast to 16 bits at byte 15.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void installEspStatus(HandlerMap& map) {
    map[0x1000] = [](Exchange& ex) {
        const EspValues& e = ex.fw.esp;
        Report r = ex.replyTo(0x1000);
        r[2] = e.connectionState;
        r[3] = e.lastConnectionError;
        r[4] = e.cloud;
        put32(r, 5, e.lastCloudError);
        r[9] = e.selfTest;
        put32(r, 10, e.selfTestErrors);
        r[14] = e.wifiMode;
        put16(r, 15, static_cast<uint16_t>(e.rssi));
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
