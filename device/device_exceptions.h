/*
 * Exception types the device layer throws, each a std::runtime_error with a fixed message so that
 * callers tell the cases apart by type. reconnect() catches DeviceAmbiguous on its own and treats
 * any other std::exception as the device not being found.
 */
#pragma once

#include <stdexcept>

namespace kelvad::device::library::detail::device {

class DeviceNotFound : public std::runtime_error {
public:
    DeviceNotFound() : std::runtime_error("Device not found after reconnect") {}
};

class DeviceAmbiguous : public std::runtime_error {
public:
    DeviceAmbiguous()
        : std::runtime_error("More then one device found that would fitt the reconnect aproximation") {}
};

class DeviceApiToNew : public std::runtime_error {
public:
    DeviceApiToNew() : std::runtime_error("The device is too new for this interface.") {}
};

class DeviceDisconnected : public std::runtime_error {
public:
    DeviceDisconnected() : std::runtime_error("The connection to the device was lost during initialisation.") {}
};

}  // namespace kelvad::device::library::detail::device
