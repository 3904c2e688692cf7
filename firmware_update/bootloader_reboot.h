#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// Restarts the reader (0x0100) and has the device session reconnect to it.
class BootloaderReboot : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "BootloaderReboot";
    static constexpr uint16_t ReportId = reportid::BootloaderReboot;

    enum class ReconnectResult : int {
        Success = 0,
        Ambiguous = 1,
        NotFound = 2,
        InitializationFailed = 3,
        RebootRequestFailed = 4,
    };
    using ReconnectFunction = std::function<void(std::function<void(ReconnectResult)>&&)>;
    // Runs its argument, which starts the reboot, once this reader may reboot
    // (at once, or later on another thread); dropping it unrun drops the
    // reboot's callback uncalled.
    using TurnFunction = std::function<void(std::function<void()>&&)>;

    explicit BootloaderReboot(ProtocolHandler& handler);

    // Returns at once; the reboot runs on the protocol thread, once the turn
    // function lets it, after every queued request was aborted. The callback
    // hears once: Ok when the device is back, the request's failure with
    // RebootRequestFailed, or ReconnectFailed with the reconnect's result
    // (NotFound when no reconnect function is set).
    void reboot(std::optional<ResponseCallback>&& callback = std::nullopt);

    void setRebootStartedCallback(std::function<void()> callback);
    void setRebootFinishedCallback(std::function<void()> callback);
    void setReconnectFunction(ReconnectFunction function);
    void setTurnFunction(TurnFunction function);
    void setRebootMode(bool on);

    // Never claims a report: the reboot has no reply of its own.
    HandleResult handle(const RawReport&) override { return {}; }

private:
    struct Hooks {
        std::function<void()> rebootStarted;
        std::function<void()> rebootFinished;
        ReconnectFunction reconnect;
        TurnFunction waitForTurn;
        bool rebootMode = false;
    };

    Hooks hooks() const;
    void run(std::shared_ptr<std::optional<ResponseCallback>> callback);
    void reconnect(const Hooks& hooks, uint32_t requestId, std::shared_ptr<std::optional<ResponseCallback>> callback);

    mutable std::mutex mutex_;  // the hooks are set from the session's threads
    Hooks hooks_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
