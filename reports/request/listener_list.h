#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kvd::devices::kelvad::hid::report::request {

// Listeners that callers add from any thread and that the protocol thread calls.
// They are called from a copy taken under the lock, so a listener may add
// another one without deadlocking; that one is called from the next call on.
template <typename... Args>
class ListenerList {
public:
    using Listener = std::function<void(Args...)>;

    void add(Listener listener) {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }

    template <typename... CallArgs>
    void call(const CallArgs&... args) const {
        std::vector<Listener> copy;
        {
            std::lock_guard lock(mutex_);
            copy = listeners_;
        }
        for (auto& listener : copy) listener(args...);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return listeners_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
