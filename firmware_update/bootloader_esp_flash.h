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

class BootloaderEspFlashPrivate;

// Writes the files of an ESP image into a reader. A flash-out request (0x0111)
// announces an address and a size; a file transfer announces the file with
// one and then sends it as 52-byte blocks in 0x0030 reports under the
// flash-out's request id. The file is padded with 0xFF to a multiple of 1024
// bytes (its target size); the last block may reach past the target size,
// and the reader writes no further than that. Every request goes through the
// engine's priority list, ahead of the heartbeat and other reads.
class BootloaderEspFlash : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BootloaderEspFlash";
    static constexpr uint16_t FlashOutId = reportid::BootloaderEspFlashOut;
    static constexpr std::size_t BlockSize = 52;

    explicit BootloaderEspFlash(ProtocolHandler& handler);
    ~BootloaderEspFlash() override;

    // One flash-out request for `size` bytes at `address`; returns its request
    // id. The callback hears the engine's code, no result and the request id.
    uint32_t sendFlashOut(uint32_t size, uint32_t address, std::optional<ResponseCallback>&& callback = std::nullopt);

    // Transfers one file to `address`; returns at once. The callback hears
    // exactly once, with an empty result: Ok once the last block completed;
    // Failed when the file is too large for the 32-bit sizes of the transfer;
    // otherwise the engine's code of the request that failed (a refused block
    // ends the transfer and the blocks after it are not sent).
    void flash(const std::vector<uint8_t>& file, uint32_t address,
               std::optional<ResponseCallback>&& callback = std::nullopt);
    // The same from a file; a file that cannot be opened or sized gives Failed
    // with request id 0.
    void flashFile(const std::string& path, uint32_t address, std::optional<ResponseCallback>&& callback = std::nullopt);

    // Called with (0, blocks) before the first block and (k, blocks) as the
    // k-th block completes, on the protocol thread, in the order added.
    void addProgressListener(std::function<void(int done, int total)> listener);

    // 0x0111 completes the flash-out request.
    HandleResult handle(const RawReport& report) override;

private:
    friend class BootloaderEspFlashPrivate;
    std::unique_ptr<BootloaderEspFlashPrivate> d;
};

// A file's size rounded up to a multiple of 1024 bytes: what its flash-out
// announces and every block names as the total length.
uint64_t espTargetSize(uint64_t size);
// Blocks of 52 bytes that cover the target size.
int espBlockCount(uint64_t size);

}  // namespace kvd::devices::kelvad::hid::report::request
