#include <algorithm>
#include <cstring>
#include <string_view>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

constexpr size_t kStmBlock = 48;
constexpr uint32_t kStmFlashSize = 2 * 1024 * 1024;
// This bootloader answers the flash-out with its acknowledgement alone. A
// constant, not built at start-up, as every global of the simulator.
constexpr std::string_view kSilentBootloader = "Bootloader v1.1.4";

void storeStmBlock(Exchange& ex, uint32_t offset, uint32_t length, const uint8_t* data, size_t n) {
    FlashState& flash = ex.fw.flash;
    if (length > kStmFlashSize) {
        ex.refuse(3, "image larger than the flash");
        return;
    }
    if (refuseBlock(ex, offset / kStmBlock)) return;
    n = std::min(n, kStmBlock);
    if (flash.stm.size() < length) flash.stm.resize(length, 0xFF);
    // A block sent again lands where it did the first time.
    std::copy_n(data, n, flash.stm.begin() + offset);
}

uint32_t wordSum(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (size_t at = 0; at < bytes.size(); at += 4) {
        uint32_t word = 0;
        for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) word |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
        sum += word;
    }
    return sum;
}

// A finished transfer may change the chip name the reader reports after its next restart.
void noteFlashed(Firmware& fw) {
    FlashState& flash = fw.flash;
    if (flash.chipChanges == 0) return;
    if (flash.chipChanges > 0) --flash.chipChanges;
    const auto it = fw.fields.find(10);
    const std::string current = it == fw.fields.end() ? std::string()
                                                      : std::string(it->second.value.begin(), it->second.value.end());
    flash.pendingChip = flash.chipAfterFlash;
    flash.chipAfterFlash = current;
}

}  // namespace

bool refuseBlock(Exchange& ex, uint32_t index) {
    FlashState& flash = ex.fw.flash;
    if (flash.refusedBlock < 0 || static_cast<uint32_t>(flash.refusedBlock) != index || flash.refusedTimes == 0)
        return false;
    if (flash.refusedTimes > 0) --flash.refusedTimes;
    ex.refuse(flash.refusedCode, "block refused");
    return true;
}

// Flash-out (0x0110): erases the STM flash and takes the blocks (0x0030) of
// the same requestNo at their offsets. Checksum (0x0120): the wrapping sum of
// the little-endian words written.
void installStmFlash(HandlerMap& map) {
    map[0x0110] = [](Exchange& ex) {
        FlashState& flash = ex.fw.flash;
        if (flash.stmTransfer) ex.fw.bulkSinks.erase(*flash.stmTransfer);
        flash.stm.clear();
        flash.stmTransfer = ex.requestNoBits();
        ex.fw.bulkSinks[ex.requestNoBits()] = storeStmBlock;
        const auto version = ex.fw.fields.find(4);
        const bool silent = version != ex.fw.fields.end() &&
                            std::string(version->second.value.begin(), version->second.value.end()) == kSilentBootloader;
        if (!silent) ex.reply(ex.replyTo(0x0110));
    };
    map[0x0120] = [](Exchange& ex) {
        FlashState& flash = ex.fw.flash;
        if (flash.stmTransfer) {
            ex.fw.bulkSinks.erase(*flash.stmTransfer);
            flash.stmTransfer.reset();
            noteFlashed(ex.fw);
        }
        Report r = ex.replyTo(0x0120);
        put32(r, 2, wordSum(flash.stm) + (flash.wrongChecksum ? 1 : 0));
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
