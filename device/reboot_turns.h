#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvad::device::library::detail::device {

// Reboots of this process's readers take turns. While one reader reboots and
// its session searches for it again, another reader rebooting at the same
// time could come back first and be taken for it (two Tarvos' bootloaders
// list no serial), and an update would write into the wrong reader. So a
// session holds the process's one turn from just before its reboot request
// until its reconnect has ended, and a second reboot waits for it.
//
// Owners are sessions. `mutex_` guards the holder and the queue; the `go`
// functions run under it and must only queue work on their own session's
// engine (its task queue's lock and its wake-up are leaves), never wait for a
// thread or call back in here.
class RebootTurns {
public:
    // The process's turns; never destroyed, as sessions still close while the
    // exit handlers run.
    static RebootTurns& instance();

    // Runs `go` once the turn is `owner`'s: at once, on this thread, when
    // nobody holds it; otherwise on the thread that ends the turn before it.
    void request(const void* owner, std::function<void()> go);
    // Ends `owner`'s turn, if it holds it, and passes it on.
    void release(const void* owner);
    // A closing session: ends its turn and drops its waiting requests unrun
    // (dropping a request answers whoever waits for that reboot).
    void withdraw(const void* owner);

private:
    struct Waiting {
        const void* owner;
        std::function<void()> go;
    };

    void endTurnOf(const void* owner);
    void passOn();

    std::mutex mutex_;
    std::optional<const void*> holder_;  // guarded by mutex_
    std::deque<Waiting> waiting_;        // guarded by mutex_
};

}  // namespace kelvad::device::library::detail::device
