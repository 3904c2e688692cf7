#include "device/reboot_turns.h"

#include <vector>

namespace kelvad::device::library::detail::device {

RebootTurns& RebootTurns::instance() {
    static RebootTurns& turns = *new RebootTurns;
    return turns;
}

void RebootTurns::request(const void* owner, std::function<void()> go) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{owner, std::move(go)});
    if (!holder_) passOn();
}

void RebootTurns::release(const void* owner) {
    std::lock_guard lock(mutex_);
    endTurnOf(owner);
}

void RebootTurns::withdraw(const void* owner) {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->owner == owner) {
                dropped.push_back(std::move(it->go));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        endTurnOf(owner);
    }
    // Destroyed outside the lock: the last holder of a caller's answer gives it.
}

// Under mutex_.
void RebootTurns::endTurnOf(const void* owner) {
    if (holder_ != owner) return;
    holder_.reset();
    passOn();
}

// Under mutex_, with no holder. The next one's `go` runs here, under the lock,
// so that a session that withdraws afterwards never has it run later.
void RebootTurns::passOn() {
    while (!waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        holder_ = next.owner;
        try {
            next.go();
            return;
        } catch (...) {
            // A reboot that could not even be queued never ends its turn itself.
            holder_.reset();
        }
    }
}

}  // namespace kelvad::device::library::detail::device
