#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/raw_report.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report {
class ProtocolHandler;
}

namespace kvd::devices::kelvad::hid::report::request::bulk {

// Report 0x0030 carries one chunk of a value, a file or a log text that is too
// long for the report that announced it: uint32 offset at byte 2, uint32 length
// of the whole at byte 6, up to 52 bytes from byte 10.
inline constexpr uint16_t ReportId = reportid::Bulk;
inline constexpr std::size_t OffsetByte = 2;
inline constexpr std::size_t LengthByte = 6;
inline constexpr std::size_t DataByte = 10;
inline constexpr std::size_t ChunkSize = 52;

struct Chunk {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;  // min(length - offset, 52) bytes; none when offset >= length

    // Nothing of the whole is left after this chunk.
    bool last() const { return static_cast<uint64_t>(offset) + data.size() >= length; }
};

Chunk decodeChunk(const RawReport& report);

// One chunk of `bytes` starting at `position` within `bytes`, placed at `offset`
// within a whole of `length` bytes; unused chunk bytes stay zero.
RawReport encodeChunk(uint32_t offset, uint32_t length, const std::vector<uint8_t>& bytes, std::size_t position);

// Collects the chunks of one incoming transfer. A chunk is accepted only when it
// continues exactly where the bytes received so far end, so a stray chunk of
// another transfer (or a repeated one) is never appended.
class Reception {
public:
    enum class Step { Rejected, More, Complete };

    // `received` counts the bytes of the whole that arrived before the first chunk.
    explicit Reception(uint32_t received = 0) : received_(received) {}

    bool fits(const Chunk& chunk) const { return chunk.offset == received_; }
    // Appends the chunk's bytes to `out` when it fits.
    template <typename Buffer>
    Step accept(const Chunk& chunk, Buffer& out) {
        if (!fits(chunk)) return Step::Rejected;
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        received_ += static_cast<uint32_t>(chunk.data.size());
        return chunk.last() ? Step::Complete : Step::More;
    }
    uint32_t received() const { return received_; }

private:
    uint32_t received_;
};

// Sends `bytes` as chunks of report 0x0030 under `requestId`, so that they share
// the request number of the request they continue. Chunk offsets start at
// `startOffset`; every chunk names `length` as the size of the whole. Each chunk
// completes on its acknowledgement. The callback hears exactly one outcome: the
// first failure of a chunk (the chunks not yet sent are then dropped), or `Ok`
// once every chunk was acknowledged; with no bytes to send, `Ok` at once.
void sendData(ProtocolHandler& engine, uint32_t requestId, const std::vector<uint8_t>& bytes, uint32_t length,
              uint32_t startOffset, std::optional<ResponseCallback>&& callback);

}  // namespace kvd::devices::kelvad::hid::report::request::bulk
