#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {
class ApiStructRegistry;
}

namespace kelvad::device::library::detail::device {
class HidSerialDevice;
}

namespace kelvad::device::library::detail::device::features {

// The measurements of one open reader: the available absorbance wavelengths,
// absorbance calibrations and measurements at one or several wavelengths (the
// 96-well absorbance reader only), luminescence measurements and the optics
// modules. Every operation answers a failed pre-check at once, on the caller's
// thread, and otherwise posts one task on the device's task thread; result
// callbacks on the protocol thread fill the caller's structure and answer the
// future exactly once.
class HidMeasurements {
public:
    using CodePromise = std::shared_ptr<std::promise<kelvad_error_code>>;

    HidMeasurements(HidSerialDevice* device, ApiStructRegistry* registry);

    std::future<kelvad_error_code> getTarvoAvailableWavelengths(kelvad_tarvo_wavelengths_t* wavelengths);
    std::future<kelvad_error_code> tarvoInitializeSingleMeasurement(
        const kelvad_tarvo_single_measurement_config_t* config);
    std::future<kelvad_error_code> tarvoInitializeMultipleMeasurement(
        const kelvad_tarvo_multiple_measurement_config_t* config);
    std::future<kelvad_error_code> tarvoSingleMeasure(const kelvad_tarvo_single_measurement_config_t* config,
                                                      kelvad_tarvo_single_measurement_result_t* result);
    std::future<kelvad_error_code> tarvoMultipleMeasure(const kelvad_tarvo_multiple_measurement_config_t* config,
                                                        kelvad_tarvo_multiple_measurement_result_t* result);
    std::future<kelvad_error_code> kestaMeasure(const kelvad_kesta_measurement_config_t* config,
                                                kelvad_kesta_measurement_result_t* result);
    std::future<kelvad_error_code> tarvoSetupModules();
    std::future<kelvad_error_code> tarvoGetModules(kelvad_tarvo_modules_t* modules);

    // Chain steps: one calibration (or measurement) per queued wavelength, each
    // started from the previous one's result callback.
    void initTarvoMultipleWavelengths(const std::queue<uint16_t>& wavelengths, CodePromise promise);
    void measureTarvoMultipleWavelengths(const std::queue<uint16_t>& wavelengths, bool rapidMode,
                                         CodePromise promise, kelvad_tarvo_multiple_measurement_result_t* result);

    // Whether the session offers each kind; none of them talks to the reader.
    bool tarvoMeasurementSupported() const;
    bool kestaMeasurementSupported() const;
    bool tarvoModulesSupported() const;
    bool tarvoAvailableWavelengthsSupported() const;

    // Microseconds per well for the configured mode; SENSITIVE for a mode not known.
    static int64_t kestaIntegrationTimeUs(const kelvad_kesta_measurement_config_t& config);

    // What the reader last reported, and what was calibrated since the last
    // single initialisation.
    std::vector<int> availableWavelengths() const;
    std::vector<int16_t> initializedWavelengths() const;

private:
    bool singleWavelengthsAvailable(const kelvad_tarvo_single_measurement_config_t& config) const;
    bool singleWavelengthsInitialized(const kelvad_tarvo_single_measurement_config_t& config) const;
    // False for a configuration of no entries.
    bool multipleWavelengthsInitialized(const std::vector<uint16_t>& sampleWavelengths) const;
    // The first `count` entries of a multiple configuration, never more than
    // it was made with; none for a configuration the library did not make.
    std::optional<std::vector<uint16_t>> configuredWavelengths(
        const kelvad_tarvo_multiple_measurement_config_t* config) const;
    // The initialisations' slot read, on the caller's thread: nothing when
    // the slot is empty, else the operation's answer.
    std::optional<kelvad_error_code> slotCheck();
    // Calibrates one wavelength pair and reads the status; `confirmed` runs
    // when the reader reports itself initialised without error.
    void calibrateAndConfirm(uint16_t signalNm, uint16_t referenceNm, const CodePromise& promise,
                             std::function<void(const CodePromise&)> confirmed);

    HidSerialDevice* device_;
    ApiStructRegistry* registry_;

    // Guards the two lists. Taken on the caller's thread (pre-checks) and on
    // the protocol thread (result callbacks); innermost, held only to copy or
    // change a list.
    mutable std::mutex wavelengthsMutex_;
    std::vector<int> availableWavelengths_;
    std::vector<int16_t> initializedWavelengths_;  // duplicates possible
};

}  // namespace kelvad::device::library::detail::device::features
