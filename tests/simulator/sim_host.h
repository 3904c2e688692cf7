// A minimal host for driving the simulated readers through hidapi the way
// the device library does: 65-byte writes, 64-byte reports assembled from
// reads, replies collected until a deadline.
#pragma once

#include <hidapi.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/kelvad_sim.h"

namespace simtest {

using Report = std::array<uint8_t, 64>;

inline uint16_t u16(const Report& r, size_t at) { return static_cast<uint16_t>(r[at] | (r[at + 1] << 8)); }
inline uint32_t u32(const Report& r, size_t at) {
    return static_cast<uint32_t>(r[at] | (r[at + 1] << 8) | (r[at + 2] << 16)) | (static_cast<uint32_t>(r[at + 3]) << 24);
}
inline void put16(Report& r, size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Report& r, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline Report request(uint16_t id, uint16_t rq, uint16_t arg = 0) {
    Report r{};
    put16(r, 0, id);
    put16(r, 2, arg);
    put16(r, 62, rq);
    return r;
}
inline std::string text(const Report& r, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && r[i]; ++i) s.push_back(static_cast<char>(r[i]));
    return s;
}

inline int write(hid_device* h, const Report& r) {
    unsigned char buf[65] = {0};
    std::copy(r.begin(), r.end(), buf + 1);
    return hid_write(h, buf, sizeof buf);
}

// One whole report, assembled from as many reads as it takes.
inline std::optional<Report> readReport(hid_device* h, int timeoutMs = 1000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Report r{};
    size_t have = 0;
    unsigned char buf[64];
    while (have < r.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = hid_read_timeout(h, buf, sizeof buf, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0) return std::nullopt;
        if (n == 0 && left.count() <= 0) return std::nullopt;
        for (int i = 0; i < n && have < r.size(); ++i) r[have++] = buf[i];
    }
    return r;
}

// Sends a request and collects the acknowledgement and `replies` reports.
inline std::vector<Report> exchange(hid_device* h, const Report& req, size_t replies, int timeoutMs = 1000) {
    std::vector<Report> out;
    EXPECT_EQ(write(h, req), 65);
    while (out.size() < replies + 1) {
        auto r = readReport(h, timeoutMs);
        if (!r) break;
        out.push_back(*r);
    }
    return out;
}

inline void expectAck(const Report& r, uint16_t id, uint16_t code, uint16_t rq) {
    EXPECT_EQ(u16(r, 0), 0x0020);
    EXPECT_EQ(u16(r, 2), id);
    EXPECT_EQ(u16(r, 4), code);
    EXPECT_EQ(u16(r, 62), rq);
}

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Every test starts from an empty bus and ends without hidapi misuse, open
// handles or unfreed enumerations.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { kelvad_sim_reset(); }
    void TearDown() override {
        EXPECT_EQ(kelvad_sim_violations(), 0) << kelvad_sim_last_violation();
        EXPECT_EQ(kelvad_sim_open_handles(), 0);
        EXPECT_EQ(kelvad_sim_open_enumerations(), 0);
        kelvad_sim_reset();
    }
    hid_device* attachAndOpen(const char* model, const char* sn) {
        EXPECT_GE(kelvad_sim_attach(model, sn, 0), 0);
        hid_device* h = hid_open(0x16d0, 0, wide(sn).c_str());
        EXPECT_NE(h, nullptr);
        return h;
    }
};

}  // namespace simtest
