#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "device/hid_worker.h"
#include "kelvad/kelvad_device_library.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report {
class ProtocolHandler;
}

namespace kelvad::device::library::detail {
class ApiStructRegistry;
}

namespace kelvad::device::library::detail::device {

namespace features {
class HidDeviceValues;
class HidMeasurements;
class HidUpdate;
}

class ApiWorker;
class HidSerialDevicePrivate;

enum class OpenMode : int32_t {
    Normal = 0,      // a reader found in its bootloader is first rebooted into its application
    Bootloader = 1,  // a reader running its application is first rebooted into its bootloader
    Opened = 2,      // stored once the opening has succeeded
};

// One open reader: the engine, the HID transport, the task worker and the
// protocol thread. The constructor opens it completely or throws.
class HidSerialDevice {
public:
    struct Device {
        int32_t type = 0;
        std::string serial;
        uint16_t vid = 0;
        uint16_t pid = 0;
    };

    // The registry owns the structures the features fill; without one the
    // device-information read answers INVALID_ARGUMENT. The search limits hold
    // for the opening and for every reconnect after a reboot. A stop request on
    // `cancel` calls the opening off wherever it waits (the search, the
    // start-up exchange, a reboot into the wanted mode): the session is closed
    // as close() does and the constructor throws DeviceDisconnected (or
    // DeviceNotFound from the search).
    HidSerialDevice(const Device& device, OpenMode mode, ApiStructRegistry* registry = nullptr,
                    SearchLimits searchLimits = {}, std::stop_token cancel = {});
    ~HidSerialDevice();
    HidSerialDevice(const HidSerialDevice&) = delete;
    HidSerialDevice& operator=(const HidSerialDevice&) = delete;

    // Switches polling off, stops and joins the device's threads and closes the
    // line; afterwards no callback runs, so requests still pending stay
    // unanswered. For an owner that must close the device while a waiting
    // call still holds it; closing again does nothing.
    void close();

    kvd::devices::kelvad::hid::report::ProtocolHandler& protocolHandler();
    ApiWorker& apiWorker();
    features::HidDeviceValues& deviceValues();
    features::HidMeasurements& measurements();
    features::HidUpdate& update();
    bool isOpen() const;
    // False while the reader's capability list is empty: from the start of a
    // reconnect after a reboot until its handshake, and for good when that
    // reconnect failed.
    bool capabilitiesKnown() const;
    int lastErrorCode() const;
    std::string lastErrorMessage() const;
    OpenMode openMode() const;
    // The mode the session was asked to open in; openMode() turns Opened once it is.
    OpenMode requestedMode() const;
    Device device() const;
    bool isInBootloader() const;

    static int availableDevicesCount();
    static std::vector<Device> availableDevices();

private:
    friend class HidSerialDevicePrivate;
    std::unique_ptr<HidSerialDevicePrivate> d;
};

// The interface's error code for a request's outcome.
kelvad_error_code errorCodeFromReturnCode(kvd::devices::kelvad::hid::report::Report::ReturnCode code);

}  // namespace kelvad::device::library::detail::device
