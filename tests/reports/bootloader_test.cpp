/*
 * Checks the bootloader reboot and lock requests against the test engine. The fixture records the
 * reboot's start and finish callbacks, plus each reconnect, into one events vector. keepReconnect
 * stores the reconnect's completion, so a test can choose when the reconnect ends and with which
 * result. A reboot aborts the requests queued before it and sends 0x0100. Once that report is
 * acknowledged, whatever the code, the reboot reconnects, and the reconnect result decides the
 * outcome. Reboot mode reconnects without waiting for an acknowledgement.
 */
#include <algorithm>

#include "firmware_update/bootloader_lock.h"
#include "firmware_update/bootloader_reboot.h"
#include "reports/request/versions.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using request::BootloaderLock;
using request::BootloaderReboot;
using Result = BootloaderReboot::ReconnectResult;

class BootloaderTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // These are the ids used here: 0x0080 for the versions reads, 0x0100 for the reboot and
        // 0x0130 for the lock.
        loadCapabilities({0x0080, 0x0100, 0x0130});
        reboot = &create<BootloaderReboot>();
        reboot->setRebootStartedCallback([this] { events.push_back("started"); });
        reboot->setRebootFinishedCallback([this] { events.push_back("finished"); });
    }
    // A reconnect that keeps its completion for the test to call.
    void keepReconnect() {
        // The completion is moved into a member rather than called, so the reboot's outcome stays
        // open until the test calls completion itself.
        reboot->setReconnectFunction([this](std::function<void(Result)>&& done) {
            events.push_back("reconnect");
            completion = std::move(done);
        });
    }
    // Reboot outcomes carry a ReconnectResult in their std::any payload; any_cast throws for any
    // other type.
    static Result resultOf(const Outcome& outcome) { return std::any_cast<Result>(outcome.payload); }

    BootloaderReboot* reboot = nullptr;
    std::vector<std::string> events;
    std::function<void(Result)> completion;
};

TEST_F(BootloaderTest, QueuedRequestsAreAbortedBeforeTheRebootGoesOut) {
    keepReconnect();
    auto& versions = create<request::Versions>();
    Outcomes aborted;
    versions.sendRead(aborted.callback());
    versions.sendRead(aborted.callback());
    const RawReport pending = sentOne();  // the first is written, the second waits
    EXPECT_EQ(pending.reportId(), 0x0080);

    // Both versions reads, the written one and the queued one, end as Aborted before the 0x0100
    // report is written.
    reboot->reboot(outcomes.callback());
    const RawReport request = sentOne();
    EXPECT_EQ(request.reportId(), 0x0100);
    for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
    const auto list = aborted.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].code, Code::Aborted);
    EXPECT_EQ(list[1].code, Code::Aborted);
    // "started" fires when the reboot is sent, before any acknowledgement.
    EXPECT_EQ(events, (std::vector<std::string>{"started"}));

    acknowledge(request);
    EXPECT_EQ(events, (std::vector<std::string>{"started", "reconnect"}));
    EXPECT_EQ(outcomes.size(), 0u) << "the reconnect has not ended yet";
    completion(Result::Success);
    const auto done = outcomes.list();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].code, Code::Ok);
    EXPECT_TRUE(payloadEmpty(done[0]));
    // The two aborted reads took the ids just below, so the reboot's id is one above the larger of
    // them.
    EXPECT_EQ(done[0].requestId, std::max(list[0].requestId, list[1].requestId) + 1) << "the id of the 0x0100 request";
}

TEST_F(BootloaderTest, ADeviceErrorInTheAcknowledgementStillReconnects) {
    struct Case {
        Result reconnect;
        Code code;
    };
    keepReconnect();
    for (const Case c : {Case{Result::Success, Code::Ok}, Case{Result::Ambiguous, Code::ReconnectFailed},
                         Case{Result::NotFound, Code::ReconnectFailed},
                         Case{Result::InitializationFailed, Code::ReconnectFailed}}) {
        SCOPED_TRACE(static_cast<int>(c.reconnect));
        Outcomes local;
        reboot->reboot(local.callback());
        // The acknowledgement carries device code 2, yet the reconnect still runs, and only its
        // result decides the outcome.
        acknowledge(sentOne(), 2);
        ASSERT_TRUE(completion);
        completion(c.reconnect);
        // Clearing completion makes the next round's ASSERT_TRUE prove that a fresh reconnect was
        // requested.
        completion = nullptr;
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, c.code);
        if (c.reconnect != Result::Success) {
            EXPECT_EQ(resultOf(list[0]), c.reconnect);
        }
    }
    // None of these paths reports "finished"; only the unacknowledged reboot below does.
    EXPECT_EQ(std::count(events.begin(), events.end(), "finished"), 0);
}

TEST_F(BootloaderTest, ARebootNeverAcknowledgedFailsWithoutReconnect) {
    keepReconnect();
    // With a 5 ms acknowledgement timeout, runUntil collects six written reports before the
    // Timeout outcome arrives.
    engine->setAckTimeout(0x0100, 5ms);
    reboot->reboot(outcomes.callback());
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }, out));
    EXPECT_EQ(out.size(), 6u);
    const auto list = outcomes.list();
    EXPECT_EQ(list[0].code, Code::Timeout);
    EXPECT_EQ(resultOf(list[0]), Result::RebootRequestFailed);
    // No "reconnect" event is recorded: without an acknowledgement the reboot never reaches the
    // reconnect.
    EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
}

TEST_F(BootloaderTest, InRebootModeOnlyTheReconnectCounts) {
    keepReconnect();
    reboot->setRebootMode(true);
    reboot->reboot(outcomes.callback());
    step();  // the task sends the reboot and steps the engine from inside
    EXPECT_EQ(events, (std::vector<std::string>{"started", "reconnect"}));
    const auto out = written();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reportId(), 0x0100);
    // In reboot mode no acknowledgement is needed; the NotFound result alone becomes
    // ReconnectFailed.
    completion(Result::NotFound);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::ReconnectFailed);
    EXPECT_EQ(resultOf(list[0]), Result::NotFound);
}

TEST_F(BootloaderTest, WithoutAReconnectFunctionTheRebootEndsAsNotReconnected) {
    for (bool mode : {false, true}) {
        SCOPED_TRACE(mode);
        // The mode set here stays in effect for the next round. Only the non-reboot mode needs an
        // acknowledgement before the outcome.
        reboot->setRebootMode(mode);
        Outcomes local;
        reboot->reboot(local.callback());
        const RawReport request = sentOne();
        if (!mode) acknowledge(request);
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::ReconnectFailed);
        EXPECT_EQ(resultOf(list[0]), Result::NotFound);
    }
}

TEST_F(BootloaderTest, LockIsAcknowledgedOnly) {
    auto& lock = create<BootloaderLock>();
    for (uint16_t code : {0, 1}) {
        Outcomes local;
        const uint32_t id = lock.sendLock(local.callback());
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), 0x0130);
        for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
        acknowledge(request, code);
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        // A lock outcome comes from its acknowledgement alone: code 0 gives Ok and code 1 gives
        // DeviceUnsupported, and the id is the one sendLock returned.
        EXPECT_EQ(list[0].code, code == 0 ? Code::Ok : Code::DeviceUnsupported);
        EXPECT_EQ(list[0].requestId, id);
    }
}

TEST_F(BootloaderTest, NeitherReportClaimsAnIncomingReport) {
    auto& lock = create<BootloaderLock>();
    for (uint16_t id : {0x0100, 0x0130}) {
        // Neither request object takes an incoming report with its own id, so such reports stay
        // free for other handlers.
        EXPECT_EQ(reboot->handle(makeReport(id, 0x4000)).state, HandleNotMine);
        EXPECT_EQ(lock.handle(makeReport(id, 0x4000)).state, HandleNotMine);
    }
}

}  // namespace
}  // namespace report_test
