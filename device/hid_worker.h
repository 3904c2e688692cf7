#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "device/hidapi_access.h"
#include "device/other_readers.h"

namespace kvd::devices::kelvad::hid::report {
class ProtocolHandler;
}

namespace kelvad::device::library::detail::device {

class HidApiWorkerPrivate;

// How long a search for the reader goes on. The defaults are what every
// session of the library uses; only tests shorten them.
struct SearchLimits {
    // From then on a reconnect takes a reader under a candidate's ids whatever
    // its serial, if it is the only such reader attached that could be the
    // rebooted one (another reader noted as the reboot began cannot), and no
    // noted reader is unaccounted for.
    std::chrono::milliseconds ambiguityCheckAfter{5000};
    // The search gives up.
    std::chrono::milliseconds giveUpAfter{20000};
    // A rebooted reader is searched for only after this pause, so that the
    // search does not find it still on the bus before it resets.
    std::chrono::milliseconds reconnectPause{1000};
};

// The transport of one open device: finds the reader, opens it, and runs the
// HID input/output thread that moves 64-byte reports between it and the engine.
class HidWorker {
public:
    // Blocks until the device is found and opened (the I/O thread then runs on),
    // or throws DeviceNotFound / DeviceAmbiguous. A stop request on `cancel` ends
    // the search early with DeviceNotFound, so closing a session never waits out
    // a reconnect search. The `others` (readers attached beside the rebooted
    // one when a reboot began) are neither taken nor counted; while one of
    // them is unaccounted for, only a reader showing a candidate's own
    // non-empty serial is taken.
    HidWorker(kvd::devices::kelvad::hid::report::ProtocolHandler& protocol,
              const std::vector<HidCandidate>& candidates, bool checkAmbiguity, std::stop_token cancel = {},
              SearchLimits limits = {}, OtherReaders others = {});
    ~HidWorker();
    HidWorker(const HidWorker&) = delete;
    HidWorker& operator=(const HidWorker&) = delete;

    bool isRunning() const;
    uint16_t vid() const;
    uint16_t pid() const;
    std::string serial() const;
    // The hidapi path the device was opened by.
    std::string path() const;
    // While set, an I/O error ends the loop without aborting the engine's requests.
    void setClosing(bool closing);

    static unsigned availableDevicesCount(const std::vector<VidPid>& pairs) { return countHid(pairs); }
    static std::vector<HidCandidate> availableDevices(const std::vector<VidPid>& pairs) {
        return enumerateHid(pairs);
    }

private:
    std::unique_ptr<HidApiWorkerPrivate> d;
};

}  // namespace kelvad::device::library::detail::device
