// Scenarios that wait out the readers' real deadlines: 20 s searches, 5 s
// acknowledgement waits and the 5 s reconnect window.
#include "device/device_exceptions.h"
#include "device/hid_serial_device.h"
#include "firmware_update/bootloader_reboot.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using namespace kelvad_test;
using namespace std::chrono_literals;
namespace req = kvd::devices::kelvad::hid::report::request;
using Result = req::BootloaderReboot::ReconnectResult;

using SlowSession = SimTest;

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
    EXPECT_EQ(log.count("HidApiWorkerPrivate::connect did not find expected device."), 1);
}

TEST_F(SlowSession, AReaderAttachedLaterIsFound) {
    ASSERT_GE(kelvad_sim_attach_after("kesta", "K-1", 0, 3000), 0);
    const auto start = std::chrono::steady_clock::now();
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
    EXPECT_TRUE(device.isOpen());
    EXPECT_EQ(log.count("Found device vid: 5840 pid: 31315 serial: K-1"), 1);
}

TEST_F(SlowSession, ASilentReaderFailsTheHandshake) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0010, 1), 0);
    EXPECT_THROW(HidSerialDevice(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal), DeviceDisconnected);
    EXPECT_EQ(kelvad_sim_received_count(0x0010), 6);
    const auto lines = log.lines();
    int at8004 = -1, at8002 = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message.rfind("An error occured in the device communication. code: 32772", 0) == 0) at8004 = int(i);
        if (lines[i].message.rfind("An error occured in the device communication. code: 32770", 0) == 0) at8002 = int(i);
    }
    EXPECT_GE(at8004, 0);
    EXPECT_GT(at8002, at8004);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(SlowSession, ATarvoOpenedFromItsBootloaderKeepsItsModel) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 1), 0);
    // In its bootloader a Tarvo shows the shared product id and no serial.
    HidSerialDevice device(descriptor(PeltoOrTarvo, "", 0x7a51), OpenMode::Normal);
    EXPECT_EQ(kelvad_sim_reboot_count("T-1"), 1);
    const auto d = device.device();
    EXPECT_EQ(d.type, Tarvo);
    EXPECT_EQ(d.pid, 0x7a52);
    EXPECT_EQ(d.serial, "T-1");
    EXPECT_FALSE(device.isInBootloader());
}

TEST_F(SlowSession, OpenAndCloseManyTimes) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    for (int i = 0; i < 50; ++i) {
        HidSerialDevice device(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
        ASSERT_TRUE(device.isOpen());
    }
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    EXPECT_EQ(kelvad_sim_close_calls(), 50);
}

namespace {
std::optional<Outcome> rebootAndWait(HidSerialDevice& device) {
    OutcomeProbe probe;
    device.protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot(probe.callback());
    return probe.wait(30000ms);
}
}  // namespace

TEST_F(SlowSession, ARebootedReaderWithANewSerialIsFoundWhenItIsTheOnlyOne) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    ASSERT_EQ(kelvad_sim_set_boot_serial("K-1", "K-1-BL"), 0);
    auto outcome = rebootAndWait(device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::Ok);
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(device.isInBootloader());
    EXPECT_EQ(device.device().serial, "K-1");
}

TEST_F(SlowSession, ARebootedReaderThatStaysAwayIsNotFound) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    ASSERT_EQ(kelvad_sim_set_reboot_delay("K-1", 60000), 0);
    auto outcome = rebootAndWait(device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
    EXPECT_EQ(std::any_cast<Result>(outcome->payload), Result::NotFound);
    EXPECT_EQ(log.count("Reopening the device failed because the device could not be found."), 1);
    EXPECT_FALSE(device.isOpen());
}

TEST_F(SlowSession, TwoCandidatesAfterARebootAreAmbiguous) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    ASSERT_EQ(kelvad_sim_set_boot_serial("K-1", "K-1-BL"), 0);
    auto outcome = rebootAndWait(device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
    EXPECT_EQ(std::any_cast<Result>(outcome->payload), Result::Ambiguous);
    EXPECT_EQ(log.count("Reopening the device failed because there are too many devices to determine the right "
                        "one."),
              1);
}
