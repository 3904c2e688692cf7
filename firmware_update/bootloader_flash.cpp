#include "firmware_update/bootloader_flash.h"

#include <chrono>

#include "protocol/protocol_constants.h"

namespace kvd::devices::kelvad::hid::report::request {

class BootloaderFlashPrivate {
public:
    explicit BootloaderFlashPrivate(BootloaderFlash* owner) : owner(owner) {}
    BootloaderFlash* owner;
};

BootloaderFlash::BootloaderFlash(ProtocolHandler& handler)
    : RequestReport(handler, {reportid::BootloaderFlashOut, reportid::BootloaderChecksum}),
      d(std::make_unique<BootloaderFlashPrivate>(this)) {
    // Opening the transfer makes the reader erase its flash first.
    setDataTimeout(reportid::BootloaderFlashOut, std::chrono::seconds(20));
}

BootloaderFlash::~BootloaderFlash() = default;

HandleResult BootloaderFlash::handle(const RawReport&) { return {}; }

}  // namespace kvd::devices::kelvad::hid::report::request
