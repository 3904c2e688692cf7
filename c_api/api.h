#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "device/hid_serial_device.h"
#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {

class ApiPrivate;
class ApiStructRegistry;

// The process-wide object behind the C interface: the open devices by handle,
// the handed-out device list, the structure registry and the logging switch.
// Callers make one interface call at a time; the one lock inside guards only
// the bookkeeping against the exit-time close, which may run while a call of
// another thread is still inside the library.
//
// The object is never destroyed. At process exit it closes instead: every
// reader, also one being opened, is closed and its threads joined; from then
// on every call answers as closed, and a call that was still waiting for a
// reader never returns (see waitForTheProcessToEnd).
class Api {
public:
    static Api& instance();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Needs no singleton.
    static int availableDevicesCount();

    // Re-enumerates; the array and its texts stay valid until the next call
    // or freeAvailableDevices. Lists nothing once the library closed at exit.
    std::pair<kelvad_device_t*, int> availableDevices();
    void freeAvailableDevices();

    // Runs `use` on the structure registry, one interface call at a time;
    // false without running it once the library closed at exit.
    bool useStructRegistry(const std::function<void(ApiStructRegistry&)>& use);
    void enableLogging(bool enable);

    // Empty for a handle that is not open, and for every handle once the
    // library closed at exit. The device stays usable, and its handle taken,
    // while the pointer or a copy of it is held.
    std::shared_ptr<device::HidSerialDevice> device(unsigned int handle) const;
    // The handle in the upper 32 bits, the kelvad_error_code in the lower 32.
    uint64_t openDevice(const kelvad_device_t* descriptor, device::OpenMode mode);
    void freeDevice(unsigned int handle);

    // Whether the exit-time close has begun; it never ends again.
    bool closedAtExit() const;
    // Where a call that was waiting for a reader when the library closed at
    // exit ends up: the closed reader will not answer it, and returning would
    // run the caller's code on while the process is being torn down.
    [[noreturn]] static void waitForTheProcessToEnd();

private:
    Api();
    ~Api();  // never runs
    // The exit handler: closes every reader and releases what no call uses.
    void closeAtExit();
    friend class ApiPrivate;
    std::unique_ptr<ApiPrivate> d;
};

}  // namespace kelvad::device::library::detail
