/*
 * The simulated bus: each write a host sends goes through receiveWrite, which logs it, lets the
 * reader's firmware compute an Answer, and queues the acknowledgement and data reports on the
 * handle, either at once or as timed events. A detached scheduler thread runs those events in time
 * order with the mutex held. Each event re-checks the reader's busSession, so an answer or restart
 * queued before a reboot never reaches the reader's next appearance. read() waits on `changed`
 * until input arrives, then hands out queued reports, and restarts a reader with a pending reboot
 * once its queue is drained.
 */
#include "simulator/simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace kelvad_sim {

void parseDeviceList(Simulator& sim, const char* list);  // device_list.cpp

namespace {
// How long a reader that restarts without acknowledging its reboot request
// stays on the bus after the request arrived.
constexpr int kUnacknowledgedRebootMs = 20;
}  // namespace

// The id depends on the mode as well as the model, so one reader can list different product ids
// before and after a reboot.
uint16_t Device::productId() const { return kelvad_sim::productId(fw->model, fw->mode); }

// Precedence: a moved serial (set once a twin appeared) wins in both modes, then the application
// name, then the bootloader serial, or nothing when the bootloader lists none.
std::optional<std::string> Device::serial() const {
    if (movedSerial) return movedSerial;
    if (fw->mode == Mode::Application) return name;
    if (!bootHasSerial) return std::nullopt;
    return bootSerial;
}

// busSession is part of the path, so every reappearance gets a new one; uid 3 in session 5 gives
// "kelvad-sim/3/5".
std::string Device::path() const {
    return "kelvad-sim/" + std::to_string(uid) + "/" + std::to_string(busSession);
}

// Interface 0 keeps the bare path; interface 1 of that reader is "kelvad-sim/3/5/1".
std::string Device::path(int interfaceNumber) const {
    return interfaceNumber == 0 ? path() : path() + "/" + std::to_string(interfaceNumber);
}

// Each byte becomes one wide character of the same value, so a multi-byte UTF-8 sequence turns
// into several characters.
std::wstring widen(const std::string& s) {
    std::wstring w;
    for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
    return w;
}

// The full size is returned even when fewer bytes fit: 10 bytes into capacity 4 copies 4 and
// answers 10, and a null buffer just asks for the size.
int copyOut(const std::vector<uint8_t>& bytes, void* buffer, size_t capacity) {
    // An empty vector may have no storage at all, and memcpy takes no null source.
    if (buffer != nullptr && !bytes.empty()) std::memcpy(buffer, bytes.data(), std::min(capacity, bytes.size()));
    return static_cast<int>(bytes.size());
}

Simulator& Simulator::instance() {
    // Never destroyed: the library under test may still close devices from
    // its own exit handlers after this library's statics would be gone.
    static Simulator* sim = [] {
        auto* s = new Simulator;
        // Runs once, inside the static initialiser, so a concurrent first caller waits until the
        // readers from the environment are attached.
        s->loadFromEnvironment();
        return s;
    }();
    return *sim;
}

Simulator::Simulator() {
    // The thread runs schedulerLoop forever and is detached, since the Simulator it uses is never
    // destroyed.
    scheduler_ = std::thread([this] { schedulerLoop(); });
    scheduler_.detach();
}

void Simulator::loadFromEnvironment() {
    const char* list = std::getenv("KELVAD_SIM_DEVICES");
    // Without the variable the bus starts empty.
    if (!list) return;
    // parseDeviceList runs with the lock held, like every other member, because the scheduler
    // thread is already running.
    std::lock_guard lk(mutex);
    parseDeviceList(*this, list);
}

void Simulator::schedulerLoop() {
    // The lock is held throughout and released only while waiting, so every event function runs
    // with the mutex held and may call members directly.
    std::unique_lock lk(mutex);
    for (;;) {
        if (events_.empty()) {
            // No predicate: a spurious or unrelated wake just loops back and checks again.
            schedulerWake_.wait(lk);
            continue;
        }
        const auto at = events_.begin()->first;
        if (Clock::now() < at) {
            // scheduleAt notifies, so a newly scheduled earlier event ends this wait early.
            schedulerWake_.wait_until(lk, at);
            continue;
        }
        // The function is moved out and its entry erased before the call, so the event may
        // schedule or cancel events without invalidating an iterator.
        auto fn = std::move(events_.begin()->second.fn);
        events_.erase(events_.begin());
        fn();
    }
}

void Simulator::scheduleAt(Clock::time_point at, uint64_t deviceUid, int answerTo, std::function<void()> fn) {
    // Events with equal times stay in insertion order in the multimap. Device uid 0 marks events
    // tied to no reader, as uids start at 1.
    events_.emplace(at, Event{deviceUid, answerTo, std::move(fn)});
    schedulerWake_.notify_one();
}

void Simulator::cancelAnswers(uint64_t deviceUid, uint16_t reportId) {
    for (auto it = events_.begin(); it != events_.end();) {
        // answerTo is -1 for bus events, which no uint16_t report id equals, so restarts and
        // attaches are never cancelled here.
        if (it->second.deviceUid == deviceUid && it->second.answerTo == reportId)
            it = events_.erase(it);
        else
            ++it;
    }
}

Device* Simulator::find(const char* name) {
    // A null name matches the first reader.
    for (auto& d : devices_)
        if (!name || d->name == name) return d.get();
    return nullptr;
}

int Simulator::forEach(const char* name, const std::function<void(Device&)>& fn) {
    int n = 0;
    for (auto& d : devices_) {
        if (name && d->name != name) continue;
        fn(*d);
        ++n;
    }
    // 0 when at least one reader matched, -1 when none did, also for a null name on an empty bus.
    return n > 0 ? 0 : -1;
}

int Simulator::forEachLocked(const char* name, const std::function<void(Device&)>& fn) {
    std::lock_guard lk(mutex);
    return forEach(name, fn);
}

Device& Simulator::attach(Model model, const std::string& name, Mode mode) {
    // Names stay unique: an existing reader of that name leaves the bus and is destroyed first.
    if (Device* old = find(name.c_str())) detach(*old);
    auto d = std::make_unique<Device>();
    // Uids and sessions are never reused; only the index restarts at each reset.
    d->uid = nextUid_++;
    d->index = nextIndex_++;
    d->name = name;
    d->fw = std::make_unique<Firmware>(model, mode, name);
    d->bootSerial = defaultBootSerial(model, name, d->bootHasSerial);
    d->onBus = true;
    d->busSession = nextSession_++;
    d->fw->powerOn(Clock::now());
    devices_.push_back(std::move(d));
    changed.notify_all();
    return *devices_.back();
}

void Simulator::attachAfter(Model model, const std::string& name, Mode mode, int delayMs) {
    // Tagged with uid 0, so no reader leaving the bus cancels it; only reset drops it.
    scheduleAt(Clock::now() + std::chrono::milliseconds(delayMs), 0, -1,
               [this, model, name, mode] { attach(model, name, mode); });
}

// Handles keep their lastError but lose the reader and any unread input. Every event of this
// reader is dropped, pending answers and a scheduled restart included.
void Simulator::leaveBus(Device& d, const wchar_t* why) {
    d.onBus = false;
    d.rebootPending = false;
    for (auto& h : handles_) {
        if (h->device != &d) continue;
        h->device = nullptr;
        h->input.clear();
        h->lastError = why;
    }
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->second.deviceUid == d.uid)
            it = events_.erase(it);
        else
            ++it;
    }
    changed.notify_all();
}

void Simulator::detach(Device& d) {
    // Leaving the bus first clears every handle pointer and event that refers to the reader before
    // its storage is freed.
    leaveBus(d, L"The device has been disconnected");
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->get() == &d) {
            devices_.erase(it);
            break;
        }
    }
}

// The reader restarts: it drops off the bus at once and appears again in the
// other mode (in its bootloader again when its application never starts), as
// a new USB device, after its reboot delay.
void Simulator::reboot(Device& d) {
    // A reader already off the bus ignores a second restart trigger.
    if (!d.onBus) return;
    leaveBus(d, L"The device has been disconnected (reboot)");
    ++d.rebootCount;
    // Counted as a reboot, but no reappearance is scheduled.
    if (d.staysAway) return;
    const uint64_t uid = d.uid;
    // Scheduled after leaveBus, so this event survives the purge above. The reader is looked up by
    // uid rather than by pointer.
    scheduleAt(Clock::now() + std::chrono::milliseconds(d.rebootDelayMs), uid, -1, [this, uid] {
        std::optional<std::tuple<Model, std::string, Mode>> twin;
        for (auto& dev : devices_) {
            if (dev->uid != uid) continue;
            Firmware& fw = *dev->fw;
            // Application goes to bootloader; bootloader goes to application unless the
            // application never starts, in which case it stays in bootloader.
            const bool intoBootloader = fw.mode == Mode::Application || fw.flash.applicationNeverStarts;
            fw.mode = intoBootloader ? Mode::Bootloader : Mode::Application;
            fw.powerOn(Clock::now());
            dev->onBus = true;
            dev->busSession = nextSession_++;
            if (!dev->twinAtReboot.empty()) {
                // Neither reader answers to a serial the host knows, so it
                // cannot tell which of the two is the one it rebooted.
                twin.emplace(fw.model, dev->twinAtReboot, fw.mode);
                // For a reader named "TV0001" the moved serial is "TV0001-moved".
                dev->movedSerial = dev->name + "-moved";
                dev->twinAtReboot.clear();
            }
            changed.notify_all();
        }
        if (twin) {
            // Attached after the loop, since attach appends to devices_ and may detach a reader of
            // that name, which would break the iteration.
            Device& second = attach(std::get<0>(*twin), std::get<1>(*twin), std::get<2>(*twin));
            second.bootHasSerial = true;
            second.bootSerial = second.name;
        }
    });
}

hid_device* Simulator::open(Device& d) {
    auto h = std::make_unique<hid_device>();
    // Handles are never removed from handles_, so ids stay unique and ascending within the
    // process.
    h->id = handles_.size() + 1;
    h->device = &d;
    hid_device* raw = h.get();
    handles_.push_back(std::move(h));
    known_.insert(raw);
    ++openHandles;
    changed.notify_all();
    return raw;
}

void Simulator::close(hid_device* h) {
    // The handle stays in handles_ and known_, so a later call on it is reported as a call on a
    // closed handle.
    h->closed = true;
    h->device = nullptr;
    h->input.clear();
    // counted keeps a second close, or a close after reset, from lowering openHandles again.
    if (h->counted) --openHandles;
    h->counted = false;
    ++closeCalls;
    changed.notify_all();
}

void Simulator::log(int direction, int device, const Report& r) {
    kelvad_sim_traffic_t e{};
    e.direction = direction;
    e.device = device;
    // Times count from the last reset.
    e.time_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - resetTime_).count());
    std::memcpy(e.data, r.data(), r.size());
    traffic.add(e);
}

void Simulator::deliver(hid_device* h, const Report& r) {
    Device* d = h->device;
    // Reports for a closed handle or a reader that left are dropped.
    if (!d || h->closed) return;
    Pending p;
    p.report = r;
    // How the report is split across reads comes from the firmware's behaviour for that report id.
    if (auto it = d->fw->behaviours.find(reportId(r)); it != d->fw->behaviours.end()) p.split = it->second.split;
    h->input.push_back(p);
    log(KELVAD_SIM_FROM_DEVICE, d->index, r);
    changed.notify_all();
}

void Simulator::send(hid_device* h, Device& d, const Report& r, int delayMs) {
    if (delayMs <= 0) {
        deliver(h, r);
        return;
    }
    const uint64_t session = d.busSession;
    // Only an 0x0020 report is tagged with the id in its bytes 2-3, so cancelAnswers can drop it;
    // other delayed acknowledgements are bus-tagged and cannot be cancelled.
    scheduleAt(Clock::now() + std::chrono::milliseconds(delayMs), d.uid, reportId(r) == 0x0020 ? get16(r, 2) : -1,
               [this, h, session, r] {
                   // Dropped if the handle lost its reader or the reader has reappeared on the bus
                   // since.
                   if (h->device && h->device->busSession == session) deliver(h, r);
               });
}

void Simulator::receiveWrite(hid_device* h, const Report& r) {
    // Expects a handle whose reader is on the bus.
    Device& d = *h->device;
    log(KELVAD_SIM_TO_DEVICE, d.index, r);
    // Logged and counted even when the reader then ignores the request.
    ++received[reportId(r)];
    changed.notify_all();
    // A reader that is about to restart takes no more requests.
    if (d.rebootPending) return;
    Answer a = receive(*d.fw, r, Clock::now());
    if (a.cancelled) cancelAnswers(d.uid, *a.cancelled);
    if (a.reboot && d.rebootUnacknowledged) {
        // Resets straight away: nothing of this exchange, the acknowledgement
        // included, ever reaches the host.
        d.rebootPending = true;
        const uint64_t session = d.busSession;
        Device* dev = &d;
        scheduleAt(Clock::now() + std::chrono::milliseconds(kUnacknowledgedRebootMs), d.uid, -1,
                   [this, dev, session] {
                       if (dev->busSession == session && dev->rebootPending) reboot(*dev);
                   });
        return;
    }
    if (a.ack) send(h, d, *a.ack, a.ackDelayMs);
    const uint16_t id = reportId(r);
    for (const Report& out : a.data) {
        // Data reports come after the acknowledgement: ack delay 10 and answer delay 40 put them
        // at 50 ms.
        const int delay = a.ackDelayMs + a.answerDelayMs;
        if (delay <= 0) {
            deliver(h, out);
            continue;
        }
        const uint64_t session = d.busSession;
        // Tagged with the request's id, so a later request whose answer cancels that id removes
        // them.
        scheduleAt(Clock::now() + std::chrono::milliseconds(delay), d.uid, id, [this, h, session, out] {
            if (h->device && h->device->busSession == session) deliver(h, out);
        });
    }
    if (a.reboot) {
        // Set only after the acknowledgement and data are queued; read() restarts the reader once
        // the host has drained them.
        d.rebootPending = true;
        // Restarts once the host has read the acknowledgement, at the latest
        // after half a second.
        const uint64_t session = d.busSession;
        Device* dev = &d;
        const uint64_t uid = d.uid;
        scheduleAt(Clock::now() + std::chrono::milliseconds(a.ackDelayMs + 500), uid, -1, [this, dev, session] {
            // The session and flag checks skip the restart when the reader has already restarted,
            // or restarted and come back, in the meantime.
            if (dev->busSession == session && dev->rebootPending) reboot(*dev);
        });
    }
}

int Simulator::read(hid_device* h, unsigned char* data, size_t length, int timeoutMs,
                    std::unique_lock<std::mutex>& lk) {
    // lk must be the caller's lock on mutex. A negative timeout waits without limit, zero only
    // polls, and a positive one waits up to that many milliseconds.
    auto ready = [h] { return !h->device || h->closed || h->device->failReads || !h->input.empty(); };
    if (timeoutMs < 0)
        changed.wait(lk, ready);
    else if (timeoutMs > 0)
        changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    if (h->closed) return -1;
    if (!h->device) return -1;
    if (h->device->failReads) {
        h->lastError = L"The device has been disconnected (read failure)";
        return -1;
    }
    if (h->input.empty()) return 0;
    Pending& p = h->input.front();
    // The first read that finds this report answers 0; the next one returns it.
    if (p.split == KELVAD_SIM_SPLIT_SECOND_READ && !p.deferred) {
        p.deferred = true;
        return 0;
    }
    // Halves hands out 32 bytes per read, so a 64-byte buffer takes two reads per report.
    const size_t chunk = p.split == KELVAD_SIM_SPLIT_HALVES ? 32 : 64;
    const size_t n = std::min({length, chunk, p.report.size() - p.delivered});
    std::memcpy(data, p.report.data() + p.delivered, n);
    p.delivered += n;
    // Other reports leave the queue after one read even when length is shorter; with length 10,
    // the other 54 bytes are gone.
    if (p.split != KELVAD_SIM_SPLIT_HALVES || p.delivered >= p.report.size()) {
        h->input.pop_front();
        Device* d = h->device;
        // The host has read the last queued answer, so a pending restart happens now rather than
        // at its fallback timer.
        if (d->rebootPending && h->input.empty()) reboot(*d);
    }
    return static_cast<int>(n);
}

void Simulator::inject(Device& d, const Report& r) {
    // An unrequested report goes to every handle still on that reader; deliver skips closed ones.
    for (auto& h : handles_)
        if (h->device == &d) deliver(h.get(), r);
}

void Simulator::violation(const std::string& message) {
    ++violations;
    lastViolation = message;
    std::fprintf(stderr, "kelvad_sim: hidapi misuse: %s\n", message.c_str());
}

void Simulator::reset() {
    events_.clear();
    // Handles survive a reset so later calls on them are still recognised; counted is cleared so
    // closing them afterwards leaves openHandles at zero.
    for (auto& h : handles_) {
        h->device = nullptr;
        h->input.clear();
        h->counted = false;
        if (!h->closed) h->lastError = L"The simulator was reset";
    }
    devices_.clear();
    traffic.clear();
    received.clear();
    openHandles = 0;
    closeCalls = 0;
    enumerations.clear();
    violations = 0;
    lastViolation.clear();
    globalError.clear();
    // Uids and sessions keep counting across resets; only traffic times and indexes start again.
    resetTime_ = Clock::now();
    nextIndex_ = 0;
    changed.notify_all();
}

CallGuard::CallGuard(Simulator& sim, hid_device* h, const char* what) : h_(h) {
    {
        std::lock_guard lk(sim.mutex);
        // Both checks run under the lock; an invalid handle leaves h_ null, so the destructor does
        // nothing and ok() stays false.
        if (!h || !sim.known(h)) {
            sim.violation(std::string(what) + " on an unknown handle");
            h_ = nullptr;
            return;
        }
        if (h->closed) {
            sim.violation(std::string(what) + " on a closed handle");
            h_ = nullptr;
            return;
        }
    }
    // The busy count is atomic and taken outside the lock; a non-zero previous value means another
    // call is in progress on this handle. That is recorded, yet the call still proceeds.
    if (h->busy.fetch_add(1) != 0) {
        std::lock_guard lk(sim.mutex);
        sim.violation(std::string(what) + " while another thread is in a call on the same handle");
    }
    ok_ = true;
}

CallGuard::~CallGuard() {
    // Undoes the constructor's increment, which happens only for a known, open handle.
    if (h_) h_->busy.fetch_sub(1);
}

}  // namespace kelvad_sim
