#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Capability list: 29 ids per page, every page says how many there are.
void installCapabilities(HandlerMap& map) {
    map[0x0010] = [](Exchange& ex) {
        const auto ids = ex.fw.listedIds();
        constexpr size_t perPage = 29;
        const size_t pages = ids.empty() ? 1 : (ids.size() + perPage - 1) / perPage;
        for (size_t p = 0; p < pages; ++p) {
            Report r = ex.replyTo(0x0010);
            r[2] = static_cast<uint8_t>(p);
            r[3] = static_cast<uint8_t>(pages);
            for (size_t slot = 0; slot < perPage && p * perPage + slot < ids.size(); ++slot)
                put16(r, 4 + 2 * slot, ids[p * perPage + slot]);
            ex.reply(r);
        }
    };
}

}  // namespace kelvad_sim
