#include <optional>

#include "device/device_exceptions.h"
#include "device/hid_serial_device_p.h"
#include "device/interruptible_sleep.h"
#include "device/reboot_turns.h"
#include "device/supported_devices.h"
#include "kelvad/kelvad_device_library.h"
#include "protocol/log.h"

// The reconnect after a reboot, which the reboot report's hooks start.
//
// noteOtherReaders() runs on the protocol thread as the reboot begins and
// only lists the bus, under the hidapi lock, which nothing holds for longer
// than one enumeration or open. startReconnectChain() runs on the protocol
// thread and only posts. Dropping the old worker, the pause and the search run
// on the task thread, holding no lock, and block it (and every task and
// heartbeat behind them) for up to the pause plus the search's give-up limit.
// The result reaches the reboot report on the task thread when the search
// fails and on the protocol thread once the initialisation has answered.
namespace kelvad::device::library::detail::device {

namespace rpt = kvd::devices::kelvad::hid::report;
using namespace std::chrono_literals;

// Runs on the protocol thread: it only posts, since dropping the old worker
// joins the HID thread, which itself waits for the protocol lock.
void HidSerialDevicePrivate::startReconnectChain(std::function<void(ReconnectResult)>&& resultCallback) {
    // The reconnect has ended, whatever its result: another reader may reboot
    // before this one's caller goes on (and perhaps reboots it again).
    auto callback = std::make_shared<std::function<void(ReconnectResult)>>(
        [this, resultCallback = std::move(resultCallback)](ReconnectResult result) {
            RebootTurns::instance().release(this);
            resultCallback(result);
        });
    apiWorker.post([this, callback] {
        // In reboot mode the reboot request may still wait for the HID thread,
        // or on a send list behind a request flow control lets go first (a
        // queue-depth read): let it reach the reader before the line is dropped.
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (hidRunning() && (protocol.hasUnsentRequests() || !protocol.outgoingQueueEmpty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        dropHidWorker();
        protocol.clearState([this, callback] {
            apiWorker.post([this, callback] {
                sleepUnlessStopped(searchLimits.reconnectPause, closingSource.get_token());
                reconnect(std::move(*callback));
            });
        });
    });
}

std::vector<HidCandidate> HidSerialDevicePrivate::reconnectCandidates() const {
    std::vector<HidCandidate> candidates;
    {
        std::lock_guard lock(identityMutex);
        candidates.emplace_back(vid, pid, serial);
    }
    if (type.load() == Tarvo) {
        for (const auto& row : supportedDevices) {
            if (row.type == PeltoOrTarvo || row.type == Tarvo) candidates.emplace_back(row.vid, row.pid, "");
        }
    }
    return candidates;
}

// Runs on the protocol thread before the reboot request goes out, so the
// rebooted reader is still listed, under the path of the session's line.
// Another reader listed under the same ids then is not the rebooted one, and
// neither is it when it comes back under the serial it had: without this, a
// Tarvo's candidates without a serial would take another Tarvo's bootloader,
// and the search after 5 s would take any reader under the ids.
void HidSerialDevicePrivate::noteOtherReaders() {
    std::optional<HidEntry> own;
    {
        std::lock_guard lock(hidMutex);
        if (hidWorker) own = HidEntry{hidWorker->vid(), hidWorker->pid(), hidWorker->serial(), hidWorker->path()};
    }
    std::vector<HidEntry> others;
    // Without a line nothing tells the rebooted reader from the others.
    if (own) {
        for (auto& entry : listHid(distinctPairs(reconnectCandidates()))) {
            if (entry.path == own->path) continue;
            // Further interfaces of the rebooted reader itself, which leave and
            // come back with it. Without a serial they cannot be told from
            // another reader's, and stay noted.
            if (!own->serial.empty() && entry.serial == own->serial) continue;
            others.push_back(std::move(entry));
        }
    }
    std::lock_guard lock(identityMutex);
    otherReaders = OtherReaders(std::move(others));
}

void HidSerialDevicePrivate::reconnect(std::function<void(ReconnectResult)>&& resultCallback) {
    const std::vector<HidCandidate> candidates = reconnectCandidates();
    OtherReaders others;
    {
        std::lock_guard lock(identityMutex);
        others = otherReaders;
    }
    try {
        replaceHidWorker(
            std::make_unique<HidWorker>(protocol, candidates, true, closingSource.get_token(), searchLimits, others));
    } catch (const DeviceAmbiguous&) {
        rpt::log(HidLogLevel::Error,
                 "Reopening the device failed because there are too many devices to determine the right one.");
        resultCallback(ReconnectResult::Ambiguous);
        return;
    } catch (const std::exception&) {
        rpt::log(HidLogLevel::Error, "Reopening the device failed because the device could not be found.");
        resultCallback(ReconnectResult::NotFound);
        return;
    }
    auto callback = std::make_shared<std::function<void(ReconnectResult)>>(std::move(resultCallback));
    initialize([this, callback](int result) {
        if (result == 0) {
            (*callback)(ReconnectResult::Success);
            return;
        }
        // Down before the reboot's caller hears of the failure, as for a
        // given-up request: no call after that answer finds the line open.
        markLineDropped();
        (*callback)(ReconnectResult::InitializationFailed);
        apiWorker.post([this] { dropHidWorker(); });
    });
}

}  // namespace kelvad::device::library::detail::device
