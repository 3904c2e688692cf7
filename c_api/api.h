#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "device/hid_serial_device.h"
#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {

class ApiPrivate;
class ApiStructRegistry;

// The process-wide object behind the C interface: the open devices by handle,
// the handed-out device list, the structure registry and the logging switch.
// Callers make one interface call at a time; nothing here takes a lock.
class Api {
public:
    static Api& instance();
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Needs no singleton.
    static int availableDevicesCount();

    // Re-enumerates; the array and its texts stay valid until the next call
    // or freeAvailableDevices.
    std::pair<kelvad_device_t*, int> availableDevices();
    void freeAvailableDevices();

    std::unique_ptr<ApiStructRegistry>& structRegistry();
    void enableLogging(bool enable);

    // Empty for a handle that is not open.
    std::shared_ptr<device::HidSerialDevice> device(unsigned int handle) const;
    // The handle in the upper 32 bits, the kelvad_error_code in the lower 32.
    uint64_t openDevice(const kelvad_device_t* descriptor, device::OpenMode mode);
    void freeDevice(unsigned int handle);

private:
    Api();
    friend class ApiPrivate;
    std::unique_ptr<ApiPrivate> d;
};

}  // namespace kelvad::device::library::detail
