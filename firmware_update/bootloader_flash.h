#pragma once

#include <memory>
#include <string_view>

#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

class BootloaderFlashPrivate;

// Writes an STM image into a reader that runs its bootloader. Its support flag
// tells whether the running firmware is the bootloader.
class BootloaderFlash : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BootloaderFlash";

    explicit BootloaderFlash(ProtocolHandler& handler);
    ~BootloaderFlash() override;

    HandleResult handle(const RawReport& report) override;

private:
    std::unique_ptr<BootloaderFlashPrivate> d;
};

}  // namespace kvd::devices::kelvad::hid::report::request
