// Reboot and lock through a session against simulated readers. A reboot
// waits out the session's real reconnect pause, so these run as slow tests.
#include "firmware_update/bootloader_lock.h"
#include "firmware_update/bootloader_reboot.h"
#include "reports/request/environment.h"
#include "reports/request/status.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Reconnect = req::BootloaderReboot::ReconnectResult;

class RebootE2E : public E2ETest {
protected:
    std::optional<Outcome> reboot(HidSerialDevice& device) {
        OutcomeProbe probe;
        device.protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot(probe.callback());
        return probe.wait(30s);
    }
    static std::optional<Outcome> readStatus(HidSerialDevice& device) {
        OutcomeProbe probe;
        device.protocolHandler().requestHandler().getReport<req::Status>()->sendRead(probe.callback());
        return probe.wait();
    }
};

// The reboot's outcome depends only on whether the session found the reader
// again, also when the reader refused to restart.
TEST_F(RebootE2E, AnAcknowledgedRebootReconnects) {
    const struct {
        const char* name;
        const char* model;
        int ackCode;  // 0: the reader restarts
        bool noAck;   // only a reader in reboot mode carries on without the acknowledgement
    } cases[] = {
        {"kesta restarts", "kesta", 0, false},
        {"kesta refuses with a device code", "kesta", 2, false},
        {"pelto in reboot mode never acknowledges", "pelto", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvad_sim_reset();
        auto device = attachAndOpen(c.model, "R-1");
        const int32_t type = device->device().type;
        ASSERT_EQ(kelvad_sim_set_ack("R-1", 0x0100, c.ackCode, "busy"), 0);
        ASSERT_EQ(kelvad_sim_set_no_ack("R-1", 0x0100, c.noAck ? 1 : 0), 0);
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = reboot(*device);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
        EXPECT_FALSE(outcome->payload.has_value());
        // In reboot mode whether the request is written at all is a race (see below).
        if (std::string(c.model) == "kesta") {
            const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0100, mark);
            ASSERT_FALSE(sent.empty());
            for (size_t i = 2; i < 62; ++i) EXPECT_EQ(sent[0].data[i], 0) << i;
        }
        const bool restarts = c.ackCode == 0 && !c.noAck;
        if (restarts) {
            EXPECT_GE(kelvad_sim_reboot_count("R-1"), 1);
        } else {
            EXPECT_EQ(kelvad_sim_reboot_count("R-1"), 0);
        }
        // Found again in the mode it restarted into, with its model kept, and usable.
        EXPECT_TRUE(device->isOpen());
        EXPECT_EQ(device->isInBootloader(), restarts);
        EXPECT_EQ(device->device().type, type);
        auto status = readStatus(*device);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, Code::Ok);
    }
}

// In reboot mode the session drops the connection right after the reboot
// request was queued; the request must still be written before the HID
// thread stops, or the reader never restarts while the reboot reports success.
TEST_F(RebootE2E, InRebootModeTheRequestReachesTheReaderBeforeTheDrop) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        kelvad_sim_reset();
        auto device = attachAndOpen("pelto", "P-1");
        auto outcome = reboot(*device);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
        EXPECT_EQ(kelvad_sim_received_count(0x0100), 1);
        EXPECT_EQ(kelvad_sim_reboot_count("P-1"), 1);
        EXPECT_TRUE(device->isInBootloader());
    }
}

TEST_F(RebootE2E, ARebootNeverAcknowledgedFailsWithoutReconnecting) {
    auto device = attachAndOpen("kesta", "K-1");
    device->protocolHandler().setAckTimeout(0x0100, 50ms);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0100, 1), 0);
    auto outcome = reboot(*device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Timeout);
    const auto* result = payloadAs<Reconnect>(outcome);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, Reconnect::RebootRequestFailed);
    EXPECT_EQ(kelvad_sim_received_count(0x0100), 6);
    EXPECT_EQ(kelvad_sim_reboot_count("K-1"), 0);
    EXPECT_EQ(countPrefix("Giving up on: "), 1);
}

TEST_F(RebootE2E, QueuedRequestsAreAbortedBeforeTheReboot) {
    auto device = attachAndOpen("kesta", "K-1");
    ASSERT_EQ(kelvad_sim_set_no_answer("K-1", 0x0310, 1), 0);
    OutcomeProbe pending;
    device->protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(pending.callback());
    ASSERT_EQ(kelvad_sim_wait_received(0x0310, 1, 5000), 1);
    auto outcome = reboot(*device);
    auto pendingOutcome = pending.wait(0ms);
    ASSERT_TRUE(pendingOutcome);
    EXPECT_EQ(pendingOutcome->code, Code::Aborted);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_EQ(kelvad_sim_received_count(0x0310), 1);
}

TEST_F(RebootE2E, ALockReachesTheReader) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // An application that offers the lock, so no reboot is needed.
    const uint16_t ids[] = {0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0060, 0x0100,
                            0x0130, 0x0200, 0x0210, 0x0220, 0x0300, 0x0310};
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids, std::size(ids)), 0);
    auto device = open("kesta", "K-1");
    auto* lock = device->protocolHandler().requestHandler().getReport<req::BootloaderLock>();
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->isSupported());
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    lock->sendLock(probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0130, mark);
    ASSERT_EQ(sent.size(), 1u);
    for (size_t i = 2; i < 62; ++i) EXPECT_EQ(sent[0].data[i], 0) << i;
    EXPECT_EQ(kelvad_sim_is_locked("K-1"), 1);
}

TEST_F(RebootE2E, ALockIsRefusedByAnApplicationWithoutIt) {
    auto device = attachAndOpen("kesta", "K-1");
    OutcomeProbe probe;
    device->protocolHandler().requestHandler().getReport<req::BootloaderLock>()->sendLock(probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::NotSupported);
    EXPECT_EQ(kelvad_sim_received_count(0x0130), 0);
    EXPECT_EQ(kelvad_sim_is_locked("K-1"), 0);
}

}  // namespace
}  // namespace kelvad_e2e
