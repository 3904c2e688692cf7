/*
 * Reads identity, state and environment values from one reader through ReadChain, which runs the
 * pre-checks and then one report read whose result fills the caller's output and the returned
 * future. Whether a value is supported follows from its report being registered and supported;
 * humidity and orientation also need a Kesta, and the alignment field needs a Tarvo. The
 * device-information read starts its serial number, reference number and version reads in one task
 * without waiting between them. Each read writes its own text in a shared DeviceInfoJob, and the
 * last one to finish sets the device type and answers the call.
 */
#include "device/features/hid_device_values.h"

#include "device/features/feature_read_chain.h"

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

// Data field ids for the device-information and alignment reads; the identification field is read
// twice, once for the serial number and once as the reference number's fallback.
constexpr uint16_t kIdentificationField = rpt::datafield::Identification;
constexpr uint16_t kBootloaderVersionField = rpt::datafield::BootloaderVersion;
constexpr uint16_t kRefNumberField = rpt::datafield::RefNumber;
constexpr uint16_t kPartsAlignedField = rpt::datafield::PartsAligned;
// The bound is exclusive on both sides: z of 5 gives top, -5 gives bottom, and any z from -4 to 4
// gives unknown.
constexpr int32_t kOrientationThreshold = 4;
// Texts from the reader are searched only this far, so that a long or hostile
// text cannot drive the regular expression engine into deep recursion.
constexpr std::size_t kMaxSearchedText = 256;

// Both the support test and the value read of the alignment ask this field.
void readPartsAlignedField(DataFields& fields, rpt::ResponseCallback&& done) {
    // Used as the request step of ReadChain::request, so it must forward `done` to the report
    // unchanged.
    fields.readDataFieldValue(kPartsAlignedField, std::move(done));
}

// Never destroyed: device threads may still use them while the process's
// other statics are torn down.
const std::regex& serialNumberPattern() {
    // The group takes only word characters, so "SN: AB12 X" yields "AB12"; the space after "SN:"
    // must be exactly one.
    static const std::regex* pattern = new std::regex("SN: ([\\w]+)", std::regex::ECMAScript);
    return *pattern;
}

const std::regex& refNumberPattern() {
    // \s* swallows any spaces after the colon and .+ takes the rest of the line, so "REF:  12-34"
    // yields "12-34".
    static const std::regex* pattern = new std::regex("REF:\\s*(.+)", std::regex::ECMAScript);
    return *pattern;
}

std::string firstGroupOrText(const std::string& text, const std::regex& pattern) {
    // Only the first 256 characters are searched, but on no match the whole untruncated text is
    // returned.
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), kMaxSearchedText));
    std::smatch match;
    // Group 1 is the single capture group both patterns define.
    if (std::regex_search(text.begin(), end, match, pattern)) return match[1].str();
    return text;
}

}  // namespace

// Both pointers are kept as given; device_ is dereferenced without a null check in every method,
// so it must be set.
HidDeviceValues::HidDeviceValues(HidSerialDevice* device, ApiStructRegistry* registry)
    : device_(device), registry_(registry) {}

// Uptime and slot status both come from the status report, so they share its support test.
bool HidDeviceValues::statusSupported() const { return registeredAndSupported<Status>(*device_); }
// Temperature, humidity and orientation come from the environment report.
bool HidDeviceValues::environmentSupported() const { return registeredAndSupported<Environment>(*device_); }
bool HidDeviceValues::uptimeSupported() const { return statusSupported(); }
bool HidDeviceValues::slotStatusSupported() const { return statusSupported(); }
bool HidDeviceValues::temperatureSupported() const { return environmentSupported(); }
// The environment report alone is not enough here: only a Kesta counts as measuring humidity.
bool HidDeviceValues::humiditySupported() const { return device_->device().type == Kesta && environmentSupported(); }
// Orientation needs the same Kesta environment support as humidity.
bool HidDeviceValues::readoutOrientationSupported() const { return humiditySupported(); }

kelvad_device_readout_orientation HidDeviceValues::orientationFromAcceleration(int32_t z) {
    if (z > kOrientationThreshold) return KELVAD_READOUT_ORIENTATION_TOP;
    if (z < -kOrientationThreshold) return KELVAD_READOUT_ORIENTATION_BOTTOM;
    return KELVAD_READOUT_ORIENTATION_UNKNOWN;
}

// 0 is empty and 1 occupied; every other byte, such as 2 or 255, is undetermined rather than an
// error.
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

// A missing output, a closed device or an unsupported status report is answered by the chain
// before any read.
std::future<kelvad_error_code> HidDeviceValues::getUptime(unsigned int* uptime) {
    return ReadChain(*device_)
        .requireSupportOutputOpen(uptimeSupported(), uptime != nullptr)
        .read<Status>([uptime](const Status::StatusResult& values) { *uptime = values.uptime; });
}

// The occupied byte of the status report is mapped through slotStateFromOccupied.
std::future<kelvad_error_code> HidDeviceValues::getSlotStatus(kelvad_device_slot_state* state) {
    return ReadChain(*device_)
        .requireSupportOutputOpen(slotStatusSupported(), state != nullptr)
        // What a read that fails in any way leaves.
        .then([state] { *state = KELVAD_SLOT_STATE_UNKNOWN; })
        .read<Status>([state](const Status::StatusResult& values) { *state = slotStateFromOccupied(values.occupied); });
}

// The output is preset to unknown before the read, so it stays unknown if the environment read
// fails.
std::future<kelvad_error_code> HidDeviceValues::getReadoutOrientation(kelvad_device_readout_orientation* orientation) {
    return ReadChain(*device_)
        .requireSupportOutputOpen(readoutOrientationSupported(), orientation != nullptr)
        .then([orientation] { *orientation = KELVAD_READOUT_ORIENTATION_UNKNOWN; })
        .read<Environment>([orientation](const Environment::EnvValues& values) {
            *orientation = orientationFromAcceleration(values.accelerationZ);
        });
}

namespace {
// Temperature and humidity: the device type is not asked here, only the
// environment report.
std::future<kelvad_error_code> readEnvironmentValue(HidSerialDevice& device, float* output,
                                                    float Environment::EnvValues::*member) {
    // `member` selects which float of the environment values is copied, so one chain serves
    // temperature and humidity alike.
    return ReadChain(device)
        .requireSupportOutputOpen(registeredAndSupported<Environment>(device), output != nullptr)
        .read<Environment>([output, member](const Environment::EnvValues& values) { *output = values.*member; });
}
}  // namespace

std::future<kelvad_error_code> HidDeviceValues::getTemperature(float* temperature) {
    return readEnvironmentValue(*device_, temperature, &Environment::EnvValues::temperature);
}

std::future<kelvad_error_code> HidDeviceValues::getHumidity(float* humidity) {
    return readEnvironmentValue(*device_, humidity, &Environment::EnvValues::humidity);
}

// Answers false for any reader that is not a Tarvo and true for a closed Tarvo. An open Tarvo
// answers by trying the field: any payload means true, and any return code means false.
std::future<bool> HidDeviceValues::partsAlignedSupported() {
    return ReadChain<bool>(*device_, false)
        .require([this] { return device_->device().type == Tarvo; }, false)
        // A closed Tarvo passes here, so that the value read answers DEVICE_CLOSED.
        .require([this] { return device_->isOpen(); }, true)
        .request<DataFields>(
            readPartsAlignedField, [](const std::any&) { return true; }, [](Report::ReturnCode) { return false; });
}

// The support test blocks on the alignment support future, which itself reads the field on an open
// Tarvo, so the field is read twice.
std::future<kelvad_error_code> HidDeviceValues::getPartsAligned(bool* aligned) {
    return ReadChain(*device_)
        .requireSupportOutputOpen([this] { return partsAlignedSupported().get(); }, aligned != nullptr)
        .request<DataFields>(readPartsAlignedField, [aligned](const std::any& payload) {
            // A value of another kind leaves the output, and still succeeds.
            if (const bool* value = DataFields::payloadValue<bool>(payload)) *aligned = *value;
        });
}

// The output is set to unknown only after the argument check, so a null state pointer is never
// written.
std::future<kelvad_error_code> HidDeviceValues::getDeviceStatus(kelvad_device_state* state) {
    return ReadChain(*device_)
        .require(state != nullptr, INVALID_ARGUMENT)
        .then([state] { *state = KELVAD_DEVICE_STATE_UNKNOWN; })
        .requireOpen()
        // A session asked for the application that still runs the bootloader
        // holds a reader whose firmware did not come up. (The stored open mode
        // cannot tell: it reads Opened once the session stands.)
        .check([this, state]() -> std::optional<kelvad_error_code> {
            // Only a session requested in normal mode that finds the reader in its bootloader is
            // treated as broken firmware; every other case goes on to the status read.
            if (device_->requestedMode() != OpenMode::Normal || !device_->isInBootloader()) return std::nullopt;
            *state = KELVAD_DEVICE_STATE_BROKEN_FW;
            // Returning a code answers the call here, so no status read is sent.
            return NO_ERROR;
        })
        // A failed read is the device's state, not the call's outcome.
        .read<Status>(
            [this, state](const std::any&) {
                *state = device_->lastErrorCode() != 0 ? KELVAD_DEVICE_STATE_ERROR : KELVAD_DEVICE_STATE_OK;
            },
            [state](Report::ReturnCode) {
                *state = KELVAD_DEVICE_STATE_ERROR;
                // Any return code of the read becomes the error state while the call still
                // succeeds.
                return NO_ERROR;
            });
}

// `target` must outlive the read, since the callback writes into it by reference; in getDeviceInfo
// it lives in the job that `done` keeps alive.
void HidDeviceValues::readDeviceField(uint16_t fieldId, std::string& target,
                                      const std::shared_ptr<std::function<void(bool)>>& done,
                                      std::optional<std::function<std::string(const std::string&)>>&& transform) {
    auto* fields = device_->protocolHandler().requestHandler().getReport<DataFields>();
    // Without a data-field report the read fails at once on the calling thread, and `done` still
    // runs so a waiting counter is decremented.
    if (fields == nullptr) {
        if (done) (*done)(false);
        return;
    }
    fields->readDataFieldValue(
        fieldId, [&target, done, transform = std::move(transform)](Report::ReturnCode code, const std::any& result,
                                                                   unsigned int) {
            // A successful read whose payload is not text leaves `target` unchanged, yet `done` is
            // still told true.
            if (code == Report::ReturnCode::Ok) {
                if (const auto* text = DataFields::payloadValue<std::string>(result)) {
                    // The transform, when given, turns the raw text into the wanted part, for
                    // example the identification text into its serial number.
                    target = transform ? (*transform)(*text) : *text;
                }
            }
            // `done` learns only whether the return code was Ok, and it runs exactly once per
            // call.
            if (done) (*done)(code == Report::ReturnCode::Ok);
        });
}

namespace {
// One device-information read: three parts that may finish on the task
// thread (a read refused at once) and on the protocol thread. Each part reads
// into its own text; a finished part copies it into the structure's strings
// under the lock, so the two threads never touch the same text.
struct DeviceInfoJob {
    // The caller's registered structure, whose strings and pointers partDone rewrites.
    kelvad_device_info_t* info = nullptr;
    ApiStructRegistry* registry = nullptr;
    HidSerialDevice* device = nullptr;
    // Fulfilled once, by whichever part finishes last.
    CodePromise promise;
    DeviceInfoStrings read;  // what the parts read, one text per part
    std::mutex mutex;        // guards the structure and its strings
    // One count per part; each part calls partDone exactly once, so the count reaches zero exactly
    // once.
    std::atomic<int> remaining{3};

    enum class Part { Serial, RefNumber, Version };

    // Only the finished part's text is copied, so a part still reading on another thread never has
    // its text read here.
    void partDone(Part part) {
        std::lock_guard lock(mutex);
        auto& store = registry->deviceInfos();
        auto& strings = store.backing(info);
        switch (part) {
            case Part::Serial: strings.sn = read.sn; break;
            case Part::RefNumber: strings.refNo = read.refNo; break;
            case Part::Version: strings.version = read.version; break;
        }
        // Re-points the structure's strings at the backing texts, which the assignments above may
        // have moved.
        store.updatePointers(info);
        // The parts' success flags are ignored, so the call answers NO_ERROR even when every part
        // failed and kept its earlier text.
        if (--remaining == 0) {
            info->type = static_cast<kelvad_device_type>(device->device().type);
            fulfil(promise, NO_ERROR);
        }
    }
};
}  // namespace

// The structure must have been issued by the registry, because its strings live in registry-owned
// backing.
std::future<kelvad_error_code> HidDeviceValues::getDeviceInfo(kelvad_device_info_t* info) {
    return ReadChain(*device_)
        .require(info != nullptr, INVALID_ARGUMENT)
        .require([this, info] { return registry_ != nullptr && registry_->deviceInfos().contains(info); },
                 INVALID_ARGUMENT)
        .requireOpen()
        .post([this, info](const CodePromise& promise) {
            // Shared ownership keeps the job alive until the last of the three callbacks has run,
            // whatever thread that is.
            auto job = std::make_shared<DeviceInfoJob>();
            job->info = info;
            job->registry = registry_;
            job->device = device_;
            job->promise = promise;
            // A part that fails leaves its text as it was.
            job->read = registry_->deviceInfos().backing(info);
            using Part = DeviceInfoJob::Part;
            // Each part gets its own shared completion callback, which the read helpers take by
            // shared pointer.
            auto part = [job](Part which) {
                return std::make_shared<std::function<void(bool)>>([job, which](bool) { job->partDone(which); });
            };

            auto refNumberDone = part(Part::RefNumber);
            // The reference number is read from its own field first; if that read fails, the
            // identification text is read into the same string and reduced with extractRefNumber.
            // Either way refNumberDone runs once.
            auto onRefNumberRead = std::make_shared<std::function<void(bool)>>([this, job, refNumberDone](bool ok) {
                if (ok) return (*refNumberDone)(true);
                readDeviceField(kIdentificationField, job->read.refNo, refNumberDone,
                                &HidDeviceValues::extractRefNumber);
            });
            readDeviceField(kRefNumberField, job->read.refNo, onRefNumberRead);
            // The serial number always comes from the identification field; a text without "SN: "
            // is kept whole.
            readDeviceField(kIdentificationField, job->read.sn, part(Part::Serial),
                            &HidDeviceValues::extractSerialNumber);

            auto versionDone = part(Part::Version);
            // A supported versions report gives the system version as decimal text; otherwise the
            // bootloader version field is read as text.
            auto* versions = device_->protocolHandler().requestHandler().getReport<Versions>();
            if (versions != nullptr && versions->isSupported()) {
                versions->sendRead([job, versionDone](Report::ReturnCode code, const std::any& result, unsigned int) {
                    if (code == Report::ReturnCode::Ok) {
                        const auto* values = std::any_cast<Versions::VersionsResult>(&result);
                        // A sys of 0, or a payload of another type, keeps the earlier version text
                        // while the part still counts as succeeded.
                        if (values != nullptr && values->sys != 0) job->read.version = std::to_string(values->sys);
                    }
                    (*versionDone)(code == Report::ReturnCode::Ok);
                });
            } else {
                readDeviceField(kBootloaderVersionField, job->read.version, versionDone);
            }
        });
}

}  // namespace kelvad::device::library::detail::device::features
