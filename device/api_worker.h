#pragma once

#include <functional>
#include <memory>

namespace kvd::devices::kelvad::hid::report {
class ProtocolHandler;
}

namespace kelvad::device::library::detail::device {

class ApiWorkerPrivate;

// The task thread of one open device: runs posted tasks one at a time in posting
// order and, while polling is on, keeps the reader alive once a second.
class ApiWorker {
public:
    explicit ApiWorker(kvd::devices::kelvad::hid::report::ProtocolHandler& protocol);
    ~ApiWorker();
    ApiWorker(const ApiWorker&) = delete;
    ApiWorker& operator=(const ApiWorker&) = delete;

    void post(std::function<void()>&& task);
    void setPolling(bool on);
    void stop();
    // Waits until the thread of a stopped worker has ended; never call it on
    // that thread.
    void join();

private:
    std::unique_ptr<ApiWorkerPrivate> d;
};

}  // namespace kelvad::device::library::detail::device
