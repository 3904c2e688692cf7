/*
 * Encodes and decodes 0x0030 chunks and sends a long value as a run of them. sendData queues every
 * chunk at once under the caller's request id. The acknowledgement callback of each chunk shares
 * one Outcome, which counts the chunks still out and lets exactly one result reach the caller.
 */
#include "reports/request/bulk_transfer.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request::bulk {

Chunk decodeChunk(const RawReport& report) {
    Chunk chunk;
    chunk.offset = report.u32(OffsetByte);
    chunk.length = report.u32(LengthByte);
    if (chunk.offset < chunk.length) {
        // Only the bytes the whole still has past the offset are copied: offset 104 of length 130
        // gives 26 bytes, and an offset at or past the length gives none.
        const std::size_t n = std::min<std::size_t>(chunk.length - chunk.offset, ChunkSize);
        chunk.data.assign(report.bytes.begin() + DataByte, report.bytes.begin() + DataByte + n);
    }
    return chunk;
}

RawReport encodeChunk(uint32_t offset, uint32_t length, const std::vector<uint8_t>& bytes, std::size_t position) {
    RawReport report;
    report.setReportId(ReportId);
    report.setU32(OffsetByte, offset);
    report.setU32(LengthByte, length);
    // Stops at the end of bytes, so with 130 bytes the chunk at position 104 carries 26 bytes and
    // leaves the rest zero.
    for (std::size_t i = 0; i < ChunkSize && position + i < bytes.size(); ++i) {
        report.setU8(DataByte + i, bytes[position + i]);
    }
    return report;
}

namespace {

// What the chunks of one transfer share: how many are still out, and whether
// the caller was told already.
struct Outcome {
    std::mutex mutex;
    std::size_t outstanding = 0;
    bool told = false;
    std::optional<ResponseCallback> callback;
};

}  // namespace

void sendData(ProtocolHandler& engine, uint32_t requestId, const std::vector<uint8_t>& bytes, uint32_t length,
              uint32_t startOffset, std::optional<ResponseCallback>&& callback) {
    if (bytes.empty()) {
        invokeCallback(callback, Report::ReturnCode::Ok, {}, requestId);
        return;
    }
    auto outcome = std::make_shared<Outcome>();
    // Rounds up: 130 bytes need (130 + 51) / 52 = 3 chunks.
    outcome->outstanding = (bytes.size() + ChunkSize - 1) / ChunkSize;
    outcome->callback = std::move(callback);

    ProtocolHandler* handler = &engine;
    for (std::size_t k = 0; k < bytes.size(); k += ChunkSize) {
        // Offsets run on from startOffset, so with startOffset 52 the three chunks sit at 52, 104
        // and 156.
        const RawReport chunk = encodeChunk(static_cast<uint32_t>(startOffset + k), length, bytes, k);
        ResponseCallback done = [outcome, handler](Report::ReturnCode code, const std::any&, unsigned int id) {
            std::optional<ResponseCallback> tell;
            {
                std::lock_guard lock(outcome->mutex);
                // Once the outcome has been told, late acknowledgements and failures are ignored.
                // An Ok with chunks still out returns silently, so only the last Ok or the first
                // failure reaches the caller.
                if (outcome->told) return;
                if (outcome->outstanding > 0) --outcome->outstanding;
                if (code == Report::ReturnCode::Ok && outcome->outstanding > 0) return;
                outcome->told = true;
                tell = std::move(outcome->callback);
            }
            // A refused chunk ends the transfer: what is still queued would only
            // be refused as well, or be taken for the start of something else.
            if (code != Report::ReturnCode::Ok) handler->cancelRequest(id);
            invokeCallback(tell, code, {}, id);
        };
        engine.sendRequestWithId(requestId, chunk, {}, std::move(done));
    }
}

}  // namespace kvd::devices::kelvad::hid::report::request::bulk
