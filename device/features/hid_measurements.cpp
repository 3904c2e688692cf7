/*
 * Runs absorbance measurements on Tarvo readers and plate measurements on Kesta readers. Each call
 * first checks support, arguments and the open device, then sends one report request, or a
 * recursive series of them for multi-wavelength runs. wavelengthsMutex_ guards the available and
 * initialised wavelength lists that the calibration calls fill and the measure calls check, so a
 * Tarvo wavelength must be initialised before it is measured. Results and lists go into
 * registry-owned backing, and updatePointers then makes the caller's structures point at it.
 */
#include "device/features/hid_measurements.h"

#include <algorithm>
#include <any>
#include <array>
#include <cstring>
#include <utility>

#include "device/api_struct_registry.h"
#include "device/features/feature_read_chain.h"
#include "device/features/hid_device_values.h"
#include "device/hid_serial_device.h"
#include "reports/request/abs_module_data.h"
#include "reports/request/abs_wavelength.h"
#include "reports/request/kesta_trigger_measurement.h"
#include "reports/request/plate_pages.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_trigger_measurement.h"

namespace kelvad::device::library::detail::device::features {

namespace rpt = kvd::devices::kelvad::hid::report;
using rpt::Report;
using rpt::ResponseCallback;
using rpt::request::AbsModuleData;
using rpt::request::AbsTriggerMeasurement;
using rpt::request::AbsWavelength;
using rpt::request::KestaTriggerMeasurement;
using rpt::request::Status;
using rpt::request::TarvoTriggerMeasurement;
namespace plate = rpt::request::plate;

namespace {

using Chain = ReadChain<kelvad_error_code>;

// What the module read answers for the reader's error code 4. It is no member
// of kelvad_error_code, but callers tell it from every other outcome.
constexpr auto kModulesDeviceError4 = static_cast<kelvad_error_code>(0x8004);

// Integration times are kept in microseconds, because that is the unit passed to the Kesta
// trigger.
constexpr int64_t kUsPerMs = 1000;
// The smallest custom time kestaMeasure accepts; 49 ms is refused as an invalid argument.
constexpr uint32_t kMinCustomIntegrationMs = 50;
// Preset integration times: rapid is 0.1 s, sensitive 2 s and ultra-sensitive 20 s.
constexpr int64_t kRapidIntegrationUs = 100000;
constexpr int64_t kSensitiveIntegrationUs = 2000000;
constexpr int64_t kUltraSensitiveIntegrationUs = 20000000;

// The measurement request's flags: 1 measures, 2 measures rapidly.
constexpr uint8_t kMeasureFlags = 1;
// Calibration sends no flag bits, while a measurement sends 1, or 2 in rapid mode.
constexpr uint8_t kCalibrationFlags = 0;

// A C bool the caller may have written any byte into, read without relying on
// it holding 0 or 1.
bool byteFlag(const bool& flag) {
    uint8_t raw = 0;
    // Copies the byte itself, so a stored 2 reads as true instead of being loaded as a bool value.
    std::memcpy(&raw, &flag, sizeof raw);
    return raw != 0;
}

// The mode as the number the caller stored: a C caller may store any value
// in the enumeration, and one outside it must not be loaded as one.
int32_t integrationModeOf(const kelvad_kesta_measurement_config_t& config) {
    int32_t mode = 0;
    // The copy is only valid if the enumeration field has the size of int32_t, so the build fails
    // otherwise.
    static_assert(sizeof mode == sizeof config.mode);
    std::memcpy(&mode, &config.mode, sizeof mode);
    return mode;
}

bool listsWavelength(const std::vector<int>& list, uint16_t nm) {
    // Entries are compared after a cast to uint16_t, so a negative entry such as -1 is compared as
    // 65535.
    return std::any_of(list.begin(), list.end(), [nm](int entry) { return static_cast<uint16_t>(entry) == nm; });
}

bool listsWavelength(const std::vector<int16_t>& list, uint16_t nm) {
    return std::any_of(list.begin(), list.end(), [nm](int16_t entry) { return static_cast<uint16_t>(entry) == nm; });
}

template <typename List>
bool pairListed(const List& list, uint16_t sampleNm, uint16_t referenceNm) {
    // An empty list lists nothing, so a caller that has never read or initialised any wavelengths
    // fails these checks.
    if (list.empty()) return false;
    // A reference of 0 means none is needed. With a list of {405, 450}, sample 405 with reference
    // 0 passes, and with reference 620 it fails.
    return listsWavelength(list, sampleNm) && (referenceNm == 0 || listsWavelength(list, referenceNm));
}

// Status request step for Chain::step, forwarding `done` to the read.
void sendStatusRead(Status& status, ResponseCallback&& done) { status.sendRead(std::move(done)); }

// The first plate of a measurement's payload, or nothing when it carries none.
const AbsTriggerMeasurement::Plate* firstPlate(const AbsTriggerMeasurement::Plates& plates) {
    return plates.empty() ? nullptr : &plates.front();
}

const AbsTriggerMeasurement::Plate* firstPlate(const AbsTriggerMeasurement::Result& result) {
    // A result holding another alternative than plates counts as carrying no plate.
    const auto* plates = std::get_if<AbsTriggerMeasurement::Plates>(&result);
    return plates == nullptr ? nullptr : firstPlate(*plates);
}

// The entries to calibrate or measure at, in array order: 0 stands for none.
std::queue<uint16_t> nonZeroQueue(const std::optional<std::vector<uint16_t>>& wavelengths) {
    std::queue<uint16_t> queue;
    if (!wavelengths) return queue;
    // Zero entries are skipped in order: {405, 0, 450} queues 405 and then 450, and a missing list
    // queues nothing.
    for (uint16_t nm : *wavelengths) {
        if (nm != 0) queue.push(nm);
    }
    return queue;
}

std::array<bool, plate::Wells> selectedWells(const kelvad_kesta_measurement_config_t* config) {
    std::array<bool, plate::Wells> wells{};
    if (config == nullptr) return wells;
    // A null config selects no well; otherwise each well's byte is read through byteFlag.
    for (std::size_t i = 0; i < wells.size(); ++i) wells[i] = byteFlag(config->selected_wells[i]);
    return wells;
}

}  // namespace

HidMeasurements::HidMeasurements(HidSerialDevice* device, ApiStructRegistry* registry)
    : device_(device), registry_(registry) {}

bool HidMeasurements::tarvoMeasurementSupported() const {
    // The single-channel reader registers its own class under the same name.
    return registeredAndSupported<TarvoTriggerMeasurement>(*device_);
}
bool HidMeasurements::kestaMeasurementSupported() const {
    return registeredAndSupported<KestaTriggerMeasurement>(*device_);
}
// Module set-up and module reads share the module report's support.
bool HidMeasurements::tarvoModulesSupported() const { return registeredAndSupported<AbsModuleData>(*device_); }
bool HidMeasurements::tarvoAvailableWavelengthsSupported() const {
    return registeredAndSupported<AbsWavelength>(*device_);
}

int64_t HidMeasurements::kestaIntegrationTimeUs(const kelvad_kesta_measurement_config_t& config) {
    // Any stored value outside the listed modes, SENSITIVE included, falls to the 2 s default.
    switch (integrationModeOf(config)) {
        case KELVAD_INTEGRATION_MODE_RAPID: return kRapidIntegrationUs;
        case KELVAD_INTEGRATION_MODE_ULTRA_SENSITIVE: return kUltraSensitiveIntegrationUs;
        // Custom milliseconds are widened before scaling: 75 ms gives 75000 µs.
        case KELVAD_INTEGRATION_MODE_CUSTOM: return static_cast<int64_t>(config.custom_integration_time_ms) * kUsPerMs;
        default: return kSensitiveIntegrationUs;
    }
}

// Returns copies taken under the lock, so callers never hold references into the guarded lists.
std::vector<int> HidMeasurements::availableWavelengths() const {
    std::lock_guard lock(wavelengthsMutex_);
    return availableWavelengths_;
}

std::vector<int16_t> HidMeasurements::initializedWavelengths() const {
    std::lock_guard lock(wavelengthsMutex_);
    return initializedWavelengths_;
}

bool HidMeasurements::singleWavelengthsAvailable(const kelvad_tarvo_single_measurement_config_t& config) const {
    std::lock_guard lock(wavelengthsMutex_);
    return pairListed(availableWavelengths_, config.sample_wavelength, config.reference_wavelength);
}

bool HidMeasurements::singleWavelengthsInitialized(const kelvad_tarvo_single_measurement_config_t& config) const {
    std::lock_guard lock(wavelengthsMutex_);
    return pairListed(initializedWavelengths_, config.sample_wavelength, config.reference_wavelength);
}

bool HidMeasurements::multipleWavelengthsInitialized(const std::vector<uint16_t>& sampleWavelengths) const {
    // An empty list is refused, yet a list of only zeros passes, since zero entries are never
    // measured.
    if (sampleWavelengths.empty()) return false;
    std::lock_guard lock(wavelengthsMutex_);
    return std::all_of(sampleWavelengths.begin(), sampleWavelengths.end(),
                       [this](uint16_t nm) { return nm == 0 || listsWavelength(initializedWavelengths_, nm); });
}

std::optional<std::vector<uint16_t>> HidMeasurements::configuredWavelengths(
    const kelvad_tarvo_multiple_measurement_config_t* config) const {
    // Nothing is returned for a null config, a missing registry or a config the registry did not
    // issue, and callers treat that as an invalid argument.
    if (config == nullptr || registry_ == nullptr) return std::nullopt;
    auto& store = registry_->multipleConfigs();
    if (!store.contains(config)) return std::nullopt;
    // The caller may lower `count` to use fewer entries. The entries are read
    // from the backing, which the array points into, so a raised count reads
    // nothing past it.
    const std::vector<uint16_t>& entries =
        store.backing(const_cast<kelvad_tarvo_multiple_measurement_config_t*>(config));
    // A negative count uses no entries and a count above the backing uses all of it: count 10 over
    // 4 entries gives 4, and count -3 gives 0.
    const auto used = std::min(entries.size(), static_cast<std::size_t>(std::max(config->count, int32_t{0})));
    return std::vector<uint16_t>(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(used));
}

std::optional<kelvad_error_code> HidMeasurements::slotCheck() {
    kelvad_device_slot_state state = KELVAD_SLOT_STATE_UNKNOWN;
    // Blocks on the slot status read; a failed read answers with its own code.
    const kelvad_error_code code = device_->deviceValues().getSlotStatus(&state).get();
    if (code != NO_ERROR) return code;
    // Only an empty slot lets the calibration go on: undetermined means the parts are not aligned,
    // and occupied or unknown means the slot is not empty.
    switch (state) {
        case KELVAD_SLOT_STATE_EMPTY: return std::nullopt;
        case KELVAD_SLOT_STATE_UNDETERMINED: return MEASUREMENT_PARTS_NOT_ALIGNED;
        default: return MEASUREMENT_SLOT_NOT_EMPTY;
    }
}

std::future<kelvad_error_code> HidMeasurements::getTarvoAvailableWavelengths(kelvad_tarvo_wavelengths_t* wavelengths) {
    return Chain(*device_)
        .requireSupportOutputOpen(
            [this] { return tarvoAvailableWavelengthsSupported(); },
            [this, wavelengths] { return registry_ != nullptr && registry_->wavelengths().contains(wavelengths); })
        .read<AbsWavelength>([this, wavelengths](const std::vector<int>& list) {
            {
                std::lock_guard lock(wavelengthsMutex_);
                // The list is cached under the lock, so later single-wavelength set-ups can check
                // against it.
                availableWavelengths_ = list;
            }
            auto& store = registry_->wavelengths();
            auto& backing = store.backing(wavelengths);
            // Each int is narrowed to uint16_t into a backing sized to the list, and
            // updatePointers then points the caller's structure at the new array.
            backing.assign(list.size(), 0);
            std::transform(list.begin(), list.end(), backing.begin(),
                           [](int nm) { return static_cast<uint16_t>(nm); });
            store.updatePointers(wavelengths);
        });
}

void HidMeasurements::calibrateAndConfirm(uint16_t signalNm, uint16_t referenceNm, const CodePromise& promise,
                                          std::function<void(const CodePromise&)> confirmed) {
    // The raw pointer is captured so the nested callbacks do not depend on this object.
    HidSerialDevice* device = device_;
    // Wavelengths are sent as short, so values above 32767 arrive negative.
    auto calibrate = [signalNm, referenceNm](TarvoTriggerMeasurement& report, ResponseCallback&& done) {
        report.calibrate(static_cast<short>(signalNm), static_cast<short>(referenceNm), kCalibrationFlags,
                         std::move(done));
    };
    // Runs after the calibration step has produced a result; the status read then decides whether
    // the wavelength counts as initialised.
    auto onCalibrated = [device, confirmed = std::move(confirmed)](const std::any&, const CodePromise& promise) {
        // A reader without a status report cannot confirm: the calibration's
        // own outcome answers, and nothing counts as initialised.
        if (!registeredAndSupported<Status>(*device)) return fulfil(promise, NO_ERROR);
        Chain::step<Status>(*device, promise, UNKNOWN_ERROR, sendStatusRead,
                            [confirmed](const Status::StatusResult& status, const CodePromise& promise) {
                                // A reader that reports itself not initialised, or any non-zero
                                // error code, fails the calibration, and `confirmed` is not
                                // called.
                                if (!status.initialized || status.errorCode != 0) {
                                    return fulfil(promise, DEVICE_OPERATION_FAILED);
                                }
                                confirmed(promise);
                            });
    };
    // The calibration outcome reaches `promise` only through this step or its status step;
    // `confirmed` must fulfil it on success.
    Chain::step<TarvoTriggerMeasurement>(*device, promise, UNKNOWN_ERROR, calibrate, std::move(onCalibrated));
}

std::future<kelvad_error_code> HidMeasurements::tarvoInitializeSingleMeasurement(
    const kelvad_tarvo_single_measurement_config_t* config) {
    // Support is checked before the arguments, so an unsupported reader answers that even for a
    // null config.
    return Chain(*device_)
        .requireSupported([this] { return tarvoMeasurementSupported(); })
        .require([this, config] { return config != nullptr && singleWavelengthsAvailable(*config); },
                 INVALID_ARGUMENT)
        .requireOpen()
        .check([this] { return slotCheck(); })
        .post([this, sampleNm = config ? config->sample_wavelength : uint16_t{0},
               referenceNm = config ? config->reference_wavelength : uint16_t{0}](const CodePromise& promise) {
            {
                // Every earlier initialisation is forgotten before calibrating, so a failed
                // calibration leaves no wavelength initialised.
                std::lock_guard lock(wavelengthsMutex_);
                initializedWavelengths_.clear();
            }
            // Both wavelengths are listed only after the status read confirmed the calibration,
            // with the reference skipped when it is 0.
            calibrateAndConfirm(sampleNm, referenceNm, promise, [this, sampleNm, referenceNm](const CodePromise& p) {
                {
                    std::lock_guard lock(wavelengthsMutex_);
                    initializedWavelengths_.push_back(static_cast<int16_t>(sampleNm));
                    if (referenceNm != 0) initializedWavelengths_.push_back(static_cast<int16_t>(referenceNm));
                }
                fulfil(p, NO_ERROR);
            });
        });
}

std::future<kelvad_error_code> HidMeasurements::tarvoInitializeMultipleMeasurement(
    const kelvad_tarvo_multiple_measurement_config_t* config) {
    // The entries are taken at call time, so later changes to the config do not reach the queued
    // calibrations.
    const std::optional<std::vector<uint16_t>> wavelengths = configuredWavelengths(config);
    return Chain(*device_)
        .requireSupported([this] { return tarvoMeasurementSupported(); })
        .require(wavelengths.has_value(), INVALID_ARGUMENT)
        .requireOpen()
        .check([this] { return slotCheck(); })
        .post([this, queue = nonZeroQueue(wavelengths)](const CodePromise& promise) {
            // Unlike the single set-up, nothing is cleared here, so wavelengths initialised
            // earlier stay listed.
            initTarvoMultipleWavelengths(queue, promise);
        });
}

void HidMeasurements::initTarvoMultipleWavelengths(const std::queue<uint16_t>& wavelengths, CodePromise promise) {
    // An empty queue, for example a config of only zeros, succeeds without calibrating anything.
    if (wavelengths.empty()) return fulfil(promise, NO_ERROR);
    const uint16_t nm = wavelengths.front();
    // Each wavelength is calibrated without a reference. With {405, 450}, 405 is calibrated,
    // confirmed and listed, and then 450 follows. A failure stops the series and leaves the
    // earlier wavelengths listed.
    calibrateAndConfirm(nm, 0, promise, [this, wavelengths, nm](const CodePromise& p) {
        {
            std::lock_guard lock(wavelengthsMutex_);
            initializedWavelengths_.push_back(static_cast<int16_t>(nm));
        }
        // The queue is passed by const reference, so each step pops from its own copy.
        std::queue<uint16_t> rest = wavelengths;
        rest.pop();
        initTarvoMultipleWavelengths(rest, p);
    });
}

std::future<kelvad_error_code> HidMeasurements::tarvoSingleMeasure(const kelvad_tarvo_single_measurement_config_t* config,
                                                                   kelvad_tarvo_single_measurement_result_t* result) {
    // The initialisation check dereferences config, so it relies on the null check just before it.
    return Chain(*device_)
        .requireSupported([this] { return tarvoMeasurementSupported(); })
        .require(config != nullptr && result != nullptr, INVALID_ARGUMENT)
        .require([this, config] { return singleWavelengthsInitialized(*config); }, NOT_INITIALIZED)
        .requireOpen()
        .request<TarvoTriggerMeasurement>(
            [sampleNm = config ? config->sample_wavelength : uint16_t{0},
             referenceNm = config ? config->reference_wavelength : uint16_t{0},
             flags = static_cast<uint8_t>(kMeasureFlags + (config && byteFlag(config->rapid_mode) ? 1 : 0))](
                TarvoTriggerMeasurement& report, ResponseCallback&& done) {
                // flags is 1 for a normal measurement and 2 when rapid_mode holds any non-zero
                // byte.
                report.trigger(sampleNm, referenceNm, flags, std::move(done));
            },
            [result](const AbsTriggerMeasurement::Result& measured) {
                const auto* plate = firstPlate(measured);
                if (plate == nullptr) return UNKNOWN_ERROR;
                // Copies the whole first plate into the caller's values, which must have room for
                // a full plate.
                std::copy(plate->begin(), plate->end(), result->values);
                return NO_ERROR;
            });
}

std::future<kelvad_error_code> HidMeasurements::tarvoMultipleMeasure(
    const kelvad_tarvo_multiple_measurement_config_t* config, kelvad_tarvo_multiple_measurement_result_t* result) {
    const std::optional<std::vector<uint16_t>> wavelengths = configuredWavelengths(config);
    return Chain(*device_)
        .requireSupported([this] { return tarvoMeasurementSupported(); })
        .require(
            [this, result, &wavelengths] {
                // wavelengths holds a value only if registry_ is set, so registry_ is not null
                // here.
                return wavelengths.has_value() && registry_->multipleResults().contains(result);
            },
            INVALID_ARGUMENT)
        .require([this, &wavelengths] { return multipleWavelengthsInitialized(*wavelengths); }, NOT_INITIALIZED)
        .then([this, result] {
            // Earlier results are cleared after the checks have passed, so a rejected call leaves
            // them in place.
            auto& store = registry_->multipleResults();
            store.backing(result).clear();
            store.updatePointers(result);
        })
        .requireOpen()
        .post([this, result, queue = nonZeroQueue(wavelengths),
               rapid = config != nullptr && byteFlag(config->rapid_mode)](const CodePromise& promise) {
            // Wavelengths are measured one after another, in config order, with zeros skipped.
            measureTarvoMultipleWavelengths(queue, rapid, promise, result);
        });
}

void HidMeasurements::measureTarvoMultipleWavelengths(const std::queue<uint16_t>& wavelengths, bool rapidMode,
                                                      CodePromise promise,
                                                      kelvad_tarvo_multiple_measurement_result_t* result) {
    // Reaching the end of the queue is the only way this series succeeds.
    if (wavelengths.empty()) return fulfil(promise, NO_ERROR);
    const uint16_t nm = wavelengths.front();
    const auto flags = static_cast<uint8_t>(kMeasureFlags + (rapidMode ? 1 : 0));
    Chain::step<TarvoTriggerMeasurement>(
        *device_, promise, UNKNOWN_ERROR,
        [nm, flags](TarvoTriggerMeasurement& report, ResponseCallback&& done) {
            // Measures at one wavelength without a reference.
            report.trigger(nm, 0, flags, std::move(done));
        },
        [this, wavelengths, rapidMode, result](const AbsTriggerMeasurement::Result& measured,
                                               const CodePromise& p) {
            const auto* plate = firstPlate(measured);
            if (plate == nullptr) return fulfil(p, UNKNOWN_ERROR);
            auto& store = registry_->multipleResults();
            // One plate is appended per wavelength, so result rows follow the queue order, and a
            // failure leaves the rows measured so far.
            store.backing(result).push_back(*plate);
            store.updatePointers(result);
            std::queue<uint16_t> rest = wavelengths;
            rest.pop();
            measureTarvoMultipleWavelengths(rest, rapidMode, p, result);
        });
}

std::future<kelvad_error_code> HidMeasurements::kestaMeasure(const kelvad_kesta_measurement_config_t* config,
                                                             kelvad_kesta_measurement_result_t* result) {
    return Chain(*device_)
        .requireSupported([this] { return kestaMeasurementSupported(); })
        .require(config != nullptr && result != nullptr, INVALID_ARGUMENT)
        .require(
            [config] {
                // Only custom mode needs its time checked; the preset times are sent as they are.
                if (integrationModeOf(*config) != KELVAD_INTEGRATION_MODE_CUSTOM) return true;
                // A time the reader cannot take would be sent cut off, and the
                // reader would integrate for another time.
                return config->custom_integration_time_ms >= kMinCustomIntegrationMs &&
                       KestaTriggerMeasurement::integrationTimeFits(kestaIntegrationTimeUs(*config));
            },
            INVALID_ARGUMENT)
        .requireOpen()
        .request<KestaTriggerMeasurement>(
            [wells = selectedWells(config), integrationUs = config ? kestaIntegrationTimeUs(*config) : 0](
                KestaTriggerMeasurement& report, ResponseCallback&& done) {
                // The second argument is always 0 here.
                report.trigger(integrationUs, 0, wells.data(), std::move(done));
            },
            [result](const plate::Plates& plates) {
                const auto* plate = firstPlate(plates);
                if (plate == nullptr) return UNKNOWN_ERROR;
                // Copies the first plate into the caller's values; a payload without plates
                // answers UNKNOWN_ERROR.
                std::copy(plate->begin(), plate->end(), result->values);
                return NO_ERROR;
            });
}

std::future<kelvad_error_code> HidMeasurements::tarvoSetupModules() {
    // The set-up answers with the module list like the read, but only its
    // outcome is kept: the list is read with tarvoGetModules.
    return Chain(*device_)
        .requireSupported([this] { return tarvoModulesSupported(); })
        .requireOpen()
        .request<AbsModuleData>(
            [](AbsModuleData& report, ResponseCallback&& done) { report.sendSetup(std::move(done)); },
            [](const std::any&) {});
}

// The structure must be registered, since its records and texts live in registry-owned backing.
std::future<kelvad_error_code> HidMeasurements::tarvoGetModules(kelvad_tarvo_modules_t* modules) {
    return Chain(*device_)
        .requireSupportOutputOpen(
            [this] { return tarvoModulesSupported(); },
            [this, modules] { return registry_ != nullptr && registry_->modules().contains(modules); })
        .read<AbsModuleData>(
            [this, modules](const AbsModuleData::ModuleList& received) {
                auto& store = registry_->modules();
                TarvoModulesBacking& backing = store.backing(modules);
                // The list in use is rewritten in place, and its texts are cleared with it so each
                // record stays matched to its texts.
                ModuleList& records = *backing.current;
                auto& texts = backing.moduleLists.backing(backing.current);
                records.clear();
                texts.clear();
                for (const auto& module : received) {
                    kelvad_tarvo_module_data_t record{};
                    record.slot_index = module.slotIndex;
                    record.mask_supported_positions = module.maskSupportedPositions;
                    record.wavelength = module.wavelength;
                    record.full_width_half_maximum_100pm = module.fwhm;
                    record.ampacity_10mA = module.ampacity;
                    record.num_setup_attempts = module.numSetupAttempts;
                    record.calibrated_slot_index = module.calibratedSlotIndex;
                    record.module_state = static_cast<kelvad_tarvo_module_state>(module.moduleState);
                    records.push_back(record);
                    // Serial number, reference number and production date are stored per module in
                    // the same order as the records.
                    texts.push_back({module.serialNumber, module.refNumber, module.productionDate});
                }
                // Re-points the caller's structure at the rebuilt records and texts.
                store.updatePointers(modules);
            },
            [](Report::ReturnCode code) {
                // Only this one return code is turned into the special module code; every other
                // code maps as usual.
                return code == Report::ReturnCode::DeviceError4 ? kModulesDeviceError4 : errorCodeFromReturnCode(code);
            });
}

}  // namespace kelvad::device::library::detail::device::features
