#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

constexpr uint8_t kRepeatBit = 0x01;  // request byte 19: send the last measurement again
constexpr uint8_t kPages = 8;

bool selected(const Report& request, int well) { return (request[6 + well / 8] >> (well % 8)) & 1; }

// Whether a fault set for the next `transmissions` applies to this one; uses one up.
bool takeFault(int& transmissions) {
    if (transmissions == 0) return false;
    if (transmissions > 0) --transmissions;
    return true;
}

void putFloat(Report& r, size_t at, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put32(r, at, bits);
}

}  // namespace

// Luminescence measurement: eight result pages of twelve wells. A request with
// the repeat bit gets the last measurement again, as measured then.
void installKestaMeasurement(HandlerMap& map) {
    map[0x0340] = [](Exchange& ex) {
        KestaValues& k = ex.fw.kesta;
        const uint32_t integration = get32(ex.request, 2);
        k.receivedIntegrationUs = integration;
        if ((ex.request[19] & kRepeatBit) && k.measured) {
            ++k.repeats;
        } else {
            for (int well = 0; well < 96; ++well) k.last[well] = selected(ex.request, well) ? k.plate[well] : 0.0f;
            k.lastIntegrationUs = integration;
            k.measured = true;
        }
        const uint32_t echoed =
            k.replyIntegrationUs >= 0 ? static_cast<uint32_t>(k.replyIntegrationUs) : k.lastIntegrationUs;
        // Well after well: 96 integrations, in ms.
        const uint64_t durationMs = static_cast<uint64_t>(k.lastIntegrationUs) * 96 / 1000;
        const uint32_t duration = static_cast<uint32_t>(std::min<uint64_t>(durationMs, UINT32_MAX));

        std::vector<uint8_t> order(kPages);
        std::iota(order.begin(), order.end(), uint8_t{0});
        if (k.swapPage >= 0 && k.swapPage + 1 < kPages && takeFault(k.swapTransmissions)) {
            std::swap(order[k.swapPage], order[k.swapPage + 1]);
        }
        if (k.gapPage >= 0 && k.gapPage < kPages && takeFault(k.gapTransmissions)) {
            order.erase(std::find(order.begin(), order.end(), static_cast<uint8_t>(k.gapPage)));
        }
        for (uint8_t page : order) {
            Report r = ex.replyTo(0x0600);
            r[2] = page;
            r[3] = kPages;
            put32(r, 4, echoed);
            put32(r, 8, duration);
            for (int i = 0; i < 12; ++i) putFloat(r, 12 + 4 * i, k.last[page * 12 + i]);
            r[60] = 0x01;  // result values
            r[61] = static_cast<uint8_t>((page + 1) * 100 / kPages);
            ex.reply(r);
        }
    };
}

}  // namespace kelvad_sim
