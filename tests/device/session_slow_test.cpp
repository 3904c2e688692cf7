// Scenarios that wait out real deadlines: the 20 s search at its real limits,
// a reader attached 3 s late, 5 s acknowledgement waits and many openings.
// The other search outcomes run under shortened limits in session_search_test.cpp.
#include "device/device_exceptions.h"
#include "device/hid_serial_device.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using namespace kelvad_test;
using namespace std::chrono_literals;

using SlowSession = SimTest;

// Nothing is attached, so the search runs to its full limit and throws. The two bounds bracket the
// 20 s deadline with some room for scheduling.
TEST_F(SlowSession, NoReaderIsNotFoundAfterTwentySeconds) {
    const auto start = std::chrono::steady_clock::now();
    try {
        HidSerialDevice device(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
        FAIL() << "opened";
    } catch (const DeviceNotFound& e) {
        EXPECT_STREQ(e.what(), "Device not found after reconnect");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 19500ms);
    EXPECT_LT(took, 23000ms);
    // The miss is logged exactly once, not once for each failed poll.
    EXPECT_EQ(log.count("HidApiWorkerPrivate::connect did not find expected device."), 1);
}

TEST_F(SlowSession, AReaderAttachedLaterIsFound) {
    // The reader appears 3000 ms after this call, so the opening must still be searching when it
    // arrives.
    ASSERT_GE(kelvad_sim_attach_after("kesta", "K-1", 0, 3000), 0);
    const auto start = std::chrono::steady_clock::now();
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_TRUE(device.isOpen());
    // The product id is logged in decimal: 31315 is 0x7a53.
    EXPECT_EQ(log.count("Found device vid: 5840 pid: 31315 serial: K-1"), 1);
}

TEST_F(SlowSession, ASilentReaderFailsTheHandshake) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // With 0x0010 never acknowledged, the start-up exchange cannot complete.
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0010, 1), 0);
    EXPECT_THROW(HidSerialDevice(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal), DeviceDisconnected);
    // 0x0010 is received six times before the opening gives up.
    EXPECT_EQ(kelvad_sim_received_count(0x0010), 6);
    const auto lines = log.lines();
    int at8004 = -1, at8002 = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        // rfind at position 0 tests for a prefix. 32772 and 32770 are 0x8004 and 0x8002, and the
        // 0x8004 error must be logged before the 0x8002 one.
        if (lines[i].message.rfind("An error occured in the device communication. code: 32772", 0) == 0) at8004 = int(i);
        if (lines[i].message.rfind("An error occured in the device communication. code: 32770", 0) == 0) at8002 = int(i);
    }
    EXPECT_GE(at8004, 0);
    EXPECT_GT(at8002, at8004);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(SlowSession, OpenAndCloseManyTimes) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    for (int i = 0; i < 50; ++i) {
        // The device leaves scope at the end of each pass, so each pass opens and closes once.
        // Fifty close calls and no remaining handle show that nothing leaks.
        HidSerialDevice device(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
        ASSERT_TRUE(device.isOpen());
    }
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    EXPECT_EQ(kelvad_sim_close_calls(), 50);
}
