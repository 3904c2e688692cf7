#pragma once

#include <future>
#include <string>

#include "firmware_update/fw_update.h"
#include "kelvad/kelvad_device_library.h"
#include "protocol/protocol_handler.h"

namespace kelvad::device::library::detail::device {
class HidSerialDevice;
}

namespace kelvad::device::library::detail::device::features {

// Updates the firmware of one open reader from an update package: tells the
// updater the reader's reference number and STM chip once the model is
// settled, answers whether the reader can be updated, and turns the
// updater's one final outcome into an interface code behind a future.
class HidUpdate {
public:
    HidUpdate(HidSerialDevice* device, kvd::devices::kelvad::hid::report::ProtocolHandler& protocol);

    // Called by every initialisation of the session, also after a reconnect.
    void setDeviceType(int type);

    // The reader offers flashing (it runs its bootloader) or the reboot into
    // its bootloader (it runs its application).
    bool updateSupported() const;

    std::future<kelvad_error_code> update(const std::string& path, bool factoryReset);

    // The interface code of an updater outcome.
    static kelvad_error_code errorCodeFromUpdateError(kvd::devices::kelvad::hid::feature::FwUpdate::Error error);

private:
    HidSerialDevice* device_;
    kvd::devices::kelvad::hid::feature::FwUpdate updater_;
};

}  // namespace kelvad::device::library::detail::device::features
