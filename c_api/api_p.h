#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "c_api/api.h"
#include "device/api_struct_registry.h"
#include "protocol/log.h"

namespace kelvad::device::library::detail {

using LogSink = std::function<void(HidLogLevel, const std::string&, std::string&&)>;

// The logging switch and the sink the singleton found, shared with the
// forwarder. The forwarder stays the global sink after the singleton is gone:
// putting the saved sink back at exit would race with any thread still logging
// and would print lines nobody switched on.
struct LogSwitch {
    std::atomic<bool> loggingEnabled{false};
    LogSink previousLogSink;
};

// The sink the singleton puts in front of the one it found: it lets a line
// through only while logging is switched on.
struct LogForwarder {
    std::shared_ptr<LogSwitch> logSwitch;
    void operator()(HidLogLevel level, const std::string& category, std::string&& message) const;
};

class ApiPrivate {
public:
    explicit ApiPrivate(Api* owner);
    ~ApiPrivate();

    bool isDeviceOpen(const device::HidSerialDevice::Device& reader) const;
    unsigned int takeHandle();

    Api* owner;
    std::shared_ptr<LogSwitch> logSwitch = std::make_shared<LogSwitch>();
    unsigned int nextHandle = 1;
    std::map<unsigned int, std::shared_ptr<device::HidSerialDevice>> devices;
    std::unique_ptr<ApiStructRegistry> structRegistry;
    std::vector<device::HidSerialDevice::Device> availableDevices;
    std::vector<kelvad_device_t> availableDeviceStructs;
};

}  // namespace kelvad::device::library::detail
