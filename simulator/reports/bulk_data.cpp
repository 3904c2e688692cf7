#include <algorithm>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

void replyContinuation(Exchange& ex, const std::vector<uint8_t>& bytes, size_t from) {
    for (size_t offset = from; offset < bytes.size(); offset += 52) {
        Report r = ex.replyTo(0x0030);
        put32(r, 2, static_cast<uint32_t>(offset));
        put32(r, 6, static_cast<uint32_t>(bytes.size()));
        const size_t n = std::min<size_t>(52, bytes.size() - offset);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, r.begin() + 10);
        ex.reply(r);
    }
}

// Chunks from the host continue a transfer that an earlier request of the
// same requestNo started; that request installed the sink.
void installBulkData(HandlerMap& map) {
    map[0x0030] = [](Exchange& ex) {
        auto it = ex.fw.bulkSinks.find(ex.requestNoBits());
        if (it == ex.fw.bulkSinks.end()) {
            ex.refuse(2, "no transfer in progress");
            return;
        }
        const uint32_t offset = get32(ex.request, 2);
        const uint32_t length = get32(ex.request, 6);
        if (offset > length) {
            ex.refuse(3, "chunk offset beyond length");
            ex.fw.bulkSinks.erase(it);
            return;
        }
        const size_t n = std::min<uint32_t>(52, length - offset);
        BulkSink sink = it->second;  // the sink may remove itself
        sink(ex, offset, length, ex.request.data() + 10, n);
    };
}

}  // namespace kelvad_sim
