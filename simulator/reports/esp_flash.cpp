#include <algorithm>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

constexpr size_t kEspBlock = 52;
constexpr uint64_t kEspFlashSize = 16 * 1024 * 1024;

}  // namespace

// Flash-out (0x0111): u32 address at 2, u32 size at 6. Erases the regions the
// range overlaps and takes the blocks (0x0030) of the same requestNo into a
// region of that size at the address; a block reaching past the announced
// size is written only up to it.
void installEspFlash(HandlerMap& map) {
    map[0x0111] = [](Exchange& ex) {
        const uint32_t address = get32(ex.request, 2);
        const uint32_t size = get32(ex.request, 6);
        if (static_cast<uint64_t>(address) + size > kEspFlashSize) {
            ex.refuse(2, "range beyond the flash");
            return;
        }
        auto& regions = ex.fw.flash.esp;
        for (auto it = regions.begin(); it != regions.end();) {
            const uint64_t end = it->first + static_cast<uint64_t>(it->second.size());
            const bool overlaps = it->first < static_cast<uint64_t>(address) + size && end > address;
            it = overlaps || it->first == address ? regions.erase(it) : std::next(it);
        }
        ex.fw.bulkSinks[ex.requestNoBits()] = [address, size](Exchange& chunk, uint32_t offset, uint32_t length,
                                                               const uint8_t* data, size_t n) {
            if (length != size) {
                chunk.refuse(3, "length differs from the flash-out");
                return;
            }
            if (refuseBlock(chunk, offset / kEspBlock)) return;
            auto& region = chunk.fw.flash.esp[address];
            if (region.size() != size) region.assign(size, 0xFF);
            std::copy_n(data, std::min(n, kEspBlock), region.begin() + offset);
        };
        ex.reply(ex.replyTo(0x0111));
    };
}

}  // namespace kelvad_sim
