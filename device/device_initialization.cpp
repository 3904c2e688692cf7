#include <algorithm>
#include <any>

#include "device/hid_serial_device_p.h"
#include "device/supported_devices.h"
#include "kelvad/kelvad_device_library.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/supported_reports.h"
#include "reports/request/abs_module_data.h"
#include "reports/request/abs_wavelength.h"
#include "reports/request/data_fields.h"
#include "reports/request/kesta_trigger_measurement.h"
#include "reports/request/pelto_status.h"
#include "reports/request/pelto_trigger_measurement.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_status.h"
#include "reports/request/tarvo_trigger_measurement.h"

// The initialisation chain, the type detection and the type-specific reports.
//
// initialize() starts on the opening thread, or on the task thread after a
// reconnect; every later step is a report callback on the protocol thread, so
// a step only queues requests or posts tasks and never waits for the HID or
// task thread. registerTypeSpecificReports() runs on the
// opening thread while the protocol thread already reads the registry.
namespace kelvad::device::library::detail::device {

namespace rpt = kvd::devices::kelvad::hid::report;

namespace {
// The data field that tells a Tarvo's bootloader from a Pelto, and what it
// reads on a Tarvo's bootloader; a Pelto reads otherwise.
constexpr uint16_t kModelField = rpt::datafield::BootloaderVersion;
constexpr std::string_view kTarvoBootloaderText = "Bootloader v1.1.0 09-02-2023";
constexpr int kRebootFailed = rpt::error::RebootFailed;
}  // namespace

void HidSerialDevicePrivate::initialize(std::function<void(int)>&& done) {
    auto shared = std::make_shared<std::function<void(int)>>(std::move(done));
    protocol.initialize([this, shared](int result) {
        if (result != 0) {
            (*shared)(result);
            return;
        }
        determineTypeFromVidPidAndFields([this, shared] {
            update->setDeviceType(type.load());
            const OpenMode mode = openMode.load();
            const bool inBootloader = owner->isInBootloader();
            const bool wrongMode =
                (mode == OpenMode::Normal && inBootloader) || (mode == OpenMode::Bootloader && !inBootloader);
            auto* reboot = protocol.requestHandler().getReport<rpt::request::BootloaderReboot>();
            // A reader that comes back in the wrong mode again is taken as it
            // is (an update can still recover it) instead of being rebooted forever.
            if (wrongMode && reboot != nullptr && !openingRebootDone.exchange(true)) {
                reboot->reboot([this, shared](rpt::Report::ReturnCode code, const std::any&, unsigned int) {
                    if (code == rpt::Report::ReturnCode::Ok) {
                        apiWorker.setPolling(true);
                        (*shared)(0);
                    } else {
                        (*shared)(kRebootFailed);
                    }
                });
                return;
            }
            apiWorker.setPolling(true);
            (*shared)(0);
        });
    });
}

void HidSerialDevicePrivate::determineTypeFromVidPidAndFields(std::function<void()>&& next) {
    // A reader's model never changes across its own reboots, while its ids do
    // (a Tarvo's bootloader shares the Pelto's product id): keep a settled model.
    const int32_t settled = type.load();
    if (settled == Tarvo || settled == Pelto || settled == Kesta) {
        next();
        return;
    }
    uint16_t currentVid = 0;
    uint16_t currentPid = 0;
    {
        std::lock_guard lock(identityMutex);
        currentVid = vid;
        currentPid = pid;
    }
    const int32_t rowType = typeFromVidPid(currentVid, currentPid);
    auto* fields = protocol.requestHandler().getReport<rpt::request::DataFields>();
    if (rowType == PeltoOrTarvo && fields != nullptr && fields->isSupported()) {
        auto shared = std::make_shared<std::function<void()>>(std::move(next));
        fields->readDataFieldValue(kModelField, [this, shared](rpt::Report::ReturnCode code, const std::any& payload,
                                                      unsigned int) {
            int32_t settledType = PeltoOrTarvo;
            if (code == rpt::Report::ReturnCode::Ok) {
                if (const auto* text = rpt::request::DataFields::payloadValue<std::string>(payload)) {
                    settledType = *text == kTarvoBootloaderText ? Tarvo : Pelto;
                }
            }
            type = settledType;
            (*shared)();
        });
        return;
    }
    type = rowType;
    next();
}

void HidSerialDevicePrivate::registerTypeSpecificReports() {
    using namespace rpt::request;
    auto& requests = protocol.requestHandler();
    switch (type.load()) {
        case Tarvo:
            requests.createReport<TarvoStatus>(protocol);
            requests.createReport<AbsWavelength>(protocol);
            requests.createReport<TarvoTriggerMeasurement>(protocol);
            requests.createReport<AbsModuleData>(protocol);
            break;
        case Pelto:
            requests.createReport<PeltoStatus>(protocol);
            requests.createReport<AbsWavelength>(protocol);
            requests.createReport<PeltoTriggerMeasurement>(protocol);
            if (auto* reboot = requests.getReport<BootloaderReboot>()) reboot->setRebootMode(true);
            break;
        case Kesta:
            requests.createReport<Status>(protocol);
            requests.createReport<KestaTriggerMeasurement>(protocol);
            break;
        default: {
            requests.createReport<Status>(protocol);
            requests.createReport<AbsWavelength>(protocol);
            if (auto* supported = requests.getReport<SupportedReports>()) {
                registerCapabilityTriggers(supported->reportIds());
            }
            protocol.addSupportedReportsListener(
                [this](const std::vector<uint16_t>& reportIds) { registerCapabilityTriggers(reportIds); });
            break;
        }
    }
}

void HidSerialDevicePrivate::registerCapabilityTriggers(const std::vector<uint16_t>& reportIds) {
    // The measurement triggers that a device of unsettled type gets from its
    // capability list, in this order; one already registered is never
    // replaced, so a reader listing both absorbance replies keeps the 96-well one.
    using namespace rpt::request;
    auto& requests = protocol.requestHandler();
    const auto lists = [&](uint16_t id) {
        return std::find(reportIds.begin(), reportIds.end(), id) != reportIds.end();
    };
    if (lists(rpt::reportid::TarvoData) && !requests.hasReport<AbsTriggerMeasurement>()) {
        requests.createReport<TarvoTriggerMeasurement>(protocol);
    }
    if (lists(rpt::reportid::PeltoData) && !requests.hasReport<AbsTriggerMeasurement>()) {
        requests.createReport<PeltoTriggerMeasurement>(protocol);
    }
    if (lists(rpt::reportid::KestaData) && !requests.hasReport<LumTriggerMeasurement>()) {
        requests.createReport<KestaTriggerMeasurement>(protocol);
    }
}

}  // namespace kelvad::device::library::detail::device
