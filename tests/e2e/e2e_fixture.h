/*
 * Helpers for end-to-end tests against the simulator. E2ETest attaches a simulated reader of a
 * model and opens a HidSerialDevice with that model's product id and listed type. The free
 * functions copy the simulator's traffic log into 64-byte Traffic entries and filter them by
 * direction and report id. Tests take kelvad_sim_traffic_count() as a mark before acting and pass
 * it as from, so that only their own traffic is seen.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol_handler.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/raw_report.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

namespace kelvad_e2e {

using namespace kelvad_test;
using namespace std::chrono_literals;
using Code = rpt::Report::ReturnCode;
using rpt::RawReport;

// Product id and listed type of each model's application.
struct ModelIds {
    const char* model;
    int32_t listedType;
    uint16_t pid;
};
// Any name other than tarvo or pelto, including a misspelt one, gets the Kesta ids.
inline ModelIds idsOf(const std::string& model) {
    if (model == "tarvo") return {"tarvo", Tarvo, 0x7a52};
    if (model == "pelto") return {"pelto", PeltoOrTarvo, 0x7a51};
    return {"kesta", Kesta, 0x7a53};
}

// Reads little-endian: the bytes 0x51, 0x03 give 0x0351. There is no bounds check, so offset + 1
// must lie inside the data.
inline uint16_t u16At(const uint8_t* data, size_t offset) {
    return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}
// Joins two 16-bit halves with the low half first: the bytes 78 56 34 12 give 0x12345678.
inline uint32_t u32At(const uint8_t* data, size_t offset) {
    return static_cast<uint32_t>(u16At(data, offset)) | (static_cast<uint32_t>(u16At(data, offset + 2)) << 16);
}

// One entry of the simulator's traffic log.
struct Traffic {
    int direction;
    uint64_t timeUs;
    std::vector<uint8_t> data;
    uint16_t reportId() const { return u16At(data.data(), 0); }
    uint16_t u16(size_t offset) const { return u16At(data.data(), offset); }
    uint32_t u32(size_t offset) const { return u32At(data.data(), offset); }
    // The rq word is the last two bytes of the 64-byte report.
    uint16_t rq() const { return u16(62); }
    bool toDevice() const { return direction == KELVAD_SIM_TO_DEVICE; }
};

// Copies the entries from from up to the count at call time and stops at the first entry the
// simulator fails to return. If from is at or past the count, the result is empty.
inline std::vector<Traffic> traffic(size_t from = 0) {
    std::vector<Traffic> out;
    const size_t n = kelvad_sim_traffic_count();
    for (size_t i = from; i < n; ++i) {
        kelvad_sim_traffic_t e{};
        if (kelvad_sim_traffic_entry(i, &e) != 0) break;
        out.push_back({e.direction, e.time_us, std::vector<uint8_t>(e.data, e.data + 64)});
    }
    return out;
}

// The reports of one id in one direction, oldest first.
inline std::vector<Traffic> traffic(int direction, uint16_t reportId, size_t from = 0) {
    std::vector<Traffic> out;
    for (auto& t : traffic(from))
        if (t.direction == direction && t.reportId() == reportId) out.push_back(std::move(t));
    return out;
}

// Lines of the log that start with the prefix.
inline int countPrefix(const LogCapture& log, const std::string& prefix) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.message.rfind(prefix, 0) == 0;
    return n;
}

// An open reader on the simulated bus, with the session's three threads running.
class E2ETest : public SimTest {
protected:
    // Opens without attaching, so a test can configure the simulated reader between its own attach
    // and the open.
    std::unique_ptr<HidSerialDevice> open(const std::string& model, const std::string& serial) {
        const auto ids = idsOf(model);
        return std::make_unique<HidSerialDevice>(descriptor(ids.listedType, serial.c_str(), ids.pid),
                                                 OpenMode::Normal);
    }
    // A failed attach only records a nonfatal failure; the open still runs.
    std::unique_ptr<HidSerialDevice> attachAndOpen(const std::string& model, const std::string& serial) {
        EXPECT_GE(kelvad_sim_attach(model.c_str(), serial.c_str(), 0), 0);
        return open(model, serial);
    }

    int countPrefix(const std::string& prefix) const { return kelvad_e2e::countPrefix(log, prefix); }
    // Succeeds once any line has the prefix, so lines logged before the call satisfy it at once.
    bool waitPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 5000ms) {
        return eventually([&] { return countPrefix(prefix) > 0; }, timeout);
    }

    static RawReport request(uint16_t reportId) {
        RawReport r;
        r.setReportId(reportId);
        return r;
    }
};

template <typename T>
const T* payloadAs(const std::optional<Outcome>& outcome) {
    // Yields nullptr when there is no outcome or when the payload does not hold exactly a T.
    return outcome ? std::any_cast<T>(&outcome->payload) : nullptr;
}

}  // namespace kelvad_e2e
