#include "firmware_update/image_blocks.h"

#include <algorithm>

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "reports/request/bulk_transfer.h"

namespace kvd::devices::kelvad::hid::report::request::image {

void logSizes(uint64_t size, uint64_t targetSize) {
    log(HidLogLevel::Debug, "Filesize: {}", size);
    log(HidLogLevel::Debug, "targetsize: {}", targetSize);
}

void logBlockCount(uint64_t blocks) { log(HidLogLevel::Debug, "Blockcount: {}", blocks); }

std::vector<Block> readBlocks(std::istream& stream, uint64_t size, std::size_t blockSize, std::size_t reserve,
                              uint64_t& bytesRead) {
    std::vector<Block> blocks;
    blocks.reserve(reserve);
    bytesRead = 0;
    for (;;) {
        Block block(blockSize, Erased);
        const uint64_t wanted = std::min<uint64_t>(blockSize, size - bytesRead);
        std::streamsize got = 0;
        if (wanted > 0) {
            stream.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(wanted));
            got = std::max<std::streamsize>(stream.gcount(), 0);
        }
        bytesRead += static_cast<uint64_t>(got);
        blocks.push_back(std::move(block));
        if (static_cast<std::size_t>(got) < blockSize) break;
    }
    return blocks;
}

namespace {

// Shared by the callbacks of one transfer's blocks; only the protocol thread
// touches it.
struct Progress {
    bool stopped = false;
    int done = 0;
};

}  // namespace

void sendBlocks(ProtocolHandler& engine, const std::vector<Block>& blocks, BlockSend send) {
    const int total = static_cast<int>(blocks.size());
    send.listeners->call(0, total);
    auto progress = std::make_shared<Progress>();
    auto shared = std::make_shared<const BlockSend>(std::move(send));
    ProtocolHandler* handler = &engine;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const RawReport report =
            bulk::encodeChunk(static_cast<uint32_t>(i * shared->stride), shared->totalLength, blocks[i], 0);
        ResponseCallback completed = [progress, shared, handler, total](Report::ReturnCode code, const std::any&,
                                                                        unsigned int requestId) {
            if (progress->stopped) return;
            if (code != Report::ReturnCode::Ok) {
                progress->stopped = true;
                // What is still queued would be written into a transfer the
                // reader has given up, or taken for the start of the next one.
                handler->cancelRequest(requestId);
                shared->failed(code, requestId);
                return;
            }
            // Counted rather than taken from the block's index: a block sent
            // again after a lost acknowledgement may complete after a later one.
            const int done = ++progress->done;
            shared->listeners->call(done, total);
            log(HidLogLevel::Debug, "\tProgress:{}/{}", done, total);
            if (done == total) {
                progress->stopped = true;
                shared->done(requestId);
            }
        };
        if (shared->priority)
            engine.sendPriorityRequestWithId(shared->requestId, report, {}, std::move(completed), false, false);
        else
            engine.sendRequestWithId(shared->requestId, report, {}, std::move(completed));
    }
}

}  // namespace kvd::devices::kelvad::hid::report::request::image
