#include "device/hid_worker.h"

#include <algorithm>
#include <mutex>

#include "device/device_exceptions.h"
#include "device/hid_worker_p.h"
#include "device/interruptible_sleep.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"

// The HID transport: the search for the reader and the I/O thread's loop.
//
// The constructing thread blocks until the search ends, at most its give-up
// limit. Only the I/O thread calls hidapi on the open device; enumerating,
// opening and closing also take the process-wide hidapi lock. The worker has no
// lock of its own: running and closing are atomics, the identity is written
// before the promise is fulfilled. Handing a report to the engine or taking one
// from it calls the session's wake-up, which only raises a flag. The worker is
// never destroyed on the protocol thread: its destructor joins the I/O thread,
// and a protocol step never waits for another thread.
namespace kelvad::device::library::detail::device {

namespace rpt = kvd::devices::kelvad::hid::report;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int ReportSize = static_cast<int>(rpt::RawReport::Size);
// hidapi wants the HID report number, always 0 here, in front of every write.
constexpr std::size_t OutputSize = rpt::RawReport::Size + 1;

// How the I/O thread gives the processor away between two zero-timeout polls
// of the hot mode, chosen by measurement (bench/) against the simulated reader.
// A plain yield after every poll kept one core busy per reader for the whole
// window after each input, that is all the time for a reader read every 20 ms
// or faster. A fixed 100 us sleep after a poll that moved nothing still woke
// the thread some 7000 times a second at those paces. So the pause starts
// short, right after a report moved, when the rest of an answer follows within
// microseconds, and doubles while nothing moves, up to half a USB frame (1 ms
// per report), so a reply is still picked up well within the frame it would
// have taken on a real bus. After a poll that moved a report the next poll
// follows at once: the acknowledgement and the reply of a request arrive back
// to back, and a yield there cost more (each is a system call, and it handed
// the processor to the protocol thread halfway through an answer) than the
// whole hot mode's sleeps at a 2 ms pace.
class HotPollPacer {
public:
    void pauseAfter(bool movedReport) {
        if (movedReport) {
            pause_ = First;
            return;
        }
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, Longest);
    }

private:
    static constexpr std::chrono::microseconds First{50};
    static constexpr std::chrono::microseconds Longest{500};
    std::chrono::microseconds pause_ = First;
};

std::string narrow(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const wchar_t* p = text; *p != 0; ++p) out.push_back(static_cast<char>(static_cast<uint32_t>(*p) & 0xFF));
    return out;
}

}  // namespace

HidWorker::HidWorker(rpt::ProtocolHandler& protocol, const std::vector<HidCandidate>& candidates,
                     bool checkAmbiguity, std::stop_token cancel, SearchLimits limits, OtherReaders others)
    : d(std::make_unique<HidApiWorkerPrivate>(protocol, this, limits)) {
    std::promise<HidWorkerPrivate::ConnectResult> promise;
    auto future = promise.get_future();
    d->start(candidates, checkAmbiguity, std::move(others), std::move(cancel), std::move(promise));
    switch (future.get()) {
        case HidWorkerPrivate::ConnectResult::Found: return;
        case HidWorkerPrivate::ConnectResult::Ambiguous: throw DeviceAmbiguous();
        case HidWorkerPrivate::ConnectResult::NotFound: break;
    }
    throw DeviceNotFound();
}

HidWorker::~HidWorker() { d->running = false; }

bool HidWorker::isRunning() const { return d->running.load(); }
uint16_t HidWorker::vid() const { return d->vid; }
uint16_t HidWorker::pid() const { return d->pid; }
std::string HidWorker::serial() const { return d->serial; }
std::string HidWorker::path() const { return d->path; }
void HidWorker::setClosing(bool closing) { d->closing.store(closing); }

HidApiWorkerPrivate::~HidApiWorkerPrivate() {
    running = false;
    if (ioThread.joinable()) {
        ioThread.request_stop();
        ioThread.join();
    }
}

void HidApiWorkerPrivate::start(std::vector<HidCandidate> candidates, bool checkAmbiguity, OtherReaders others,
                                std::stop_token cancel, std::promise<ConnectResult> promise) {
    ioThread = std::jthread([this, candidates = std::move(candidates), checkAmbiguity, others = std::move(others),
                             cancel = std::move(cancel), promise = std::move(promise)](std::stop_token stop) mutable {
        body(stop, std::move(candidates), checkAmbiguity, std::move(others), std::move(cancel), std::move(promise));
    });
}

void HidApiWorkerPrivate::body(std::stop_token stop, std::vector<HidCandidate> candidates, bool checkAmbiguity,
                               OtherReaders others, std::stop_token cancel, std::promise<ConnectResult> promise) {
    bool published = false;
    try {
        const ConnectResult result = connect(candidates, checkAmbiguity, others, stop, cancel);
        if (result == ConnectResult::Found) running = true;
        promise.set_value(result);
        published = true;
        if (result == ConnectResult::Found) readWriteLoop(stop);
        close();
    } catch (const std::exception& e) {
        // Nothing may escape the I/O thread: a failure here is a lost connection.
        rpt::log(HidLogLevel::Error, "HidApiWorkerPrivate: {}", e.what());
        if (running.exchange(false) && !closing) protocol.abortCommunication(false);
        close();
    } catch (...) {
        if (running.exchange(false) && !closing) protocol.abortCommunication(false);
        close();
    }
    if (!published) {
        try {
            promise.set_value(ConnectResult::NotFound);
        } catch (...) {
        }
    }
}

HidApiWorkerPrivate::ConnectResult HidApiWorkerPrivate::connect(const std::vector<HidCandidate>& candidates,
                                                                bool checkAmbiguity, const OtherReaders& others,
                                                                std::stop_token stop, std::stop_token cancel) {
    rpt::log(HidLogLevel::Info, "Waiting for device...");
    for (const auto& [cvid, cpid, cserial] : candidates) {
        rpt::log(HidLogLevel::Info, "with vid: {} pid: {} serial: {}", cvid, cpid, cserial);
    }
    const std::vector<VidPid> pairs = distinctPairs(candidates);
    const auto start = Clock::now();
    const auto ambiguityTime = start + limits.ambiguityCheckAfter;
    const auto deadline = start + limits.giveUpAfter;
    bool ambiguityChecked = false;
    bool unaccountedLogged = false;
    for (;;) {
        if (!sleepUnlessStopped(200ms, stop, cancel)) return ConnectResult::NotFound;
        // Taking another reader would bind this session to it, and an update
        // would write into it: the readers noted as the reboot began are left
        // out, and while one of them is away and may be coming back, a reader
        // that does not show the rebooted one's own serial is never taken.
        std::vector<HidEntry> listed = listHid(pairs);
        const bool decidable = others.leaveOut(listed);
        if (!decidable && !unaccountedLogged) {
            unaccountedLogged = true;
            rpt::log(HidLogLevel::Warning,
                     "HidApiWorkerPrivate::connect: another reader left the bus; only a reader with the expected "
                     "serial number is taken.");
        }
        // The count is made once, as long as its passing lets the search take
        // any reader; while that is held back, two readers that could be the
        // rebooted one still end the search.
        if (checkAmbiguity && Clock::now() > ambiguityTime && (!ambiguityChecked || !decidable)) {
            if (listed.size() > 1) {
                rpt::log(HidLogLevel::Error, "HidApiWorkerPrivate::connect found too many devices.");
                return ConnectResult::Ambiguous;
            }
            ambiguityChecked = true;
        }
        const SerialMatch match =
            !decidable ? SerialMatch::ExactNonEmpty : (ambiguityChecked ? SerialMatch::Any : SerialMatch::Exact);
        Opened opened = openDevice(candidates, listed, match, stop, cancel);
        if (opened.handle != nullptr) {
            device = opened.handle;
            vid = opened.entry.vid;
            pid = opened.entry.pid;
            serial = std::move(opened.entry.serial);
            path = std::move(opened.entry.path);
            rpt::log(HidLogLevel::Info, "Found device vid: {} pid: {} serial: {}", vid, pid, serial);
            return ConnectResult::Found;
        }
        if (stop.stop_requested() || cancel.stop_requested()) return ConnectResult::NotFound;
        if (Clock::now() >= deadline) {
            rpt::log(HidLogLevel::Error, "HidApiWorkerPrivate::connect did not find expected device.");
            return ConnectResult::NotFound;
        }
    }
}

HidApiWorkerPrivate::Opened HidApiWorkerPrivate::openDevice(const std::vector<HidCandidate>& candidates,
                                                            const std::vector<HidEntry>& listed, SerialMatch match,
                                                            std::stop_token stop, std::stop_token cancel) {
    for (const auto& [cvid, cpid, cserial] : candidates) {
        if (match == SerialMatch::ExactNonEmpty && cserial.empty()) continue;
        const HidEntry* chosen = nullptr;
        for (const HidEntry& e : listed) {
            if (e.vid == cvid && e.pid == cpid && (match == SerialMatch::Any || e.serial == cserial)) {
                chosen = &e;
                break;
            }
        }
        // The entry is opened by its path, so a reader without a serial number
        // can never open another reader that has the same ids.
        if (chosen == nullptr || chosen->path.empty()) continue;
        if (!sleepUnlessStopped(200ms, stop, cancel)) return {};
        Opened opened{nullptr, *chosen};
        {
            auto lock = lockHidApi();
            opened.handle = hid_open_path(chosen->path.c_str());
        }
        if (opened.handle != nullptr) return opened;
    }
    return {};
}

bool HidApiWorkerPrivate::writeOne(unsigned char* buffer) {
    const rpt::RawReport report = protocol.popOutgoingReport();
    std::copy(report.bytes.begin(), report.bytes.end(), buffer + 1);
    if (hid_write(device, buffer, OutputSize) < 0) {
        ioError("Error while writing to USB device: {}");
        return false;
    }
    return true;
}

void HidApiWorkerPrivate::readWriteLoop(std::stop_token stop) {
    unsigned char out[OutputSize]{};
    auto lastInput = Clock::now();
    bool hot = false;
    int timeout = 1;
    HotPollPacer pacer;
    while (running && !stop.stop_requested()) {
        std::fill(std::begin(readBuffer), std::end(readBuffer), 0);
        const int n = hid_read_timeout(device, readBuffer, sizeof readBuffer, timeout);
        bool moved = n > 0;
        if (n < 0) {
            ioError("Error while reading from USB device: {}");
            return;
        }
        if (n > 0) {
            const int take = std::min(n, ReportSize);
            receiveBuffer.insert(receiveBuffer.end(), readBuffer, readBuffer + take);
            if (receiveBuffer.size() >= rpt::RawReport::Size) {
                rpt::RawReport report;
                std::copy_n(receiveBuffer.begin(), rpt::RawReport::Size, report.bytes.begin());
                receiveBuffer.erase(receiveBuffer.begin(), receiveBuffer.begin() + rpt::RawReport::Size);
                protocol.pushIncomingReport(report);
            }
            lastInput = Clock::now();
            hot = true;
        }
        if (!protocol.outgoingQueueEmpty()) {
            if (!writeOne(out)) return;
            moved = true;
        }
        if (!hot) {
            timeout = 1;
            continue;
        }
        // After input the reader usually has more to say: poll without waiting
        // for a while, pausing briefly between polls.
        pacer.pauseAfter(moved);
        if (Clock::now() < lastInput + 20ms) {
            timeout = 0;
        } else {
            hot = false;
            timeout = 1;
        }
    }
}

void HidApiWorkerPrivate::ioError(const char* what) {
    const std::string text = narrow(hid_error(device));
    rpt::log(HidLogLevel::Error, fmt::runtime(what), text);
    running = false;
    if (!closing) protocol.abortCommunication(false);
}

void HidApiWorkerPrivate::close() {
    if (device == nullptr) return;
    auto lock = lockHidApi();
    hid_close(device);
    device = nullptr;
}

}  // namespace kelvad::device::library::detail::device
