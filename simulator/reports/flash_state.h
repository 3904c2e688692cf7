// What a simulated reader was flashed with, and the faults tests switch on
// for its firmware transfers (kelvad_sim_flash.h). Flash survives restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvad_sim {

struct FlashState {
    // STM flash from offset 0, as far as blocks were written since the last
    // flash-out (0x0110), which erases it.
    std::vector<uint8_t> stm;
    std::optional<uint16_t> stmTransfer;  // requestNo bits of the open STM transfer
    // ESP flash: one region per announced file, by address, as long as its
    // flash-out (0x0111) announced. A flash-out erases the regions it overlaps.
    std::map<uint32_t, std::vector<uint8_t>> esp;

    // The block of this index in every transfer is refused with `refusedCode`,
    // for the next `refusedTimes` blocks of that index (all when negative).
    int refusedBlock = -1;
    uint16_t refusedCode = 3;
    int refusedTimes = 0;
    bool wrongChecksum = false;  // the checksum reply is off by one
    // Each of the next `chipChanges` STM transfers (all when negative) makes
    // data field 10 read `chipAfterFlash` from the next restart on; the name
    // it replaced becomes the next one.
    std::string chipAfterFlash;
    int chipChanges = 0;
    std::optional<std::string> pendingChip;
    bool neverBootCompletes = false;
    // The bootloader refuses the reboot request with this code (0: it takes
    // it) and does not restart; the application restarts as usual.
    uint16_t bootloaderRebootRefusal = 0;
    // Every restart ends in the bootloader, as when the application does not start.
    bool applicationNeverStarts = false;
};

}  // namespace kelvad_sim
