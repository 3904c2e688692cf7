// The simulated USB bus: readers with their firmware models, open handles,
// timed events (late answers, reboots, late attaches) on one scheduler
// thread, the traffic log and the counters tests look at.
//
// One mutex guards all of it. The hidapi and control entry points take it;
// every member function here expects it held.
#pragma once

#include <hidapi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "simulator/firmware.h"
#include "simulator/kelvad_sim.h"
#include "simulator/traffic_log.h"

namespace kelvad_sim {

// An input report waiting to be read by the host.
struct Pending {
    Report report{};
    int split = KELVAD_SIM_SPLIT_NONE;
    size_t delivered = 0;
    bool deferred = false;
};

struct Device {
    uint64_t uid = 0;
    int index = 0;     // attach order since the last reset, in the traffic log
    std::string name;  // the application serial; how tests address the reader
    std::unique_ptr<Firmware> fw;
    std::string bootSerial;
    bool bootHasSerial = true;
    bool onBus = false;
    uint64_t busSession = 0;  // changes whenever the reader (re)appears on the bus
    bool rebootPending = false;
    int rebootDelayMs = 300;
    bool rebootUnacknowledged = false;  // restarts without acknowledging the reboot request
    int rebootCount = 0;
    bool failReads = false;
    bool failWrites = false;
    int failOpens = 0;
    int hidEntries = 1;  // HID interfaces the reader lists, one enumeration entry each
    bool rawSerialSet = false;
    std::optional<std::wstring> rawSerial;  // application serial exactly as hidapi reports it
    std::string twinAtReboot;  // attached beside the reader when it next comes back from a reboot
    std::optional<std::string> movedSerial;  // reported in either mode once the twin came
    bool staysAway = false;    // leaves the bus at its next reboot and never comes back

    uint16_t vendorId() const { return 0x16d0; }
    uint16_t productId() const;
    std::optional<std::string> serial() const;
    std::string path() const;
    std::string path(int interfaceNumber) const;
};

}  // namespace kelvad_sim

// The handle hidapi hands out. Never freed while the process runs, so a call
// on a closed handle can be recognised instead of touching freed memory.
struct hid_device_ {
    uint64_t id = 0;
    kelvad_sim::Device* device = nullptr;  // null once the reader left the bus
    bool closed = false;
    bool counted = true;  // still in the open-handle count (a reset drops it)
    bool nonblocking = false;
    std::deque<kelvad_sim::Pending> input;
    std::wstring lastError;
    std::atomic<int> busy{0};
};

namespace kelvad_sim {

class Simulator {
public:
    static Simulator& instance();

    std::mutex mutex;
    std::condition_variable changed;  // input queued, bus or counter changes

    // Readers.
    Device* find(const char* name);
    // Calls fn for the named reader, or for every reader when name is null.
    int forEach(const char* name, const std::function<void(Device&)>& fn);
    // forEach under the simulator's lock: what every control function runs.
    int forEachLocked(const char* name, const std::function<void(Device&)>& fn);
    Device& attach(Model model, const std::string& name, Mode mode);
    void attachAfter(Model model, const std::string& name, Mode mode, int delayMs);
    void detach(Device& d);
    const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }

    // Handles.
    hid_device* open(Device& d);
    bool known(hid_device* h) const { return known_.count(h) != 0; }
    void close(hid_device* h);
    void receiveWrite(hid_device* h, const Report& r);
    int read(hid_device* h, unsigned char* data, size_t length, int timeoutMs, std::unique_lock<std::mutex>& lk);
    void inject(Device& d, const Report& r);

    // Observation.
    void violation(const std::string& message);
    void log(int direction, int device, const Report& r);
    TrafficLog traffic;
    std::map<uint16_t, int> received;
    int openHandles = 0;
    int closeCalls = 0;
    std::unordered_set<const hid_device_info*> enumerations;
    int violations = 0;
    std::string lastViolation;
    std::wstring globalError;

    void reset();

private:
    Simulator();
    void loadFromEnvironment();
    void schedulerLoop();
    void scheduleAt(Clock::time_point at, uint64_t deviceUid, int answerTo, std::function<void()> fn);
    void cancelAnswers(uint64_t deviceUid, uint16_t reportId);
    void send(hid_device* h, Device& d, const Report& r, int delayMs);
    void deliver(hid_device* h, const Report& r);
    void leaveBus(Device& d, const wchar_t* why);
    void reboot(Device& d);

    struct Event {
        uint64_t deviceUid;
        int answerTo;  // report id whose answer this is, -1 for bus events
        std::function<void()> fn;
    };
    std::multimap<Clock::time_point, Event> events_;
    std::condition_variable schedulerWake_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<hid_device>> handles_;
    std::unordered_set<hid_device*> known_;
    Clock::time_point resetTime_ = Clock::now();
    uint64_t nextUid_ = 1;
    uint64_t nextSession_ = 1;
    int nextIndex_ = 0;
    std::thread scheduler_;
};

// Validates a handle for one hidapi call and records calls on closed or
// unknown handles and calls from two threads at once on one handle.
class CallGuard {
public:
    CallGuard(Simulator& sim, hid_device* h, const char* what);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    bool ok() const { return ok_; }

private:
    hid_device* h_;
    bool ok_ = false;
};

std::wstring widen(const std::string& s);

// What the control functions that read bytes back answer: copies at most
// `capacity` of them into `buffer` (when given) and answers how many there are.
int copyOut(const std::vector<uint8_t>& bytes, void* buffer, size_t capacity);

}  // namespace kelvad_sim
