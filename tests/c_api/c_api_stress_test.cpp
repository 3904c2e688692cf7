// Reads through the C interface while the reader also sends random and
// mutated reports: every call returns within its deadlines, and the reader
// keeps being polled and answering afterwards.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <random>

#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

using namespace std::chrono_literals;
using Report = std::array<uint8_t, 64>;

// One unanswered attempt waits out the acknowledgement and the data deadline
// before it is resent; a call the storm disturbed may need one resend, so two
// attempts bound it (it must never need the whole resend ladder).
constexpr auto kCallDeadline = 2 * (5s + 5s) + 2s;
constexpr auto kStorm = 2500ms;
constexpr auto kReportInterval = 1ms;
constexpr int kHeartbeatReport = 0x0040;

// Report ids the readers send, so that mutated reports reach every decoder.
constexpr std::array<uint16_t, 22> kDeviceReportIds = {
    0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0070, 0x0080, 0x0200, 0x0210, 0x0220, 0x0260,
    0x0280, 0x0300, 0x0310, 0x0320, 0x0330, 0x0360, 0x0370, 0x0400, 0x0500, 0x0600, 0x1000};

// Makes reports of three kinds: random bytes, a known id with random payload
// (and a host-like or foreign requester), and a copy of a report the reader
// really sent with a few bytes changed.
class ReportMaker {
public:
    explicit ReportMaker(uint32_t seed) : random_(seed) {}

    Report next() {
        Report report{};
        switch (pick(3)) {
        case 0:
            for (auto& byte : report) byte = static_cast<uint8_t>(pick(256));
            break;
        case 1: {
            for (auto& byte : report) byte = static_cast<uint8_t>(pick(256));
            const uint16_t id = kDeviceReportIds[pick(kDeviceReportIds.size())];
            report[0] = static_cast<uint8_t>(id);
            report[1] = static_cast<uint8_t>(id >> 8);
            // Mostly small counts and offsets: they pass the first checks and reach deeper code.
            for (size_t i = 2; i < 10; ++i) {
                if (pick(2) == 0) report[i] = static_cast<uint8_t>(pick(4));
            }
            report[63] = static_cast<uint8_t>((report[63] & 0x3F) | (pick(2) == 0 ? 0x40 : 0x00));
            break;
        }
        default:
            report = realReport();
            for (int flips = 1 + static_cast<int>(pick(4)); flips > 0; --flips) {
                report[pick(report.size())] = static_cast<uint8_t>(pick(256));
            }
        }
        return report;
    }

private:
    size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random_); }

    Report realReport() {
        const size_t count = kelvad_sim_traffic_count();
        Report report{};
        for (int tries = 0; tries < 8 && count > 0; ++tries) {
            kelvad_sim_traffic_t entry{};
            if (kelvad_sim_traffic_entry(pick(count), &entry) == 0 && entry.direction == KELVAD_SIM_FROM_DEVICE) {
                std::copy(std::begin(entry.data), std::end(entry.data), report.begin());
                return report;
            }
        }
        report[0] = 0x10;  // a capability page, when nothing came from the reader yet
        return report;
    }

    std::mt19937 random_;
};

// One read of every kind in turn; each must return within the call deadline.
void readEverythingOnce(unsigned int handle, kelvad_device_info_t* info) {
    const auto timed = [](auto call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kCallDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "a call did not return within its deadlines";
            // Returning would leave the call running against a freed fixture.
            std::abort();
        }
        return done.get();
    };
    float value = 0;
    unsigned int uptime = 0;
    kelvad_device_state state{};
    kelvad_device_slot_state slot{};
    bool aligned = false;
    timed([&] { return kelvad_get_device_temperature(handle, &value); });
    timed([&] { return kelvad_get_device_status(handle, &state); });
    timed([&] { return kelvad_get_device_information(handle, info); });
    timed([&] { return kelvad_get_device_uptime(handle, &uptime); });
    timed([&] { return kelvad_get_device_slot_status(handle, &slot); });
    timed([&] { return kelvad_get_device_parts_aligned(handle, &aligned); });
}

class StressTest : public CApiTest, public ::testing::WithParamInterface<int> {};

TEST_P(StressTest, ReadsEndAndHeartbeatsGoOnWhileTheReaderSendsGarbage) {
    const int apiVersion = GetParam();
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("T1", apiVersion), 0);
    unsigned int handle = 0;
    ASSERT_EQ(open(listed("T1"), &handle), NO_ERROR);
    kelvad_device_info_t* info = nullptr;
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);

    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", protocol " << apiVersion);
    std::atomic<bool> storming{true};
    std::atomic<int> injected{0};
    std::thread storm([&] {
        ReportMaker maker(seed);
        while (storming.load()) {
            const Report report = maker.next();
            kelvad_sim_inject("T1", report.data());
            injected.fetch_add(1);
            // A full-speed bus carries one report per millisecond and
            // direction: the storm is as dense as a reader could make it.
            std::this_thread::sleep_for(kReportInterval);
        }
    });
    const auto stormEnd = std::chrono::steady_clock::now() + kStorm;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < stormEnd) {
        readEverythingOnce(handle, info);
        ++rounds;
    }
    storming = false;
    storm.join();
    EXPECT_GT(injected.load(), 100);
    EXPECT_GT(rounds, 0);

    // The garbage may have failed some reads, but never the engine: it still
    // polls the reader, and a read gets its answer again.
    const int heartbeats = kelvad_sim_received_count(kHeartbeatReport);
    EXPECT_EQ(kelvad_sim_wait_received(kHeartbeatReport, heartbeats + 2, 5000), 1)
        << "the reader is no longer polled";
    EXPECT_TRUE(kelvad_device_open(handle));
    float temperature = 0;
    EXPECT_TRUE(eventually([&] { return kelvad_get_device_temperature(handle, &temperature) == NO_ERROR; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kCallDeadline)));
    kelvad_free_device_information(info);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StressTest, ::testing::Values(2, 3),
                         [](const auto& info) { return "protocol" + std::to_string(info.param); });

}  // namespace
}  // namespace kelvad_capi_test
