#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/log.h"
#include "simulator/kelvad_sim.h"

namespace kelvad_test {

// Collects the library's log lines; the sink is called from every device thread.
class LogCapture {
public:
    LogCapture() : previous_(hid_logger_function) {
        hid_logger_function = [this](HidLogLevel level, const std::string& category, std::string&& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, category, std::move(message)});
            cv_.notify_all();
        };
    }
    ~LogCapture() { hid_logger_function = previous_; }

    struct Line {
        HidLogLevel level;
        std::string category;
        std::string message;
    };

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& message) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.message == message;
        return n;
    }
    bool waitFor(const std::string& message, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                if (l.message == message) return true;
            }
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    std::function<void(HidLogLevel, const std::string&, std::string&&)> previous_;
};

// Polls a condition that another thread makes true, up to a deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A clean simulated bus for every test; a test fails when the library misused hidapi.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { kelvad_sim_reset(); }
    void TearDown() override {
        EXPECT_EQ(kelvad_sim_violations(), 0) << (kelvad_sim_last_violation() ? kelvad_sim_last_violation() : "");
        EXPECT_EQ(kelvad_sim_open_enumerations(), 0);
    }
    LogCapture log;
};

}  // namespace kelvad_test
