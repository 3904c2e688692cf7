#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

class BootloaderFlashPrivate;

// Writes an STM image into a reader that runs its bootloader. Its support flag
// tells whether the running firmware is the bootloader.
//
// One transfer is a chain on the protocol thread: the reader's request-queue
// depth (data field 7) and bootloader version (data field 4) are read, the
// flash-out request (0x0110) opens the transfer, every 48-byte block goes out
// as a 0x0030 report under the flash-out's request id, and the reader's
// checksum (0x0120) must equal the one of the blocks sent. The blocks end in a
// trailer (the marker 0xBABABABA and a complement word) that makes the 32-bit
// little-endian words of the whole image sum to 0, so that is the checksum.
class BootloaderFlash : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BootloaderFlash";
    static constexpr uint16_t FlashOutId = reportid::BootloaderFlashOut;
    static constexpr uint16_t ChecksumId = reportid::BootloaderChecksum;
    static constexpr std::size_t BlockSize = 48;

    explicit BootloaderFlash(ProtocolHandler& handler);
    ~BootloaderFlash() override;

    // Transfers the image; returns at once. The callback hears exactly once:
    // Ok with the reader's checksum (uint32_t) once the reader reported the
    // expected one; Failed when the bootloader version cannot be read as text,
    // the checksum differs (also reported to the engine's error handler as
    // error::StmChecksumMismatch), or the image is too large for the 32-bit
    // lengths of the transfer; otherwise the engine's code of the request that
    // failed (a refused block ends the transfer, the blocks after it are not
    // sent).
    void flash(const std::vector<uint8_t>& image, std::optional<ResponseCallback>&& callback = std::nullopt);
    // The same from a file; a file that cannot be opened or sized gives Failed
    // with request id 0.
    void flashFile(const std::string& path, std::optional<ResponseCallback>&& callback = std::nullopt);

    // Called with (0, blocks) before the first block and (k, blocks) as the
    // k-th block completes, on the protocol thread, in the order added.
    void addProgressListener(std::function<void(int done, int total)> listener);

    // 0x0120 completes the checksum request with the reader's sum, 0x0110 the
    // flash-out request.
    HandleResult handle(const RawReport& report) override;

private:
    friend class BootloaderFlashPrivate;
    std::unique_ptr<BootloaderFlashPrivate> d;
};

// Blocks an STM image of `size` bytes takes, trailer included.
int stmBlockCount(uint64_t size);

}  // namespace kvd::devices::kelvad::hid::report::request
