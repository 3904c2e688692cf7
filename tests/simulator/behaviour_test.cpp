// Per-report-id misbehaviour that tests use to reach the host's error paths,
// the traffic log and the wait for received reports.
#include <chrono>
#include <thread>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// SetUp always opens the Kesta K1, which is why TearDown closes h without checking it.
class Behaviour : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        h = attachAndOpen("kesta", "K1");
    }
    void TearDown() override {
        hid_close(h);
        SimTest::TearDown();
    }
    hid_device* h = nullptr;
};

TEST_F(Behaviour, AcknowledgementCodeReplacesTheAnswer) {
    // The configured code and text replace the answer: only the acknowledgement arrives, with code
    // 7 and the text in bytes 6-61.
    ASSERT_EQ(kelvad_sim_set_ack("K1", 0x0310, 7, "sensor busy"), 0);
    auto replies = exchange(h, request(0x0310, 0x4005), 1, 100);
    ASSERT_EQ(replies.size(), 1u);
    expectAck(replies[0], 0x0310, 7, 0x4005);
    EXPECT_EQ(text(replies[0], 6, 56), "sensor busy");
}

TEST_F(Behaviour, SilenceAndMissingAnswers) {
    // no_ack silences report 0x0300 completely, while no_answer on 0x0310 still sends the
    // acknowledgement but never the data.
    kelvad_sim_set_no_ack("K1", 0x0300, 1);
    kelvad_sim_set_no_answer("K1", 0x0310, 1);
    EXPECT_TRUE(exchange(h, request(0x0300, 0x4000), 1, 100).empty());
    auto env = exchange(h, request(0x0310, 0x4000), 1, 100);
    ASSERT_EQ(env.size(), 1u);
    expectAck(env[0], 0x0310, 0, 0x4000);
    kelvad_sim_clear_behaviour("K1", 0x0300);
    // After clearing, 0x0300 again gives its acknowledgement and answer.
    EXPECT_EQ(exchange(h, request(0x0300, 0x4000), 1).size(), 2u);
}

TEST_F(Behaviour, DelayedAcknowledgementAndAnswer) {
    kelvad_sim_set_delay("K1", 0x0310, 50, 100);
    const auto start = Clock::now();
    // A full write counts 65 bytes: the report-number byte plus the 64-byte report.
    ASSERT_EQ(write(h, request(0x0310, 0x4000)), 65);
    auto ack = readReport(h, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    expectAck(*ack, 0x0310, 0, 0x4000);
    auto data = readReport(h, 2000);
    ASSERT_TRUE(data.has_value());
    // The answer delay adds to the acknowledgement delay, so the data comes at least 50 + 100 =
    // 150 ms after the write.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(u16(*data, 0), 0x0310);
}

TEST_F(Behaviour, AbortDropsAnAnswerStillOwed) {
    kelvad_sim_set_delay("K1", 0x0310, 0, 200);
    auto ack = exchange(h, request(0x0310, 0x4000), 0);
    ASSERT_EQ(ack.size(), 1u);
    // The abort request names the report id 0x0310 in its third argument.
    auto abortAck = exchange(h, request(0x0060, 0x4080, 0x0310), 0);
    ASSERT_EQ(abortAck.size(), 1u);
    expectAck(abortAck[0], 0x0060, 0, 0x4080);
    // Waiting 400 ms, twice the 200 ms answer delay, shows the owed answer was dropped rather than
    // only delayed.
    EXPECT_FALSE(readReport(h, 400).has_value());
}

TEST_F(Behaviour, PagesOutOfOrder) {
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < 30; ++i) ids.push_back(static_cast<uint16_t>(0x0100 + i));
    // Thirty ids do not fit the 29 slots of one capability page, so the list takes two pages.
    kelvad_sim_set_capabilities("K1", 0, ids.data(), ids.size());
    kelvad_sim_set_pages_reversed("K1", 0x0010, 1);
    auto replies = exchange(h, request(0x0010, 0x4000), 2);
    ASSERT_EQ(replies.size(), 3u);
    // The acknowledgement carries 0x0020 in its first two bytes. With reversal, page 1 arrives
    // before page 0.
    EXPECT_EQ(u16(replies[0], 0), 0x0020);
    EXPECT_EQ(replies[1][2], 1);
    EXPECT_EQ(replies[2][2], 0);
}

TEST_F(Behaviour, ReportsSplitOverReads) {
    unsigned char buf[64];
    kelvad_sim_set_split("K1", 0x0300, KELVAD_SIM_SPLIT_HALVES);
    auto ack = exchange(h, request(0x0300, 0x4000), 0);
    ASSERT_EQ(ack.size(), 1u);
    // A split report comes as two 32-byte reads. The first starts with 00 03, the little-endian
    // report id 0x0300.
    ASSERT_EQ(hid_read_timeout(h, buf, 64, 1000), 32);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x03);
    ASSERT_EQ(hid_read_timeout(h, buf, 64, 1000), 32);
    EXPECT_EQ(buf[30], 0x00);  // bytes 62-63: the request's rq
    EXPECT_EQ(buf[31], 0x40);

    // This time the split applies to the acknowledgement id 0x0020, so the heartbeat's
    // acknowledgement is held back.
    kelvad_sim_set_split("K1", 0x0020, KELVAD_SIM_SPLIT_SECOND_READ);
    ASSERT_EQ(write(h, request(0x0040, 0x4000, 1)), 65);
    // The first read finds nothing even after waiting 1000 ms. The acknowledgement only shows up
    // on the next read, which has a zero timeout.
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 1000), 0);
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 0), 64);
    EXPECT_EQ(buf[0], 0x20);
}

TEST_F(Behaviour, TrafficLogRecordsBothDirectionsInOrder) {
    const Report req = request(0x0300, 0x4000);
    ASSERT_EQ(exchange(h, req, 1).size(), 2u);
    // The log holds three entries: the request written, then the acknowledgement (first byte
    // 0x20), then the 0x0300 answer.
    ASSERT_EQ(kelvad_sim_traffic_count(), 3u);
    kelvad_sim_traffic_t e[3];
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(kelvad_sim_traffic_entry(i, &e[i]), 0);
    EXPECT_EQ(e[0].direction, KELVAD_SIM_TO_DEVICE);
    EXPECT_TRUE(std::equal(req.begin(), req.end(), e[0].data));
    EXPECT_EQ(e[1].direction, KELVAD_SIM_FROM_DEVICE);
    EXPECT_EQ(e[1].data[0], 0x20);
    EXPECT_EQ(e[2].data[0], 0x00);
    EXPECT_EQ(e[2].data[1], 0x03);
    EXPECT_LE(e[0].time_us, e[2].time_us);
    // Indexes run from 0 to count-1, so index 3 is past the end and is refused with -1.
    EXPECT_EQ(kelvad_sim_traffic_entry(3, &e[0]), -1);
    kelvad_sim_clear_traffic();
    EXPECT_EQ(kelvad_sim_traffic_count(), 0u);
}

// A silent report id keeps the log to one entry per write.
TEST_F(Behaviour, TrafficLogKeepsTheLastEntriesUnderTheirRunningIndex) {
    kelvad_sim_set_no_ack("K1", 0x0300, 1);
    const size_t total = KELVAD_SIM_TRAFFIC_CAPACITY + 10;
    // Each write carries its running number in bytes 2-3, and these are compared with the log
    // index below.
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(write(h, request(0x0300, 0x4000, static_cast<uint16_t>(i))), 65);
    // The count keeps growing past the capacity, while only the newest KELVAD_SIM_TRAFFIC_CAPACITY
    // entries stay readable.
    ASSERT_EQ(kelvad_sim_traffic_count(), total);

    kelvad_sim_traffic_t e{};
    EXPECT_EQ(kelvad_sim_traffic_entry(0, &e), -1);
    // Indexes 0-9 were overwritten by the ten extra writes, so they are refused, just like the
    // index past the end.
    EXPECT_EQ(kelvad_sim_traffic_entry(9, &e), -1);
    EXPECT_EQ(kelvad_sim_traffic_entry(total, &e), -1);
    for (size_t i : {size_t{10}, size_t{11}, total / 2, total - 1}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(kelvad_sim_traffic_entry(i, &e), 0);
        // The index is masked to 16 bits because only two bytes of it were written.
        EXPECT_EQ(e.data[2] | (e.data[3] << 8), static_cast<int>(i & 0xFFFF));
    }

    kelvad_sim_clear_traffic();
    EXPECT_EQ(kelvad_sim_traffic_count(), 0u);
    ASSERT_EQ(write(h, request(0x0300, 0x4000, 7)), 65);
    // Clearing restarts the running index at 0.
    ASSERT_EQ(kelvad_sim_traffic_entry(0, &e), 0);
    EXPECT_EQ(e.data[2], 7);
}

TEST_F(Behaviour, WaitForReceivedReportsWakesOnTheWrite) {
    // With a zero timeout, the wait returns 0 at once when the count has not been reached.
    EXPECT_EQ(kelvad_sim_wait_received(0x0040, 1, 0), 0);
    // The thread captures this to use the fixture's handle, and it is joined before TearDown
    // closes that handle.
    std::thread writer([this] {
        for (int i = 0; i < 3; ++i) write(h, request(0x0040, 0x4000, 1));
    });
    // The wait returns 1 once the third 0x0040 write has arrived, well before 5000 ms.
    EXPECT_EQ(kelvad_sim_wait_received(0x0040, 3, 5000), 1);
    writer.join();
    EXPECT_EQ(kelvad_sim_received_count(0x0040), 3);
}

}  // namespace
}  // namespace simtest
