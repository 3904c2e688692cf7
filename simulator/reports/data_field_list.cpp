#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Field descriptions: one reply per field, each with the number of fields.
void installDataFieldList(HandlerMap& map) {
    map[0x0220] = [](Exchange& ex) {
        const auto count = static_cast<uint16_t>(ex.fw.fields.size());
        for (const auto& [index, f] : ex.fw.fields) {
            Report r = ex.replyTo(0x0220);
            put16(r, 2, index);
            put16(r, 4, count);
            putText(r, 6, 55, f.name);
            r[61] = static_cast<uint8_t>((f.type & 0x0F) | ((f.access & 2) ? 0x40 : 0) | ((f.access & 1) ? 0x80 : 0));
            ex.reply(r);
        }
    };
}

}  // namespace kelvad_sim
