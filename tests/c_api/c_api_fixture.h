#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"

namespace kelvad_capi_test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The answer of a call made on another thread, so that a call that never
// returns fails the test instead of hanging it. Such a call leaves library
// threads behind that no clean exit can end, so the process then stops at once.
template <typename T>
T answerWithin(const char* what, std::future<T>& result, std::chrono::seconds deadline) {
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << deadline.count() << " s";
        std::fprintf(stderr, "%s did not return within %lld s: stopping the test program\n", what,
                     static_cast<long long>(deadline.count()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return result.get();
}

template <typename Call>
auto callWithin(const char* what, Call&& call, std::chrono::seconds deadline) {
    auto result = std::async(std::launch::async, std::forward<Call>(call));
    return answerWithin(what, result, deadline);
}

// Unplugs `other` as soon as `rebooted` has left the bus for its first reboot,
// and attaches it again at once, as a re-seated cable or a hub reset does.
inline std::future<void> replugOnceRebooted(const char* rebooted, const char* model, const char* other,
                                            bool otherInBootloader) {
    return std::async(std::launch::async, [=] {
        EXPECT_TRUE(eventually([rebooted] { return kelvad_sim_reboot_count(rebooted) == 1; }));
        EXPECT_EQ(kelvad_sim_detach(other), 0);
        EXPECT_GE(kelvad_sim_attach(model, other, otherInBootloader), 0);
    });
}

// A clean simulated bus per test; every handle a test opened is freed again,
// so that tests sharing one process (and its library singleton) do not see
// each other's devices.
class CApiTest : public ::testing::Test {
protected:
    void SetUp() override { kelvad_sim_reset(); }

    void TearDown() override {
        for (unsigned int handle : opened_) kelvad_free_device(handle);
        kelvad_free_available_devices();
        EXPECT_EQ(kelvad_sim_violations(), 0) << (kelvad_sim_last_violation() ? kelvad_sim_last_violation() : "");
        EXPECT_EQ(kelvad_sim_open_handles(), 0);
        EXPECT_EQ(kelvad_sim_open_enumerations(), 0);
    }

    // The listed descriptor of the reader with this serial.
    kelvad_device_t listed(const std::string& serial) {
        kelvad_device_t* devices = nullptr;
        int count = 0;
        kelvad_available_devices(&devices, &count);
        for (int i = 0; i < count; ++i) {
            if (serial == devices[i].sn) {
                kelvad_device_t copy = devices[i];
                copy.sn = keep(devices[i].sn);
                return copy;
            }
        }
        ADD_FAILURE() << "reader " << serial << " is not listed";
        return kelvad_device_t{Other, keep(serial.c_str()), 0, 0};
    }

    kelvad_error_code open(const kelvad_device_t& descriptor, unsigned int* handle) {
        const kelvad_error_code code = kelvad_open_device(&descriptor, handle);
        if (code == NO_ERROR) opened_.push_back(*handle);
        return code;
    }

    // Attaches a reader and opens it; the handle, 0 on failure.
    unsigned int attachAndOpen(const char* model, const char* serial) {
        EXPECT_GE(kelvad_sim_attach(model, serial, 0), 0);
        unsigned int handle = 0;
        EXPECT_EQ(open(listed(serial), &handle), NO_ERROR);
        return handle;
    }

    void forget(unsigned int handle) { std::erase(opened_, handle); }

private:
    const char* keep(const char* text) { return serials_.emplace_back(text).c_str(); }

    std::vector<unsigned int> opened_;
    std::deque<std::string> serials_;  // stable addresses
};

}  // namespace kelvad_capi_test
