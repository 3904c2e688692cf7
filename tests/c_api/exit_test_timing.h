#pragma once

// The timing the exit test programs share: the reader answers the waiting call
// only once the main thread is inside exit(), and the check after the
// library's exit handler gives that answer time to arrive.
#include <chrono>
#include <thread>

namespace exit_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for the main thread to be inside exit() when the reader
// answers, short enough for the answer to come while the exit handlers run.
constexpr int kAnswerDelayMs = 300;
// How long the check waits for an answer that must not have done harm.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(kAnswerDelayMs) + 1s;
constexpr int kStillWaiting = -1;

// Returns once `arrived()` holds or the answer's deadline has passed.
template <typename Arrived>
void waitForTheAnswer(Arrived arrived, Clock::duration within = kAnswerDeadline) {
    const auto deadline = Clock::now() + within;
    while (!arrived() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

}  // namespace exit_test
