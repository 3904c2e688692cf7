#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "c_api/api.h"
#include "device/api_struct_registry.h"
#include "protocol/log.h"

namespace kelvad::device::library::detail {

// The logging switch and the sink the singleton found, shared with the
// forwarder. The forwarder stays the global sink for good: putting the saved
// sink back at the exit-time close would race with any thread still logging
// and would print lines nobody switched on.
struct LogSwitch {
    std::atomic<bool> loggingEnabled{false};
    HidLogFunction previousLogSink;
};

// The sink the singleton puts in front of the one it found: it lets a line
// through only while logging is switched on.
struct LogForwarder {
    std::shared_ptr<LogSwitch> logSwitch;
    void operator()(HidLogLevel level, const std::string& category, std::string&& message) const;
};

// One handle's device.
struct OpenDevice {
    std::shared_ptr<device::HidSerialDevice> device;
    // Interface calls holding the device from Api::device right now; the
    // entry stays while any does.
    int lent = 0;
    // The handle was freed while calls held the device: the last of them
    // destroys it, and until then the handle is unknown to every call.
    bool freed = false;
};

class ApiPrivate {
public:
    explicit ApiPrivate(Api* owner);
    ~ApiPrivate();

    // Both with `mutex` held.
    bool isDeviceOpen(const device::HidSerialDevice::Device& reader) const;
    unsigned int takeHandle();

    // An opening the exit-time close calls off and waits for; none once the
    // library closed.
    std::optional<std::list<std::stop_source>::iterator> beginOpening();
    void endOpening(std::list<std::stop_source>::iterator opening);
    // Looks the reader up and opens it; Api::openDevice without the record.
    uint64_t open(const kelvad_device_t& descriptor, device::OpenMode mode, std::stop_token cancel);
    // The device the opening built, entered under its handle; false (and the
    // device left to the opening to close) once the library closed.
    bool enterOpened(unsigned int handle, const std::shared_ptr<device::HidSerialDevice>& opened);
    // A call gives back the device Api::device lent it.
    void giveBack(unsigned int handle);
    // Destroys, and so closes, a device taken out of the map with
    // `destructions` counted up; the exit-time close waits until it is done.
    void destroyCounted(std::shared_ptr<device::HidSerialDevice> device);

    Api* owner;
    std::shared_ptr<LogSwitch> logSwitch = std::make_shared<LogSwitch>();

    // Guards everything below. Held only for bookkeeping: never while a device
    // is opened, closed or destroyed, nor while a call waits. Taken before a
    // device's identity lock (isDeviceOpen) and around the registry's work for
    // the create and free functions; no other lock of the library is taken
    // while it is held.
    mutable std::mutex mutex;
    std::condition_variable settled;  // an opening or a destruction ended
    bool closed = false;              // the exit-time close has begun
    unsigned int nextHandle = 1;
    std::map<unsigned int, OpenDevice> devices;
    std::list<std::stop_source> openings;
    int destructions = 0;  // devices being destroyed outside the lock
    std::unique_ptr<ApiStructRegistry> structRegistry;
    std::vector<device::HidSerialDevice::Device> availableDevices;
    std::vector<kelvad_device_t> availableDeviceStructs;
};

}  // namespace kelvad::device::library::detail
