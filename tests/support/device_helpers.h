#pragma once

#include <any>
#include <chrono>
#include <future>
#include <memory>

#include "device/hid_serial_device.h"
#include "protocol/protocol_handler.h"
#include "protocol/report.h"

namespace kelvad_test {

namespace rpt = kvd::devices::kelvad::hid::report;
using kelvad::device::library::detail::device::HidSerialDevice;
using kelvad::device::library::detail::device::OpenMode;

struct Outcome {
    rpt::Report::ReturnCode code;
    std::any payload;
};

// A callback that fulfils a future once; later calls would be a second outcome
// for one request, which the test reports.
class OutcomeProbe {
public:
    OutcomeProbe() : promise_(std::make_shared<std::promise<Outcome>>()), future_(promise_->get_future()) {}
    rpt::ResponseCallback callback() {
        auto promise = promise_;
        auto calls = calls_;
        return [promise, calls](rpt::Report::ReturnCode code, const std::any& payload, unsigned int) {
            if (calls->fetch_add(1) == 0) promise->set_value(Outcome{code, payload});
        };
    }
    // Waits up to the deadline; an empty optional when no outcome arrived.
    std::optional<Outcome> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }
    int calls() const { return calls_->load(); }

private:
    std::shared_ptr<std::promise<Outcome>> promise_;
    std::future<Outcome> future_;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

inline HidSerialDevice::Device descriptor(int32_t type, const char* serial, uint16_t pid) {
    return HidSerialDevice::Device{type, serial, 0x16d0, pid};
}

// Search limits far below the library's own: long enough for the first
// attempts (200 ms apart, 200 ms before each open) to find a reader that is
// there, so that tests see the outcomes of a search without waiting out the
// real 5 s and 20 s. The pause before a reconnect search can be short too:
// the simulated reader leaves the bus as soon as its reboot was acknowledged.
inline constexpr kelvad::device::library::detail::device::SearchLimits kShortSearch{
    std::chrono::milliseconds(300), std::chrono::milliseconds(800), std::chrono::milliseconds(100)};

}  // namespace kelvad_test
