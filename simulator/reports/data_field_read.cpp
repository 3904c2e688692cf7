#include <algorithm>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Value read: the first 52 value bytes in the reply, a longer text or raw
// value continued in 0x0030 chunks (flag bit 4).
void installDataFieldRead(HandlerMap& map) {
    map[0x0200] = [](Exchange& ex) {
        const uint16_t index = get16(ex.request, 2);
        auto it = ex.fw.fields.find(index);
        if (it == ex.fw.fields.end()) {
            ex.refuse(2, "unknown data field");
            return;
        }
        const Field& f = it->second;
        if (!(f.access & 1)) {
            ex.refuse(2, "data field not readable");
            return;
        }
        Report r = ex.replyTo(0x0200);
        put16(r, 2, index);
        const bool longValue = (f.type == 0 || f.type == 2) && f.value.size() > 52;
        r[4] = static_cast<uint8_t>((f.type & 0x0F) | (longValue ? 0x10 : 0));
        std::copy_n(f.value.begin(), std::min<size_t>(52, f.value.size()), r.begin() + 5);
        ex.reply(r);
        if (longValue) replyContinuation(ex, f.value, 52);
    };
}

}  // namespace kelvad_sim
