/*
 * Reboots the reader in a fixed order: reboot waits for the turn function, then asks the protocol
 * handler to abort what is queued, and only in that abort's callback runs the reboot. run takes a
 * copy of the hooks under the mutex, announces the start, sends the reboot request and passes on
 * to reconnect, which hands the caller's callback to the reconnect function. Each step copies the
 * hooks before using them, so a setter called from another thread leaves a reboot already in
 * progress unchanged.
 */
#include "firmware_update/bootloader_reboot.h"

#include <memory>

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

BootloaderReboot::BootloaderReboot(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

void BootloaderReboot::setRebootStartedCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    hooks_.rebootStarted = std::move(callback);
}

void BootloaderReboot::setRebootFinishedCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    hooks_.rebootFinished = std::move(callback);
}

void BootloaderReboot::setReconnectFunction(ReconnectFunction function) {
    std::lock_guard lock(mutex_);
    hooks_.reconnect = std::move(function);
}

void BootloaderReboot::setTurnFunction(TurnFunction function) {
    std::lock_guard lock(mutex_);
    hooks_.waitForTurn = std::move(function);
}

void BootloaderReboot::setRebootMode(bool on) {
    std::lock_guard lock(mutex_);
    hooks_.rebootMode = on;
}

BootloaderReboot::Hooks BootloaderReboot::hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

void BootloaderReboot::reboot(std::optional<ResponseCallback>&& callback) {
    // The optional callback moves into a shared_ptr because std::function needs copyable captures,
    // and both nested lambdas refer to this one object.
    auto shared = std::make_shared<std::optional<ResponseCallback>>(std::move(callback));
    std::function<void()> start = [this, shared] {
        protocolHandler().abortCommunication(false, std::function<void()>([this, shared] { run(shared); }));
    };
    const TurnFunction waitForTurn = hooks().waitForTurn;
    if (waitForTurn) {
        waitForTurn(std::move(start));
    } else {
        start();
    }
}

void BootloaderReboot::run(std::shared_ptr<std::optional<ResponseCallback>> callback) {
    const Hooks current = hooks();
    if (current.rebootStarted) current.rebootStarted();

    RawReport report;
    report.setReportId(ReportId);
    // In reboot mode no reply is awaited: the request is queued without a callback, process() is
    // called, and reconnect starts at once.
    if (current.rebootMode) {
        const uint32_t requestId = protocolHandler().sendRequest(report, {}, std::nullopt, 0);
        protocolHandler().process();
        reconnect(current, requestId, callback);
        return;
    }

    ResponseCallback sent = [this, callback](ReturnCode code, const std::any&, unsigned int requestId) {
        const Hooks now = hooks();
        // Only return codes whose value lies above DeviceError4 end the reboot here; Ok and the
        // device codes up to it go on to reconnect.
        if (static_cast<int>(code) > static_cast<int>(ReturnCode::DeviceError4)) {
            if (now.rebootFinished) now.rebootFinished();
            invokeCallback(*callback, code, ReconnectResult::RebootRequestFailed, requestId);
            return;
        }
        // A device error code in the acknowledgement does not stop the reboot.
        reconnect(now, requestId, callback);
    };
    protocolHandler().sendRequest(report, {}, std::move(sent), 0);
}

void BootloaderReboot::reconnect(const Hooks& hooks, uint32_t requestId,
                                 std::shared_ptr<std::optional<ResponseCallback>> callback) {
    if (!hooks.reconnect) {
        // Nobody can bring the device back, so the caller would wait forever.
        invokeCallback(*callback, ReturnCode::ReconnectFailed, ReconnectResult::NotFound, requestId);
        return;
    }
    // Only Success gives Ok; any other result rides along with ReconnectFailed, so a caller can
    // tell an ambiguous reconnect from a missing reader.
    hooks.reconnect([callback, requestId](ReconnectResult result) {
        if (result == ReconnectResult::Success) {
            invokeCallback(*callback, ReturnCode::Ok, {}, requestId);
        } else {
            invokeCallback(*callback, ReturnCode::ReconnectFailed, result, requestId);
        }
    });
}

}  // namespace kvd::devices::kelvad::hid::report::request
