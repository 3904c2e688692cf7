#include "device/features/hid_device_values.h"

#include <any>
#include <atomic>
#include <mutex>
#include <regex>
#include <utility>

#include "device/api_struct_registry.h"
#include "device/api_worker.h"
#include "device/hid_serial_device.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler.h"
#include "reports/request/data_fields.h"
#include "reports/request/environment.h"
#include "reports/request/status.h"
#include "reports/request/versions.h"

namespace kelvad::device::library::detail::device::features {

namespace rpt = kvd::devices::kelvad::hid::report;
using rpt::Report;
using rpt::request::DataFields;
using rpt::request::Environment;
using rpt::request::Status;
using rpt::request::Versions;

namespace {

constexpr uint16_t kIdentificationField = rpt::datafield::Identification;
constexpr uint16_t kBootloaderVersionField = rpt::datafield::BootloaderVersion;
constexpr uint16_t kRefNumberField = rpt::datafield::RefNumber;
constexpr uint16_t kPartsAlignedField = rpt::datafield::PartsAligned;
constexpr int32_t kOrientationThreshold = 4;
// Texts from the reader are searched only this far, so that a long or hostile
// text cannot drive the regular expression engine into deep recursion.
constexpr std::size_t kMaxSearchedText = 256;

using CodePromise = std::shared_ptr<std::promise<kelvad_error_code>>;

// A promise is fulfilled once; a second answer (which would be a fault of the
// caller of this helper) is dropped rather than thrown into a device thread.
template <typename T>
void fulfil(const std::shared_ptr<std::promise<T>>& promise, T value) {
    try {
        promise->set_value(value);
    } catch (const std::future_error&) {
    }
}

std::future<kelvad_error_code> answered(kelvad_error_code code) {
    std::promise<kelvad_error_code> promise;
    promise.set_value(code);
    return promise.get_future();
}

template <typename R>
bool registeredAndSupported(HidSerialDevice& device) {
    R* report = device.protocolHandler().requestHandler().getReport<R>();
    return report != nullptr && report->isSupported();
}

// Runs `task` on the device's task thread; whatever it throws answers the
// promise, so the waiting caller always gets an outcome.
void postTask(HidSerialDevice& device, const CodePromise& promise, std::function<void()>&& task) {
    device.apiWorker().post([promise, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            fulfil(promise, UNKNOWN_ERROR);
        }
    });
}

// Never destroyed: device threads may still use them while the process's
// other statics are torn down.
const std::regex& serialNumberPattern() {
    static const std::regex* pattern = new std::regex("SN: ([\\w]+)", std::regex::ECMAScript);
    return *pattern;
}

const std::regex& refNumberPattern() {
    static const std::regex* pattern = new std::regex("REF:\\s*(.+)", std::regex::ECMAScript);
    return *pattern;
}

std::string firstGroupOrText(const std::string& text, const std::regex& pattern) {
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), kMaxSearchedText));
    std::smatch match;
    if (std::regex_search(text.begin(), end, match, pattern)) return match[1].str();
    return text;
}

}  // namespace

HidDeviceValues::HidDeviceValues(HidSerialDevice* device, ApiStructRegistry* registry)
    : device_(device), registry_(registry) {}

bool HidDeviceValues::statusSupported() const { return registeredAndSupported<Status>(*device_); }
bool HidDeviceValues::environmentSupported() const { return registeredAndSupported<Environment>(*device_); }
bool HidDeviceValues::uptimeSupported() const { return statusSupported(); }
bool HidDeviceValues::slotStatusSupported() const { return statusSupported(); }
bool HidDeviceValues::temperatureSupported() const { return environmentSupported(); }
bool HidDeviceValues::humiditySupported() const { return device_->device().type == Kesta && environmentSupported(); }
bool HidDeviceValues::readoutOrientationSupported() const { return humiditySupported(); }

kelvad_device_readout_orientation HidDeviceValues::orientationFromAcceleration(int32_t z) {
    if (z > kOrientationThreshold) return KELVAD_READOUT_ORIENTATION_TOP;
    if (z < -kOrientationThreshold) return KELVAD_READOUT_ORIENTATION_BOTTOM;
    return KELVAD_READOUT_ORIENTATION_UNKNOWN;
}

kelvad_device_slot_state HidDeviceValues::slotStateFromOccupied(uint8_t occupied) {
    switch (occupied) {
        case 0: return KELVAD_SLOT_STATE_EMPTY;
        case 1: return KELVAD_SLOT_STATE_OCCUPIED;
        default: return KELVAD_SLOT_STATE_UNDETERMINED;
    }
}

std::string HidDeviceValues::extractSerialNumber(const std::string& text) {
    return firstGroupOrText(text, serialNumberPattern());
}

std::string HidDeviceValues::extractRefNumber(const std::string& text) {
    return firstGroupOrText(text, refNumberPattern());
}

std::future<kelvad_error_code> HidDeviceValues::getUptime(unsigned int* uptime) {
    if (!uptimeSupported()) return answered(UNSUPPORTED_OPERATION);
    if (uptime == nullptr) return answered(INVALID_ARGUMENT);
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    postTask(*device_, promise, [this, promise, uptime] {
        auto* status = device_->protocolHandler().requestHandler().getReport<Status>();
        if (status == nullptr) return fulfil(promise, UNSUPPORTED_OPERATION);
        status->sendRead([promise, uptime](Report::ReturnCode code, const std::any& result, unsigned int) {
            if (code != Report::ReturnCode::Ok) return fulfil(promise, errorCodeFromReturnCode(code));
            const auto* values = std::any_cast<Status::StatusResult>(&result);
            if (values == nullptr) return fulfil(promise, UNKNOWN_ERROR);
            *uptime = values->uptime;
            fulfil(promise, NO_ERROR);
        });
    });
    return promise->get_future();
}

std::future<kelvad_error_code> HidDeviceValues::getSlotStatus(kelvad_device_slot_state* state) {
    if (!slotStatusSupported()) return answered(UNSUPPORTED_OPERATION);
    if (state == nullptr) return answered(INVALID_ARGUMENT);
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    postTask(*device_, promise, [this, promise, state] {
        auto* status = device_->protocolHandler().requestHandler().getReport<Status>();
        if (status == nullptr) return fulfil(promise, UNSUPPORTED_OPERATION);
        status->sendRead([promise, state](Report::ReturnCode code, const std::any& result, unsigned int) {
            const auto* values = std::any_cast<Status::StatusResult>(&result);
            if (code != Report::ReturnCode::Ok || values == nullptr) {
                *state = KELVAD_SLOT_STATE_UNKNOWN;
                return fulfil(promise, code != Report::ReturnCode::Ok ? errorCodeFromReturnCode(code) : UNKNOWN_ERROR);
            }
            *state = slotStateFromOccupied(values->occupied);
            fulfil(promise, NO_ERROR);
        });
    });
    return promise->get_future();
}

std::future<kelvad_error_code> HidDeviceValues::getReadoutOrientation(kelvad_device_readout_orientation* orientation) {
    if (!readoutOrientationSupported()) return answered(UNSUPPORTED_OPERATION);
    if (orientation == nullptr) return answered(INVALID_ARGUMENT);
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    postTask(*device_, promise, [this, promise, orientation] {
        auto* environment = device_->protocolHandler().requestHandler().getReport<Environment>();
        if (environment == nullptr) return fulfil(promise, UNSUPPORTED_OPERATION);
        environment->sendRead([promise, orientation](Report::ReturnCode code, const std::any& result, unsigned int) {
            *orientation = KELVAD_READOUT_ORIENTATION_UNKNOWN;
            if (code != Report::ReturnCode::Ok) return fulfil(promise, errorCodeFromReturnCode(code));
            const auto* values = std::any_cast<Environment::EnvValues>(&result);
            if (values == nullptr) return fulfil(promise, UNKNOWN_ERROR);
            *orientation = orientationFromAcceleration(values->accelerationZ);
            fulfil(promise, NO_ERROR);
        });
    });
    return promise->get_future();
}

namespace {
// The pre-checks and the read shared by temperature and humidity: the device
// type is not asked here, only the environment report.
template <typename Pick>
std::future<kelvad_error_code> readEnvironmentValue(HidSerialDevice& device, float* output, Pick pick) {
    auto* environment = device.protocolHandler().requestHandler().getReport<Environment>();
    if (environment == nullptr) return answered(UNSUPPORTED_OPERATION);
    if (!environment->isSupported()) return answered(UNSUPPORTED_OPERATION);
    if (output == nullptr) return answered(INVALID_ARGUMENT);
    if (!device.isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    HidSerialDevice* devicePtr = &device;
    postTask(device, promise, [devicePtr, promise, output, pick] {
        auto* report = devicePtr->protocolHandler().requestHandler().getReport<Environment>();
        if (report == nullptr) return fulfil(promise, UNSUPPORTED_OPERATION);
        report->sendRead([promise, output, pick](Report::ReturnCode code, const std::any& result, unsigned int) {
            if (code != Report::ReturnCode::Ok) return fulfil(promise, errorCodeFromReturnCode(code));
            const auto* values = std::any_cast<Environment::EnvValues>(&result);
            if (values == nullptr) return fulfil(promise, UNKNOWN_ERROR);
            *output = pick(*values);
            fulfil(promise, NO_ERROR);
        });
    });
    return promise->get_future();
}
}  // namespace

std::future<kelvad_error_code> HidDeviceValues::getTemperature(float* temperature) {
    return readEnvironmentValue(*device_, temperature, [](const Environment::EnvValues& v) { return v.temperature; });
}

std::future<kelvad_error_code> HidDeviceValues::getHumidity(float* humidity) {
    return readEnvironmentValue(*device_, humidity, [](const Environment::EnvValues& v) { return v.humidity; });
}

std::future<bool> HidDeviceValues::partsAlignedSupported() {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    if (device_->device().type != Tarvo) {
        promise->set_value(false);
        return future;
    }
    if (!device_->isOpen()) {
        // A closed Tarvo passes here, so that the value read answers DEVICE_CLOSED.
        promise->set_value(true);
        return future;
    }
    device_->apiWorker().post([this, promise] {
        try {
            auto* fields = device_->protocolHandler().requestHandler().getReport<DataFields>();
            if (fields == nullptr) return fulfil(promise, false);
            fields->readDataFieldValue(kPartsAlignedField, [promise](Report::ReturnCode code, const std::any&,
                                                                      unsigned int) {
                fulfil(promise, code == Report::ReturnCode::Ok);
            });
        } catch (...) {
            fulfil(promise, false);
        }
    });
    return future;
}

std::future<kelvad_error_code> HidDeviceValues::getPartsAligned(bool* aligned) {
    if (!partsAlignedSupported().get()) return answered(UNSUPPORTED_OPERATION);
    if (aligned == nullptr) return answered(INVALID_ARGUMENT);
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    postTask(*device_, promise, [this, promise, aligned] {
        auto* fields = device_->protocolHandler().requestHandler().getReport<DataFields>();
        if (fields == nullptr) return fulfil(promise, UNSUPPORTED_OPERATION);
        fields->readDataFieldValue(kPartsAlignedField, [promise, aligned](Report::ReturnCode code,
                                                                          const std::any& result, unsigned int) {
            if (code != Report::ReturnCode::Ok) return fulfil(promise, errorCodeFromReturnCode(code));
            if (const bool* value = DataFields::payloadValue<bool>(result)) *aligned = *value;
            fulfil(promise, NO_ERROR);
        });
    });
    return promise->get_future();
}

std::future<kelvad_error_code> HidDeviceValues::getDeviceStatus(kelvad_device_state* state) {
    if (state == nullptr) return answered(INVALID_ARGUMENT);
    *state = KELVAD_DEVICE_STATE_UNKNOWN;
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    // A session asked for the application that still runs the bootloader holds
    // a reader whose firmware did not come up. (The stored open mode cannot
    // tell: it reads Opened once the session stands.)
    if (device_->requestedMode() == OpenMode::Normal && device_->isInBootloader()) {
        *state = KELVAD_DEVICE_STATE_BROKEN_FW;
        return answered(NO_ERROR);
    }
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    device_->apiWorker().post([this, promise, state] {
        try {
            auto* status = device_->protocolHandler().requestHandler().getReport<Status>();
            if (status == nullptr) {
                *state = KELVAD_DEVICE_STATE_ERROR;
                return fulfil(promise, NO_ERROR);
            }
            status->sendRead([this, promise, state](Report::ReturnCode code, const std::any&, unsigned int) {
                const bool failed = code != Report::ReturnCode::Ok || device_->lastErrorCode() != 0;
                *state = failed ? KELVAD_DEVICE_STATE_ERROR : KELVAD_DEVICE_STATE_OK;
                fulfil(promise, NO_ERROR);
            });
        } catch (...) {
            fulfil(promise, UNKNOWN_ERROR);
        }
    });
    return promise->get_future();
}

void HidDeviceValues::readDeviceField(uint16_t fieldId, std::string& target,
                                      const std::shared_ptr<std::function<void(bool)>>& done,
                                      std::optional<std::function<std::string(const std::string&)>>&& transform) {
    auto* fields = device_->protocolHandler().requestHandler().getReport<DataFields>();
    if (fields == nullptr) {
        if (done) (*done)(false);
        return;
    }
    fields->readDataFieldValue(
        fieldId, [&target, done, transform = std::move(transform)](Report::ReturnCode code, const std::any& result,
                                                                   unsigned int) {
            if (code == Report::ReturnCode::Ok) {
                if (const auto* text = DataFields::payloadValue<std::string>(result)) {
                    target = transform ? (*transform)(*text) : *text;
                }
            }
            if (done) (*done)(code == Report::ReturnCode::Ok);
        });
}

namespace {
// One device-information read: three parts that may finish on the task
// thread (a read refused at once) and on the protocol thread. Each part reads
// into its own text; a finished part copies it into the structure's strings
// under the lock, so the two threads never touch the same text.
struct DeviceInfoJob {
    kelvad_device_info_t* info = nullptr;
    ApiStructRegistry* registry = nullptr;
    HidSerialDevice* device = nullptr;
    CodePromise promise;
    DeviceInfoStrings read;  // what the parts read, one text per part
    std::mutex mutex;        // guards the structure and its strings
    std::atomic<int> remaining{3};

    enum class Part { Serial, RefNumber, Version };

    void partDone(Part part) {
        std::lock_guard lock(mutex);
        auto& store = registry->deviceInfos();
        auto& strings = store.backing(info);
        switch (part) {
            case Part::Serial: strings.sn = read.sn; break;
            case Part::RefNumber: strings.refNo = read.refNo; break;
            case Part::Version: strings.version = read.version; break;
        }
        store.updatePointers(info);
        if (--remaining == 0) {
            info->type = static_cast<kelvad_device_type>(device->device().type);
            fulfil(promise, NO_ERROR);
        }
    }
};
}  // namespace

std::future<kelvad_error_code> HidDeviceValues::getDeviceInfo(kelvad_device_info_t* info) {
    if (info == nullptr) return answered(INVALID_ARGUMENT);
    if (registry_ == nullptr || !registry_->deviceInfos().contains(info)) return answered(INVALID_ARGUMENT);
    if (!device_->isOpen()) return answered(DEVICE_CLOSED);
    auto promise = std::make_shared<std::promise<kelvad_error_code>>();
    postTask(*device_, promise, [this, promise, info] {
        auto job = std::make_shared<DeviceInfoJob>();
        job->info = info;
        job->registry = registry_;
        job->device = device_;
        job->promise = promise;
        // A part that fails leaves its text as it was.
        job->read = registry_->deviceInfos().backing(info);
        using Part = DeviceInfoJob::Part;
        auto part = [job](Part which) {
            return std::make_shared<std::function<void(bool)>>([job, which](bool) { job->partDone(which); });
        };

        auto refNumberDone = part(Part::RefNumber);
        auto onRefNumberRead = std::make_shared<std::function<void(bool)>>([this, job, refNumberDone](bool ok) {
            if (ok) return (*refNumberDone)(true);
            readDeviceField(kIdentificationField, job->read.refNo, refNumberDone, &HidDeviceValues::extractRefNumber);
        });
        readDeviceField(kRefNumberField, job->read.refNo, onRefNumberRead);
        readDeviceField(kIdentificationField, job->read.sn, part(Part::Serial), &HidDeviceValues::extractSerialNumber);

        auto versionDone = part(Part::Version);
        auto* versions = device_->protocolHandler().requestHandler().getReport<Versions>();
        if (versions != nullptr && versions->isSupported()) {
            versions->sendRead([job, versionDone](Report::ReturnCode code, const std::any& result, unsigned int) {
                if (code == Report::ReturnCode::Ok) {
                    const auto* values = std::any_cast<Versions::VersionsResult>(&result);
                    if (values != nullptr && values->sys != 0) job->read.version = std::to_string(values->sys);
                }
                (*versionDone)(code == Report::ReturnCode::Ok);
            });
        } else {
            readDeviceField(kBootloaderVersionField, job->read.version, versionDone);
        }
    });
    return promise->get_future();
}

}  // namespace kelvad::device::library::detail::device::features
