#include "device/hid_serial_device.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "device/device_exceptions.h"
#include "device/hid_serial_device_p.h"
#include "device/reboot_turns.h"
#include "device/supported_devices.h"
#include "firmware_update/bootloader_esp_flash.h"
#include "firmware_update/bootloader_flash.h"
#include "firmware_update/bootloader_lock.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/supported_reports.h"
#include "reports/request/data_fields.h"
#include "reports/request/environment.h"
#include "reports/request/esp_status.h"
#include "reports/request/files.h"
#include "reports/request/heartbeat.h"
#include "reports/request/led_bar_effects.h"
#include "reports/request/progress.h"
#include "reports/request/supported_rpcs.h"
#include "reports/request/versions.h"
#include "reports/response/diagnostics.h"

// The session itself: building and closing it, the hooks on the engine, the
// protocol thread and the HID worker slot.
//
// Opening and closing run on the caller's thread; protocolLoop() and onError()
// on the protocol thread; wake() on whichever thread queued work or sent a
// report, and it only raises a flag. The accessors run on any thread and take
// only the slot, identity or error mutex. A HID worker is destroyed outside
// every lock and never on the protocol thread: its destructor joins the HID
// thread, which may be handing the engine a report.
namespace kelvad::device::library::detail::device {

namespace rpt = kvd::devices::kelvad::hid::report;
using namespace std::chrono_literals;

namespace {

// What the initialisation chain delivers to the opening, which waits for it on
// its own thread unless the opening is called off. The first delivery counts.
class InitialisationOutcome {
public:
    void deliver(int code) {
        {
            std::lock_guard lock(mutex_);
            if (!code_) code_ = code;
        }
        delivered_.notify_all();
    }

    // Empty when `cancel` asked to stop before anything was delivered.
    std::optional<int> wait(std::stop_token cancel) {
        std::unique_lock lock(mutex_);
        delivered_.wait(lock, cancel, [this] { return code_.has_value(); });
        return code_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any delivered_;
    std::optional<int> code_;
};

}  // namespace

kelvad_error_code errorCodeFromReturnCode(rpt::Report::ReturnCode code) {
    using RC = rpt::Report::ReturnCode;
    switch (code) {
        case RC::Ok: return NO_ERROR;
        case RC::DeviceUnsupported: return UNSUPPORTED_OPERATION;
        case RC::DeviceError2:
        case RC::DeviceError3:
        case RC::DeviceError4:
        case RC::Aborted:
        case RC::Failed: return DEVICE_OPERATION_FAILED;
        case RC::Timeout: return DEVICE_COMMUNICATION_FAILURE;
        case RC::NotSupported: return UNSUPPORTED_OPERATION;
        case RC::ReconnectFailed: return DEVICE_COMMUNICATION_FAILURE;
    }
    return DEVICE_OPERATION_FAILED;
}

HidSerialDevicePrivate::HidSerialDevicePrivate(HidSerialDevice* owner, ApiStructRegistry* registry,
                                               SearchLimits searchLimits)
    : owner(owner),
      searchLimits(searchLimits),
      protocol(std::make_unique<rpt::ReportHandler<rpt::request::RequestReport>>(),
               std::make_unique<rpt::ReportHandler<rpt::response::ResponseReport>>(), rpt::rq::HostRequester, 1,
               false),
      apiWorker(protocol) {
    deviceValues = std::make_unique<features::HidDeviceValues>(owner, registry);
    measurements = std::make_unique<features::HidMeasurements>(owner, registry);
    update = std::make_unique<features::HidUpdate>(owner, protocol);
    registerCommonReports();
}

HidSerialDevicePrivate::~HidSerialDevicePrivate() { shutDown(); }

void HidSerialDevicePrivate::shutDown() {
    closingSource.request_stop();
    // The protocol thread stops before the line goes: without a line it would
    // fail what is still queued, answering callers of a device being closed.
    stopProtocolThread();
    // Joined before the line is dropped, so that a reconnect on the task
    // thread cannot put a new line in place afterwards.
    apiWorker.stop();
    apiWorker.join();
    dropHidWorker();
    // Last: no thread of the session can ask for a turn any more, and a turn
    // it holds (its reconnect was called off) passes on.
    RebootTurns::instance().withdraw(this);
}

void HidSerialDevicePrivate::registerCommonReports() {
    using namespace rpt::request;
    auto& requests = protocol.requestHandler();
    requests.createReport<BootloaderReboot>(protocol);
    requests.createReport<BootloaderLock>(protocol);
    requests.createReport<BootloaderFlash>(protocol);
    requests.createReport<BootloaderEspFlash>(protocol);
    requests.createReport<DataFields>(protocol);
    requests.createReport<Environment>(protocol);
    requests.createReport<EspStatus>(protocol);
    requests.createReport<Files>(protocol);
    requests.createReport<Heartbeat>(protocol);
    requests.createReport<LedBarEffects>(protocol);
    requests.createReport<Progress>(protocol);
    requests.createReport<SupportedRpcs>(protocol);
    requests.createReport<Versions>(protocol);
    // A capability list of many pages takes the reader a while.
    protocol.setDataTimeout(rpt::reportid::SupportedReports, 7000ms);
    protocol.responseHandler().createReport<rpt::response::Diagnostics>(protocol);
}

void HidSerialDevicePrivate::installHooks() {
    protocol.setErrorHandler([this](int code, const std::string& message) { onError(code, message); });
    protocol.requestHandler().callWhenAvailable<rpt::request::BootloaderReboot>(
        [this](rpt::request::BootloaderReboot& reboot) {
            reboot.setReconnectFunction([this](std::function<void(ReconnectResult)>&& resultCallback) {
                startReconnectChain(std::move(resultCallback));
            });
            reboot.setRebootStartedCallback([this] {
                noteOtherReaders();
                setHidClosing(true);
            });
            reboot.setRebootFinishedCallback([this] {
                setHidClosing(false);
                RebootTurns::instance().release(this);
            });
            reboot.setTurnFunction([this](std::function<void()>&& start) {
                // A closing session starts no reboot; one that slips past this
                // test is withdrawn at the end of the shut-down.
                if (closingSource.stop_requested()) return;
                RebootTurns::instance().request(this, std::move(start));
            });
        });
    protocol.setRequestQueuedHandler([this] { wake(); });
    protocol.setReportSentHandler([this] { wake(); });
}

void HidSerialDevicePrivate::wake() {
    {
        std::lock_guard lock(wakeMutex);
        wakePending = true;
    }
    wakeup.notify_one();
}

void HidSerialDevicePrivate::startProtocolThread() {
    running = true;
    protocolThread = std::jthread([this] { protocolLoop(); });
}

void HidSerialDevicePrivate::stopProtocolThread() {
    running = false;
    wake();
    if (protocolThread.joinable()) protocolThread.join();
}

void HidSerialDevicePrivate::protocolLoop() {
    while (running) {
        {
            std::lock_guard lock(wakeMutex);
            wakePending = false;
        }
        auto wait = std::chrono::milliseconds(5000);
        try {
            const bool transportLost = !hidRunning();
            protocol.process();
            // Nothing may wait forever for a transport that is gone: what is
            // still queued for it can never be written, so it fails. A reboot
            // is no exception: a reboot request resent after the reader reset
            // without acknowledging it would otherwise wait for good.
            if (!protocol.outgoingQueueEmpty() && !hidRunning()) {
                // Only once a whole step has run since the transport ended: by
                // then everything its HID thread read (an acknowledgement of
                // the reboot among it) has been handled, and is not aborted.
                if (transportLost) protocol.abortCommunication(false);
                continue;
            }
            if (auto next = protocol.nextTimeout()) wait = std::min(wait, *next);
        } catch (const std::exception& e) {
            rpt::log(HidLogLevel::Error, "The protocol thread failed: {}", e.what());
        } catch (...) {
            rpt::log(HidLogLevel::Error, "The protocol thread failed.");
        }
        if (wait.count() <= 0) continue;
        std::unique_lock lock(wakeMutex);
        wakeup.wait_for(lock, wait, [this] { return wakePending; });
    }
}

void HidSerialDevicePrivate::onError(int code, const std::string& message) {
    lastErrorCode = code;
    {
        std::lock_guard lock(errorMutex);
        lastErrorMessage = message;
    }
    if (code == 0) return;
    // Log text kept verbatim, spelling included (see protocol/log.h).
    rpt::log(HidLogLevel::Error, "An error occured in the device communication. code: {} message: {}", code, message);
    if (code == rpt::error::RequestGivenUp) {
        // The drop is final (nothing reconnects), so it ends the connection as
        // an unplug does: what is queued or pending fails, and the engine keeps
        // what the reader listed. A clear-state would empty that list, and the
        // features, which check support first, would then answer
        // UNSUPPORTED_OPERATION where a dropped connection answers DEVICE_CLOSED.
        // The engine tells the given-up request's caller only after this hook
        // returns, so the line is down before that caller can call again.
        markLineDropped();
        apiWorker.post([this] {
            dropHidWorker();
            protocol.abortCommunication(false);
        });
    }
}

bool HidSerialDevicePrivate::hidRunning() const {
    std::lock_guard lock(hidMutex);
    return !lineDropped && hidWorker && hidWorker->isRunning();
}

void HidSerialDevicePrivate::markLineDropped() {
    std::lock_guard lock(hidMutex);
    lineDropped = true;
}

void HidSerialDevicePrivate::setHidClosing(bool closing) {
    std::lock_guard lock(hidMutex);
    if (hidWorker) hidWorker->setClosing(closing);
}

void HidSerialDevicePrivate::replaceHidWorker(std::unique_ptr<HidWorker> worker) {
    std::unique_ptr<HidWorker> old;
    {
        std::lock_guard lock(hidMutex);
        old = std::move(hidWorker);
        // A reconnect that was already searching when the line was dropped
        // must not bring it back: its new line is closed at once (below).
        if (!lineDropped) hidWorker = std::move(worker);
    }
    // Destroyed here, outside the slot's lock: a worker's destructor joins its HID thread.
}

void HidSerialDevicePrivate::copyIdentityFromWorker() {
    std::scoped_lock lock(hidMutex, identityMutex);
    if (!hidWorker) return;
    vid = hidWorker->vid();
    pid = hidWorker->pid();
    serial = hidWorker->serial();
}

HidSerialDevice::HidSerialDevice(const Device& device, OpenMode mode, ApiStructRegistry* registry,
                                 SearchLimits searchLimits, std::stop_token cancel)
    : d(std::make_unique<HidSerialDevicePrivate>(this, registry, searchLimits)) {
    d->openMode = mode;
    d->requestedMode = mode;
    d->installHooks();
    // Runs on the thread that calls the opening off: it ends the search, and a
    // reconnect's pause and search, as closing does.
    const std::stop_callback callOff(cancel, [this] { d->closingSource.request_stop(); });
    d->replaceHidWorker(std::make_unique<HidWorker>(
        d->protocol, std::vector<HidCandidate>{{device.vid, device.pid, device.serial}}, false,
        d->closingSource.get_token(), d->searchLimits));
    d->copyIdentityFromWorker();
    d->startProtocolThread();

    auto outcome = std::make_shared<InitialisationOutcome>();
    d->initialize([outcome](int code) { outcome->deliver(code); });
    const std::optional<int> delivered = outcome->wait(cancel);
    if (cancel.stop_requested()) {
        // Whatever the initialisation reached, the session is closed before
        // the opening gives up, so that none of its threads outlives it.
        close();
        throw DeviceDisconnected();
    }
    const int code = *delivered;  // delivered: the wait ends otherwise only on a stop request
    if (code == rpt::error::ApiTooNew) throw DeviceApiToNew();
    if (code != 0) throw DeviceDisconnected();
    d->copyIdentityFromWorker();
    d->openMode = OpenMode::Opened;
    d->registerTypeSpecificReports();
}

HidSerialDevice::~HidSerialDevice() { close(); }

void HidSerialDevice::close() {
    if (d->hidRunning()) {
        // Tell the reader that nobody polls it any more before the line goes.
        d->apiWorker.setPolling(false);
        std::this_thread::sleep_for(50ms);
    }
    d->shutDown();
}

rpt::ProtocolHandler& HidSerialDevice::protocolHandler() { return d->protocol; }
ApiWorker& HidSerialDevice::apiWorker() { return d->apiWorker; }
features::HidDeviceValues& HidSerialDevice::deviceValues() { return *d->deviceValues; }
features::HidMeasurements& HidSerialDevice::measurements() { return *d->measurements; }
features::HidUpdate& HidSerialDevice::update() { return *d->update; }
bool HidSerialDevice::isOpen() const { return d->hidRunning(); }
bool HidSerialDevice::capabilitiesKnown() const {
    auto* capabilities = d->protocol.requestHandler().getReport<rpt::request::SupportedReports>();
    return capabilities != nullptr && !capabilities->reportIds().empty();
}
int HidSerialDevice::lastErrorCode() const { return d->lastErrorCode.load(); }
std::string HidSerialDevice::lastErrorMessage() const {
    std::lock_guard lock(d->errorMutex);
    return d->lastErrorMessage;
}
OpenMode HidSerialDevice::openMode() const { return d->openMode.load(); }
OpenMode HidSerialDevice::requestedMode() const { return d->requestedMode; }

HidSerialDevice::Device HidSerialDevice::device() const {
    std::lock_guard lock(d->identityMutex);
    return Device{d->type.load(), d->serial, d->vid, d->pid};
}

bool HidSerialDevice::isInBootloader() const {
    auto* flash = d->protocol.requestHandler().getReport<rpt::request::BootloaderFlash>();
    return flash != nullptr && flash->isSupported();
}

int HidSerialDevice::availableDevicesCount() {
    std::vector<VidPid> pairs;
    for (const auto& row : supportedDevices) pairs.emplace_back(row.vid, row.pid);
    return static_cast<int>(HidWorker::availableDevicesCount(pairs));
}

std::vector<HidSerialDevice::Device> HidSerialDevice::availableDevices() {
    std::vector<Device> devices;
    for (const auto& row : supportedDevices) {
        for (auto& [vid, pid, serial] : HidWorker::availableDevices({{row.vid, row.pid}})) {
            devices.push_back(Device{row.type, std::move(serial), vid, pid});
        }
    }
    return devices;
}

}  // namespace kelvad::device::library::detail::device
