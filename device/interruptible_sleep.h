#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kelvad::device::library::detail::device {

// Sleeps for the whole duration unless one of the tokens asks to stop (an
// interrupted wait is resumed otherwise); answers false when one asked.
inline bool sleepUnlessStopped(std::chrono::steady_clock::duration duration, std::stop_token a,
                               std::stop_token b = {}) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::stop_callback wakeOnB(b, [&] {
        std::lock_guard lock(mutex);
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, a, duration, [&] { return b.stop_requested(); }) && !a.stop_requested();
}

}  // namespace kelvad::device::library::detail::device
