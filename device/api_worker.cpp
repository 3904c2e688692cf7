#include "device/api_worker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler.h"
#include "reports/request/data_fields.h"
#include "reports/request/heartbeat.h"

// The task thread of a session: posted tasks in order, and the heartbeat while
// polling is on.
//
// Tasks and heartbeats run with none of the worker's locks held, so a task may
// post further tasks and may block: a reconnect's search holds the thread, and
// everything queued behind it, for up to its limits. Locks: stateMutex (running,
// polling, the wake-up) before queueMutex (the task list).
namespace kelvad::device::library::detail::device {

namespace rpt = kvd::devices::kelvad::hid::report;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ApiWorkerPrivate {
public:
    ApiWorkerPrivate(ApiWorker* owner, rpt::ProtocolHandler& protocol) : owner(owner), protocol(&protocol) {}

    void run(std::stop_token stop);
    bool runOneTask();
    void sendHeartbeat(bool enabled);

    ApiWorker* owner;
    rpt::ProtocolHandler* protocol;
    bool pollingApplied = false;
    bool pollingRequested = false;
    std::deque<std::function<void()>> tasks;
    std::mutex queueMutex;
    std::recursive_mutex stateMutex;
    std::condition_variable_any wakeup;
    bool running = true;
    bool signalled = false;  // a wake-up arrived since the worker last waited
    // Declared last: joined before the members it uses are destroyed.
    std::jthread thread;
};

ApiWorker::ApiWorker(rpt::ProtocolHandler& protocol) : d(std::make_unique<ApiWorkerPrivate>(this, protocol)) {
    d->thread = std::jthread([this](std::stop_token stop) { d->run(stop); });
}

ApiWorker::~ApiWorker() {
    stop();
    d->thread.request_stop();
    if (d->thread.joinable()) d->thread.join();
}

void ApiWorker::post(std::function<void()>&& task) {
    {
        std::lock_guard lock(d->queueMutex);
        d->tasks.push_back(std::move(task));
    }
    std::lock_guard lock(d->stateMutex);
    d->signalled = true;
    d->wakeup.notify_all();
}

void ApiWorker::setPolling(bool on) {
    std::lock_guard lock(d->stateMutex);
    d->pollingRequested = on;
    d->signalled = true;
    d->wakeup.notify_all();
}

void ApiWorker::stop() {
    std::lock_guard lock(d->stateMutex);
    d->running = false;
    d->signalled = true;
    d->wakeup.notify_all();
}

void ApiWorker::join() {
    if (d->thread.joinable()) d->thread.join();
}

bool ApiWorkerPrivate::runOneTask() {
    std::function<void()> task;
    {
        // A stopped worker runs nothing more: what is still queued belongs to
        // a device that is closing and is dropped with the worker.
        std::lock_guard stateLock(stateMutex);
        if (!running) return false;
        std::lock_guard lock(queueMutex);
        if (tasks.empty()) return false;
        task = std::move(tasks.front());
        tasks.pop_front();
    }
    // A failing task must not end the device's task thread: its own promise
    // already tells its caller, so the failure is only logged here.
    try {
        if (task) task();
    } catch (const std::exception& e) {
        rpt::log(HidLogLevel::Error, "A device task failed: {}", e.what());
    } catch (...) {
        rpt::log(HidLogLevel::Error, "A device task failed.");
    }
    return true;
}

void ApiWorkerPrivate::sendHeartbeat(bool enabled) {
    try {
        auto& registry = protocol->requestHandler();
        if (auto* heartbeat = registry.getReport<rpt::request::Heartbeat>(); heartbeat && heartbeat->isSupported()) {
            heartbeat->send(enabled);
        } else if (auto* fields = registry.getReport<rpt::request::DataFields>(); fields && fields->isSupported()) {
            fields->readDataFieldValue(rpt::datafield::RefNumber);
        }
    } catch (const std::exception& e) {
        rpt::log(HidLogLevel::Error, "The heartbeat could not be sent: {}", e.what());
    }
}

void ApiWorkerPrivate::run(std::stop_token stop) {
    auto lastPoll = Clock::now() - 2s;
    auto isRunning = [this] {
        std::lock_guard lock(stateMutex);
        return running;
    };
    while (isRunning() && !stop.stop_requested()) {
        while (runOneTask()) {
        }
        const auto now = Clock::now();
        bool due = false;
        bool enabled = false;
        {
            std::lock_guard lock(stateMutex);
            due = pollingRequested != pollingApplied || (pollingRequested && now - lastPoll > 1s);
            pollingApplied = pollingRequested;
            enabled = pollingApplied;
        }
        if (due) {
            sendHeartbeat(enabled);
            lastPoll = now;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastPoll + 1s - now);
        wait = std::clamp(wait, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        std::unique_lock lock(stateMutex);
        bool idle = false;
        {
            std::lock_guard queueLock(queueMutex);
            idle = tasks.empty();
        }
        if (running && idle) wakeup.wait_for(lock, stop, wait, [this] { return signalled || !running; });
        signalled = false;
    }
}

}  // namespace kelvad::device::library::detail::device
