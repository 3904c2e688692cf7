#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "simulator/kelvad_sim.h"

namespace kelvad_test {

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
