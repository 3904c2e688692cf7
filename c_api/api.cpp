#include "c_api/api.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "c_api/api_p.h"
#include "device/device_exceptions.h"

namespace kelvad::device::library::detail {

namespace rpt = kvd::devices::kelvad::hid::report;
using device::HidSerialDevice;
using device::OpenMode;

namespace {
uint64_t openResult(unsigned int handle, kelvad_error_code code) {
    return (static_cast<uint64_t>(handle) << 32) | static_cast<uint32_t>(code);
}
}  // namespace

void LogForwarder::operator()(HidLogLevel level, const std::string& category, std::string&& message) const {
    if (!logSwitch->loggingEnabled.load(std::memory_order_relaxed)) return;
    if (logSwitch->previousLogSink) logSwitch->previousLogSink(level, category, std::move(message));
}

ApiPrivate::ApiPrivate(Api* owner)
    : owner(owner), structRegistry(std::make_unique<ApiStructRegistry>()) {}

ApiPrivate::~ApiPrivate() = default;

bool ApiPrivate::isDeviceOpen(const HidSerialDevice::Device& reader) const {
    for (const auto& [handle, device] : devices) {
        const HidSerialDevice::Device open = device->device();
        if (open.vid == reader.vid && open.pid == reader.pid && open.serial == reader.serial) return true;
    }
    return false;
}

unsigned int ApiPrivate::takeHandle() {
    // Handles are never given out twice: after a wrap-around past the last
    // number, 0 and the handles still open are skipped.
    while (nextHandle == 0 || devices.count(nextHandle) != 0) ++nextHandle;
    return nextHandle++;
}

Api::Api() : d(std::make_unique<ApiPrivate>(this)) {
    d->logSwitch->previousLogSink = hid_logger_function;
    hid_logger_function = LogForwarder{d->logSwitch};
}

Api::~Api() {
    d->availableDeviceStructs.clear();
    d->availableDevices.clear();
    // A call still waiting on another thread holds its device beyond the map,
    // so emptying the map alone would leave that device running. Every device
    // is closed (its threads joined) before the structures it fills go; such a
    // call then waits, unanswered, until the process ends.
    for (const auto& [handle, device] : d->devices) device->close();
    d->devices.clear();
    d->structRegistry.reset();
}

Api& Api::instance() {
    static Api api;
    return api;
}

int Api::availableDevicesCount() { return HidSerialDevice::availableDevicesCount(); }

std::pair<kelvad_device_t*, int> Api::availableDevices() {
    d->availableDeviceStructs.clear();
    d->availableDevices = HidSerialDevice::availableDevices();
    d->availableDeviceStructs.reserve(d->availableDevices.size());
    for (const auto& reader : d->availableDevices) {
        d->availableDeviceStructs.push_back(kelvad_device_t{static_cast<kelvad_device_type>(reader.type),
                                                            reader.serial.c_str(), reader.vid, reader.pid});
    }
    return {d->availableDeviceStructs.data(), static_cast<int>(d->availableDeviceStructs.size())};
}

void Api::freeAvailableDevices() {
    d->availableDeviceStructs.clear();
    d->availableDevices.clear();
}

std::unique_ptr<ApiStructRegistry>& Api::structRegistry() { return d->structRegistry; }

void Api::enableLogging(bool enable) { d->logSwitch->loggingEnabled.store(enable, std::memory_order_relaxed); }

std::shared_ptr<HidSerialDevice> Api::device(unsigned int handle) const {
    auto it = d->devices.find(handle);
    return it == d->devices.end() ? nullptr : it->second;
}

uint64_t Api::openDevice(const kelvad_device_t* descriptor, OpenMode mode) {
    if (descriptor == nullptr || descriptor->sn == nullptr) return openResult(0, INVALID_ARGUMENT);

    const std::string_view serial(descriptor->sn);
    const std::vector<HidSerialDevice::Device> readers = HidSerialDevice::availableDevices();
    const HidSerialDevice::Device* found = nullptr;
    for (const auto& reader : readers) {
        if (reader.type == descriptor->type && reader.serial == serial) {
            found = &reader;
            break;
        }
    }
    if (found == nullptr) return openResult(0, DEVICE_NOT_FOUND);
    // The reader itself is compared, so that a descriptor with other ids
    // cannot open it a second time.
    if (d->isDeviceOpen(*found)) return openResult(0, DEVICE_ALREADY_OPEN);

    const unsigned int handle = d->takeHandle();
    try {
        auto opened = std::make_shared<HidSerialDevice>(*found, mode, d->structRegistry.get());
        if (!opened->isOpen()) return openResult(0, UNKNOWN_ERROR);
        d->devices.emplace(handle, std::move(opened));
        return openResult(handle, NO_ERROR);
    } catch (const device::DeviceApiToNew&) {
        rpt::log(HidLogLevel::Error, "Opening the device failed because the api of the device is too new.");
        return openResult(0, DEVICE_TOO_NEW);
    } catch (const device::DeviceDisconnected&) {
        rpt::log(HidLogLevel::Error, "Opening the device failed because the device disconnected.");
        return openResult(0, DEVICE_CLOSED);
    } catch (const std::exception& e) {
        rpt::log(HidLogLevel::Error, "Opening the device failed because of: {}", e.what());
        return openResult(0, DEVICE_COMMUNICATION_FAILURE);
    } catch (...) {
        // Log text kept verbatim, spelling included (see protocol/log.h).
        rpt::log(HidLogLevel::Error, "Opening the device failed because of unknwon exception.");
        return openResult(0, DEVICE_COMMUNICATION_FAILURE);
    }
}

void Api::freeDevice(unsigned int handle) {
    auto it = d->devices.find(handle);
    if (it == d->devices.end()) return;
    // Out of the map first, then closed: closing takes a while and may log.
    auto closing = std::move(it->second);
    d->devices.erase(it);
}

}  // namespace kelvad::device::library::detail
