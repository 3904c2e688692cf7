#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {
class ApiStructRegistry;
}

namespace kelvad::device::library::detail::device {
class HidSerialDevice;
}

namespace kelvad::device::library::detail::device::features {

// Reads the identity, status and environment values of one open reader into
// the caller's variables and library-owned structures. Every read answers a
// failed pre-check at once and otherwise posts one task on the device's task
// thread; the report's result callback fills the output and the future.
class HidDeviceValues {
public:
    HidDeviceValues(HidSerialDevice* device, ApiStructRegistry* registry);

    std::future<kelvad_error_code> getDeviceInfo(kelvad_device_info_t* info);
    std::future<kelvad_error_code> getDeviceStatus(kelvad_device_state* state);
    std::future<kelvad_error_code> getSlotStatus(kelvad_device_slot_state* state);
    std::future<kelvad_error_code> getReadoutOrientation(kelvad_device_readout_orientation* orientation);
    std::future<kelvad_error_code> getUptime(unsigned int* uptime);
    std::future<kelvad_error_code> getTemperature(float* temperature);
    std::future<kelvad_error_code> getHumidity(float* humidity);
    std::future<kelvad_error_code> getPartsAligned(bool* aligned);

    std::future<bool> partsAlignedSupported();

    bool uptimeSupported() const;
    bool slotStatusSupported() const;
    bool temperatureSupported() const;
    bool humiditySupported() const;
    bool readoutOrientationSupported() const;

    // Reads one data field as text into `target`; `done` (when set) learns
    // whether the read succeeded. Runs on the task or the protocol thread.
    void readDeviceField(uint16_t fieldId, std::string& target, const std::shared_ptr<std::function<void(bool)>>& done,
                         std::optional<std::function<std::string(const std::string&)>>&& transform = std::nullopt);

    // The texts the identification field carries; the text itself when it
    // holds no match. Only the start of the text is searched.
    static std::string extractSerialNumber(const std::string& text);
    static std::string extractRefNumber(const std::string& text);

    // The orientation an acceleration along z stands for.
    static kelvad_device_readout_orientation orientationFromAcceleration(int32_t z);
    static kelvad_device_slot_state slotStateFromOccupied(uint8_t occupied);

private:
    bool environmentSupported() const;
    bool statusSupported() const;

    HidSerialDevice* device_;
    ApiStructRegistry* registry_;
};

}  // namespace kelvad::device::library::detail::device::features
