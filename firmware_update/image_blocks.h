#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report {
class ProtocolHandler;
}

namespace kvd::devices::kelvad::hid::report::request {

// Lets an image held in memory be read like an image file. It only borrows the
// vector, which must outlive it.
class vectorbuf : public std::streambuf {
public:
    explicit vectorbuf(const std::vector<uint8_t>& bytes) {
        // The get area is only ever read.
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
        setg(begin, begin, begin + bytes.size());
    }
};

// Progress of one transfer: (blocks done, blocks in all).
using ProgressListeners = ListenerList<int, int>;

namespace image {

using Block = std::vector<uint8_t>;

// What erased flash reads: padding past the end of an image.
inline constexpr uint8_t Erased = 0xFF;

// The lines both transfers log when they size an image.
void logSizes(uint64_t size, uint64_t targetSize);
void logBlockCount(uint64_t blocks);

// Cuts at most `size` bytes of the stream into blocks of `blockSize` bytes.
// Every read appends one block, full or not, until the stream ends, so that
// an image of n whole blocks still ends in one more block; bytes past the end
// of the image are 0xFF, as in erased flash. `bytesRead` tells how much of
// the image the stream gave.
std::vector<Block> readBlocks(std::istream& stream, uint64_t size, std::size_t blockSize, std::size_t reserve,
                              uint64_t& bytesRead);

// How the blocks of one image go out: every block is a 0x0030 report (offset
// block index × stride, the same total length in each) under the request id
// of the flash-out request it continues, so the reader files it under that
// transfer, and completes on its acknowledgement.
struct BlockSend {
    uint32_t requestId = 0;
    uint32_t totalLength = 0;
    std::size_t stride = 0;
    bool priority = false;  // the engine's priority list instead of its normal one
    std::shared_ptr<ProgressListeners> listeners;
    // Exactly one of the two is called, on the protocol thread: `failed` with
    // the first failing block's code once the rest of the transfer has been
    // cancelled, or `done` once every block was acknowledged.
    std::function<void(Report::ReturnCode, unsigned int requestId)> failed;
    std::function<void(unsigned int requestId)> done;
};

// Queues every block at once, in order; listeners hear (0, n) first and then
// (k, n) as the k-th block completes.
void sendBlocks(ProtocolHandler& engine, const std::vector<Block>& blocks, BlockSend send);

}  // namespace image
}  // namespace kvd::devices::kelvad::hid::report::request
