/*
 * Stores a host-written value into a data field, either at once from one request or, for long text
 * and raw values, by collecting 0x0030 chunks through a sink keyed by the requestNo bits. The sink
 * holds its buffer by shared pointer, so a copy of the sink taken by the bulk handler fills the
 * same bytes. The field changes only after the last chunk arrives.
 */
#include <algorithm>
#include <memory>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

// Longest value the reader takes in a multi-part write.
constexpr uint32_t kMaxValue = 4096;

// Text ends at the first zero byte, or after n bytes if there is none.
void storeText(Field& f, const uint8_t* bytes, size_t n) {
    const auto end = std::find(bytes, bytes + n, uint8_t{0});
    f.value.assign(bytes, end);
}

void store(Field& f, const uint8_t* bytes) {
    // Types 1 and 4 keep four bytes, type 3 keeps one byte, text keeps at most 52, and any other
    // type keeps all 52.
    switch (f.type) {
    case 1:
    case 4: f.value.assign(bytes, bytes + 4); break;
    case 3: f.value.assign(bytes, bytes + 1); break;
    case 2: storeText(f, bytes, 52); break;
    default: f.value.assign(bytes, bytes + 52); break;
    }
}

}  // namespace

// Value write: one report, or for a text or raw value longer than 52 bytes
// the first 52 bytes here (flag bit 4) and the rest in 0x0030 chunks of the
// same requestNo.
void installDataFieldWrite(HandlerMap& map) {
    map[0x0210] = [](Exchange& ex) {
        const uint16_t index = get16(ex.request, 2);
        auto it = ex.fw.fields.find(index);
        if (it == ex.fw.fields.end()) {
            ex.refuse(2, "unknown data field");
            return;
        }
        Field& f = it->second;
        if (!(f.access & 2)) {
            ex.refuse(2, "data field is read-only");
            return;
        }
        const uint8_t* value = ex.request.data() + 5;
        const bool multiPart = (ex.request[4] & 0x10) != 0 && (f.type == 0 || f.type == 2);
        if (!multiPart) {
            store(f, value);
            return;
        }
        // The request's 52 value bytes seed the buffer, and each chunk fills in from its own
        // offset.
        auto buffer = std::make_shared<std::vector<uint8_t>>(value, value + 52);
        ex.fw.bulkSinks[ex.requestNoBits()] = [buffer, index](Exchange& chunk, uint32_t offset, uint32_t length,
                                                             const uint8_t* data, size_t n) {
            const uint16_t key = chunk.requestNoBits();
            // Lengths from 52 to 4096 pass; any other length refuses the chunk and drops the
            // transfer.
            if (length > kMaxValue || length < 52) {
                chunk.refuse(3, "value length out of range");
                chunk.fw.bulkSinks.erase(key);
                return;
            }
            if (buffer->size() < length) buffer->resize(length);
            std::copy_n(data, n, buffer->begin() + offset);
            // The value is complete once a chunk reaches the length: with length 100, the chunk at
            // offset 52 carries 48 bytes and finishes it.
            if (offset + n < length) return;
            auto& fields = chunk.fw.fields;
            // The field is looked up again by index, and the value is dropped if the field is
            // gone.
            auto field = fields.find(index);
            if (field != fields.end()) {
                if (field->second.type == 2)
                    storeText(field->second, buffer->data(), length);
                else
                    field->second.value.assign(buffer->begin(), buffer->begin() + length);
            }
            chunk.fw.bulkSinks.erase(key);
        };
    };
}

}  // namespace kelvad_sim
