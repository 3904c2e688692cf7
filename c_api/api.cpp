#include "c_api/api.h"

#include <cstring>
#include <exception>
#include <future>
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

// The log line and the code of an opening that failed with `failure`.
uint64_t openFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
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

// Keeps one opening in the record that the exit-time close calls off and
// waits for, from before the reader is looked up until everything the opening
// built is closed again or entered under its handle.
class RecordedOpening {
public:
    explicit RecordedOpening(ApiPrivate& d) : d_(d), opening_(d.beginOpening()) {
        if (opening_) token_ = (*opening_)->get_token();
    }
    ~RecordedOpening() {
        if (opening_) d_.endOpening(*opening_);
    }
    RecordedOpening(const RecordedOpening&) = delete;
    RecordedOpening& operator=(const RecordedOpening&) = delete;

    // False once the library closed at exit: nothing may be opened any more.
    explicit operator bool() const { return opening_.has_value(); }
    std::stop_token token() const { return token_; }

private:
    ApiPrivate& d_;
    std::optional<std::list<std::stop_source>::iterator> opening_;
    std::stop_token token_;
};

}  // namespace

void LogForwarder::operator()(HidLogLevel level, const std::string& category, std::string&& message) const {
    if (!logSwitch->loggingEnabled.load(std::memory_order_relaxed)) return;
    if (logSwitch->previousLogSink) logSwitch->previousLogSink(level, category, std::move(message));
}

ApiPrivate::ApiPrivate(Api* owner)
    : owner(owner), structRegistry(std::make_unique<ApiStructRegistry>()) {}

ApiPrivate::~ApiPrivate() = default;

bool ApiPrivate::isDeviceOpen(const HidSerialDevice::Device& reader) const {
    for (const auto& [handle, entry] : devices) {
        if (entry.freed) continue;
        const HidSerialDevice::Device open = entry.device->device();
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

std::optional<std::list<std::stop_source>::iterator> ApiPrivate::beginOpening() {
    std::lock_guard lock(mutex);
    if (closed) return std::nullopt;
    return openings.emplace(openings.end());
}

void ApiPrivate::endOpening(std::list<std::stop_source>::iterator opening) {
    {
        std::lock_guard lock(mutex);
        openings.erase(opening);
    }
    settled.notify_all();
}

bool ApiPrivate::enterOpened(unsigned int handle, const std::shared_ptr<HidSerialDevice>& opened) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    devices.emplace(handle, OpenDevice{opened});
    return true;
}

void ApiPrivate::giveBack(unsigned int handle) {
    std::shared_ptr<HidSerialDevice> last;
    {
        std::lock_guard lock(mutex);
        auto it = devices.find(handle);
        if (it == devices.end()) return;
        OpenDevice& entry = it->second;
        --entry.lent;
        // Once the library closed at exit no device is destroyed any more: a
        // call parked on it may still hold it.
        if (entry.lent > 0 || !entry.freed || closed) return;
        last = std::move(entry.device);
        devices.erase(it);
        ++destructions;
    }
    destroyCounted(std::move(last));
}

void ApiPrivate::destroyCounted(std::shared_ptr<HidSerialDevice> device) {
    device.reset();
    {
        std::lock_guard lock(mutex);
        --destructions;
    }
    settled.notify_all();
}

uint64_t ApiPrivate::open(const kelvad_device_t& descriptor, OpenMode mode, std::stop_token cancel) {
    const std::string_view serial(descriptor.sn);
    const std::vector<HidSerialDevice::Device> readers = HidSerialDevice::availableDevices();
    const HidSerialDevice::Device* found = nullptr;
    for (const auto& reader : readers) {
        if (reader.type == descriptor.type && reader.serial == serial) {
            found = &reader;
            break;
        }
    }
    if (found == nullptr) return openResult(0, DEVICE_NOT_FOUND);

    unsigned int handle = 0;
    {
        std::lock_guard lock(mutex);
        // The reader itself is compared, so that a descriptor with other ids
        // cannot open it a second time.
        if (isDeviceOpen(*found)) return openResult(0, DEVICE_ALREADY_OPEN);
        handle = takeHandle();
    }
    try {
        // The registry stays while this opening is recorded: the exit-time
        // close releases it only after every opening has ended.
        auto opened = std::make_shared<HidSerialDevice>(*found, mode, structRegistry.get(), device::SearchLimits{},
                                                        cancel);
        if (!opened->isOpen()) return openResult(0, UNKNOWN_ERROR);
        if (enterOpened(handle, opened)) return openResult(handle, NO_ERROR);
        // The library closed at exit just after the reader opened: the close
        // did not know it, so it is closed here, as it goes.
        return openResult(0, DEVICE_CLOSED);
    } catch (...) {
        // Called off by the exit-time close: no failure of the reader, and
        // nothing to log.
        if (cancel.stop_requested()) return openResult(0, DEVICE_CLOSED);
        return openFailure(std::current_exception());
    }
}

Api::Api() : d(std::make_unique<ApiPrivate>(this)) {
    d->logSwitch->previousLogSink = hid_logger_function;
    hid_logger_function = LogForwarder{d->logSwitch};
}

Api::~Api() = default;

void Api::closeAtExit() {
    std::vector<std::stop_source> openings;
    std::vector<std::shared_ptr<HidSerialDevice>> open;
    {
        std::lock_guard lock(d->mutex);
        d->closed = true;
        openings.assign(d->openings.begin(), d->openings.end());
        for (const auto& [handle, entry] : d->devices) open.push_back(entry.device);
    }
    // Every opening closes what it built and ends; a reader that is already
    // open is closed here, also one whose handle was freed while a call still
    // holds it, and also while a call of another thread waits on it. One after
    // the other and outside the lock: each takes 50 ms while its line runs.
    for (auto& opening : openings) opening.request_stop();
    for (const auto& device : open) device->close();
    open.clear();

    std::vector<std::shared_ptr<HidSerialDevice>> unused;
    {
        std::unique_lock lock(d->mutex);
        d->settled.wait(lock, [this] { return d->openings.empty() && d->destructions == 0; });
        d->availableDeviceStructs.clear();
        d->availableDevices.clear();
        for (auto it = d->devices.begin(); it != d->devices.end();) {
            if (it->second.lent != 0) {
                ++it;
                continue;
            }
            unused.push_back(std::move(it->second.device));
            it = d->devices.erase(it);
        }
        // A call that still holds a device may still look into a structure
        // it was given (its checks run on its own thread): the structures then
        // stay until the process ends.
        if (d->devices.empty()) d->structRegistry.reset();
    }
    // Closed already; this only frees them.
    unused.clear();
}

Api& Api::instance() {
    // Never destroyed: calls may still come after the exit-time close (from a
    // thread still running, or from a later exit handler of the application),
    // and calls parked at the close stay inside. They find a closed library
    // rather than freed memory.
    static Api* const api = new Api;
    // The exit handler, registered now. Of what it reaches only the log sink
    // has an exit handler of its own, registered before any ordinary global
    // was built and so run after this one; the supported-device table and the
    // library's other statics are never destroyed. So it may run at any point
    // of the exit: also before the globals of the application whose
    // constructor made the first call.
    static struct ExitHandler {
        ~ExitHandler() { api->closeAtExit(); }
    } exitHandler;
    return *api;
}

int Api::availableDevicesCount() { return HidSerialDevice::availableDevicesCount(); }

std::pair<kelvad_device_t*, int> Api::availableDevices() {
    if (closedAtExit()) return {nullptr, 0};
    std::vector<HidSerialDevice::Device> readers = HidSerialDevice::availableDevices();
    std::lock_guard lock(d->mutex);
    if (d->closed) return {nullptr, 0};
    d->availableDeviceStructs.clear();
    d->availableDevices = std::move(readers);
    d->availableDeviceStructs.reserve(d->availableDevices.size());
    for (const auto& reader : d->availableDevices) {
        d->availableDeviceStructs.push_back(kelvad_device_t{static_cast<kelvad_device_type>(reader.type),
                                                            reader.serial.c_str(), reader.vid, reader.pid});
    }
    return {d->availableDeviceStructs.data(), static_cast<int>(d->availableDeviceStructs.size())};
}

void Api::freeAvailableDevices() {
    std::lock_guard lock(d->mutex);
    if (d->closed) return;
    d->availableDeviceStructs.clear();
    d->availableDevices.clear();
}

bool Api::useStructRegistry(const std::function<void(ApiStructRegistry&)>& use) {
    std::lock_guard lock(d->mutex);
    if (d->closed) return false;
    use(*d->structRegistry);
    return true;
}

void Api::enableLogging(bool enable) { d->logSwitch->loggingEnabled.store(enable, std::memory_order_relaxed); }

std::shared_ptr<HidSerialDevice> Api::device(unsigned int handle) const {
    HidSerialDevice* lent = nullptr;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->devices.find(handle);
        if (d->closed || it == d->devices.end() || it->second.freed) return nullptr;
        ++it->second.lent;
        lent = it->second.device.get();
    }
    // The map keeps the device while it is lent; the pointer counts the loan
    // and gives it back with its last copy. Made outside the lock: should
    // making it fail, the loan is given back at once.
    return std::shared_ptr<HidSerialDevice>(lent,
                                            [lender = d.get(), handle](HidSerialDevice*) { lender->giveBack(handle); });
}

uint64_t Api::openDevice(const kelvad_device_t* descriptor, OpenMode mode) {
    if (descriptor == nullptr || descriptor->sn == nullptr) return openResult(0, INVALID_ARGUMENT);
    std::exception_ptr failure;
    uint64_t result = 0;
    {
        RecordedOpening opening(*d);
        if (!opening) return openResult(0, DEVICE_CLOSED);
        try {
            result = d->open(*descriptor, mode, opening.token());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Only once the opening left the record, which the exit-time close waits
    // for: an opening the close found under way does not return.
    if (closedAtExit()) waitForTheProcessToEnd();
    if (failure) std::rethrow_exception(failure);
    return result;
}

void Api::freeDevice(unsigned int handle) {
    std::shared_ptr<HidSerialDevice> closing;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->devices.find(handle);
        if (d->closed || it == d->devices.end() || it->second.freed) return;
        // A call still using the device closes it when it gives it back.
        if (it->second.lent > 0) {
            it->second.freed = true;
            return;
        }
        closing = std::move(it->second.device);
        d->devices.erase(it);
        ++d->destructions;
    }
    // Out of the map first, then closed: closing takes a while and may log.
    d->destroyCounted(std::move(closing));
}

bool Api::closedAtExit() const {
    std::lock_guard lock(d->mutex);
    return d->closed;
}

void Api::waitForTheProcessToEnd() {
    std::promise<void> never;
    const std::future<void> ending = never.get_future();
    for (;;) ending.wait();
}

}  // namespace kelvad::device::library::detail
