#include "simulator/reports/reports.h"

namespace kelvad_sim {

// The endpoint list (one reply per endpoint, each with the number of
// endpoints; one reply of count 0 when there are none) and the call, whose
// acknowledgement is its whole result.
void installRpc(HandlerMap& map) {
    map[0x0280] = [](Exchange& ex) {
        const auto& endpoints = ex.fw.storage.endpoints;
        if (endpoints.empty()) {
            ex.reply(ex.replyTo(0x0280));
            return;
        }
        for (const auto& [index, e] : endpoints) {
            Report r = ex.replyTo(0x0280);
            put16(r, 2, index);
            put16(r, 4, static_cast<uint16_t>(endpoints.size()));
            putText(r, 6, 55, e.name);
            r[61] = e.flags;
            ex.reply(r);
        }
    };
    map[0x0290] = [](Exchange& ex) {
        auto& endpoints = ex.fw.storage.endpoints;
        auto it = endpoints.find(get16(ex.request, 2));
        if (it == endpoints.end()) {
            ex.refuse(2, "unknown endpoint");
            return;
        }
        ++it->second.calls;
        if (it->second.code != 0) ex.refuse(it->second.code, it->second.text);
    };
}

}  // namespace kelvad_sim
