/*
 * Engine tests of where incoming reports are routed, how an unhandled report is answered, and how
 * abortCommunication and clearState end requests in every list. Each test sets the device state
 * through d(), queues requests through the fixture's reports, feeds reports as if the device sent
 * them and steps the engine. It then checks the reports written and the outcomes the callbacks
 * collected. Aborts and state clears only take effect on the next step, so every call to them is
 * followed by step or stepAndWrite.
 */
#include "tests/engine/engine_fixture.h"

#include <algorithm>

#include "protocol/response_acknowledge.h"

namespace engine_test {
namespace {

// A response report for tests that takes every report of one id.
class TestResponse : public response::ResponseReport {
public:
    static constexpr std::string_view InterfaceName = "TestResponse";
    TestResponse(ProtocolHandler& handler, uint16_t id) : ResponseReport(handler, {id}) {}
    // Claims only reports whose id equals the single id it was registered with and counts them in
    // taken, so a test can tell whether the response side received a report.
    int32_t handle(const RawReport& report) override {
        if (report.reportId() != reportIds()[0]) return HandleNotMine;
        ++taken;
        return HandleComplete;
    }
    int taken = 0;
};

// Takes every request-side report of one id without a pending request.
class Sink : public request::RequestReport {
public:
    // Registers no report ids and matches on id_ itself, so it takes request-side reports of that
    // id although no request of it is pending.
    Sink(ProtocolHandler& handler, uint16_t id) : RequestReport(handler, {}), id_(id) {}
    HandleResult handle(const RawReport& report) override {
        HandleResult result;
        if (report.reportId() == id_) {
            result.state = HandleComplete;
            ++taken;
        }
        return result;
    }
    int taken = 0;

private:
    uint16_t id_;
};

TEST_F(EngineTest, ReportsAreRoutedByRequesterAndProtocolVersion) {
    struct Case {
        int version;
        uint16_t id;
        uint16_t rqValue;
        bool requestSide;
    };
    // Only version 3 with rq 0x8000 reaches the response side. Version 2 with the same rq, rq
    // 0x0000 or 0x4000 under version 3, and version 1 with 0xC000 all go to the request side.
    const Case cases[] = {
        {3, 0x0500, 0x8000, false}, {2, 0x0500, 0x8000, true}, {3, 0x0500, 0x0000, true},
        {2, 0x0500, 0x0000, true},  {3, 0x0500, 0x4000, true}, {1, 0x0500, 0xC000, true},
    };
    auto sink = std::make_shared<Sink>(*engine, 0x0500);
    engine->requestHandler().addReport(sink, "Sink");
    auto response = std::make_shared<TestResponse>(*engine, 0x0500);
    engine->responseHandler().addReport(response, "TestResponse");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " rq " << c.rqValue);
        // The version is changed before each case, so one engine and one pair of handlers serve
        // every row.
        d().applyDeviceApiVersion(c.version);
        const int sinkBefore = sink->taken;
        const int responseBefore = response->taken;
        feed(makeReport(c.id, c.rqValue));
        step();
        EXPECT_EQ(sink->taken - sinkBefore, c.requestSide ? 1 : 0);
        EXPECT_EQ(response->taken - responseBefore, c.requestSide ? 0 : 1);
    }
}

TEST_F(EngineTest, AcknowledgementWithAForeignRequesterGoesToTheRequestSide) {
    loadCapabilities({0x0310});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(50);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback());
    auto out = stepAndWrite();
    RawReport ack = ackOf(out[0]);
    // Keeps the low 14 bits of the sent rq and replaces the top two bits with 0b10, e.g. 0x4001
    // becomes 0x8001, so the acknowledgement names a requester other than the one that sent the
    // report.
    ack.setRq(static_cast<uint16_t>(0x8000 | (out[0].rq() & 0x3FFF)));
    feed(ack);
    EXPECT_TRUE(stepAndWrite().empty()) << "taken by the acknowledgement handler, not answered as unknown";
    EXPECT_EQ(logs.countContaining("Got an ACK but wasn't expecting one"), 1) << "from version 3 on the rq must match";
}

TEST_F(EngineTest, UnhandledReportIsAnsweredWithCode1EchoingItsRq) {
    feed(makeReport(0x0777, 0x8123));
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    // The expected bytes come from Acknowledge::build itself; the three lines below pin the
    // layout: the unhandled id at bytes 2 and 3, code 1 at bytes 4 and 5, and the rq echoed
    // unchanged.
    EXPECT_EQ(out[0], response::Acknowledge::build(makeReport(0x0777, 0x8123), 1, {}));
    EXPECT_EQ(out[0].u16(2), 0x0777);
    EXPECT_EQ(out[0].u16(4), 1);
    EXPECT_EQ(out[0].rq(), 0x8123);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unhandled report received: 0x777"), 1);
}

TEST_F(EngineTest, AbortFailsPendingAndNormalRequestsAndSendsAbortReports) {
    d().setInitialized(true);
    loadCapabilities({0x0310, 0x0320, 0x0330, 0x0340, 0x0350, 0x0060});
    d().applyDeviceApiVersion(2);
    // A depth of 2 lets env and trig go out and stay pending, because their reply ids are never
    // fed; everything queued after them waits.
    d().setQueueDepth(2);
    auto& env = addTest("Env", 0x0310, 0x0310);
    auto& trig = addTest("Trig", 0x0320, 0x0321);
    auto& normal = addTest("Normal", 0x0330, std::nullopt);
    auto& delayed = addTest("Delayed", 0x0340, std::nullopt);
    const uint32_t a = env.send(outcomes.callback());
    const uint32_t b = trig.send(outcomes.callback());
    ASSERT_EQ(stepAndWrite().size(), 2u);
    const uint32_t c = normal.send(outcomes.callback());
    delayed.send(outcomes.callback(), 0, 1);
    engine->sendPriorityRequest(makeReport(0x0350), {}, outcomes.callback(), false, false);
    // This queued acknowledgement is not among the four reports written after the abort, so the
    // abort drops it.
    engine->sendReport(ackOf(makeReport(0x0070, 0x8001)));
    step();  // flow control holds everything: two requests are pending

    bool done = false;
    // With true the abort writes one 0x0060 report per pending request, carrying its report id at
    // byte 2.
    engine->abortCommunication(true, [&] { done = true; });
    auto out = stepAndWrite();
    EXPECT_TRUE(done);
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].requestId, c);  // the normal list first, then the pending requests in order
    EXPECT_EQ(list[1].requestId, a);
    EXPECT_EQ(list[2].requestId, b);
    for (auto& o : list) EXPECT_EQ(o.code, Code::Aborted);

    // The depth is unknown after an abort: one request at a time, priority first.
    std::vector<RawReport> all = out;
    std::size_t acked = 0;
    // Acknowledges every report written since the last call, so each request sent one at a time
    // completes and lets the next one out. It reports done once four reports have been written.
    auto ackNew = [&] {
        for (; acked < all.size(); ++acked) feed(ackOf(all[acked]));
        return all.size() >= 4;
    };
    ackNew();
    ASSERT_TRUE(runUntil(ackNew, all, 1000ms));
    std::vector<uint16_t> ids;
    for (auto& r : all) ids.push_back(r.reportId());
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], 0x0350);  // priority list survives an abort
    std::vector<uint16_t> aborted;
    for (auto& r : all)
        if (r.reportId() == 0x0060) aborted.push_back(r.u16(2));
    EXPECT_EQ(aborted, (std::vector<uint16_t>{0x0310, 0x0320}));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x0060, 0x0060, 0x0340, 0x0350})) << "the delayed list survives too";
    // Three aborted requests plus the priority and delayed requests, which complete after their
    // acknowledgements.
    EXPECT_EQ(outcomes.size(), 5u);
}

TEST_F(EngineTest, AbortDropsWhatWaitsForTheTransport) {
    loadCapabilities({0x0310});
    auto& env = addTest("Env", 0x0310, 0x0310);
    env.send(outcomes.callback());
    step();
    // After one step the request is pending but its report still waits in the outgoing queue,
    // which is what the abort below must empty.
    ASSERT_FALSE(engine->outgoingQueueEmpty());
    engine->abortCommunication(false);
    step();
    EXPECT_TRUE(engine->outgoingQueueEmpty());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Aborted);
}

TEST_F(EngineTest, ClearStateFailsEveryRequestInEveryListWithAborted) {
    loadCapabilities({0x0310, 0x0320, 0x0330, 0x0340, 0x0060});
    d().setInitialized(true);
    d().applyDeviceApiVersion(2);
    // With a depth of 1, env takes the only slot and the three requests below stay queued, one of
    // them in each list.
    d().setQueueDepth(1);
    auto& env = addTest("Env", 0x0310, 0x0310);
    env.send(outcomes.callback());
    step();  // pending, its report still waiting for the transport
    engine->sendRequest(makeReport(0x0320), {}, outcomes.callback());
    engine->sendRequest(makeReport(0x0330), {}, outcomes.callback(), 1);
    engine->sendPriorityRequest(makeReport(0x0340), {}, outcomes.callback(), false, true);
    engine->sendReport(ackOf(makeReport(0x0070, 0x8001)));
    engine->sendReport(makeReport(0x0030, 0x4000));
    bool done = false;
    engine->clearState([&] { done = true; });
    step();
    EXPECT_TRUE(done);
    EXPECT_TRUE(engine->outgoingQueueEmpty()) << "nothing of the old connection is written";
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 4u);
    for (auto& o : list) EXPECT_EQ(o.code, Code::Aborted);
    EXPECT_EQ(logs.countContaining("not supported"), 0);
    EXPECT_TRUE(engine->requestInfo().empty());
    // Besides ending requests, clearState resets the device state: protocol version back to 1,
    // queue depth unknown, capability list empty.
    EXPECT_EQ(engine->deviceApiVersion(), 1);
    EXPECT_FALSE(d().queueDepth().has_value());
    EXPECT_FALSE(env.isSupported()) << "the capability list was emptied";

    std::vector<RawReport> later;
    // Waits 20 ms with nothing fed, so a delayed request that survived would show up here.
    runUntil([] { return false; }, later, 20ms);
    EXPECT_TRUE(later.empty());
    env.send(outcomes.callback());
    step();
    EXPECT_EQ(outcomes.list().back().code, Code::NotSupported);
}

TEST_F(EngineTest, TaskQueuedByATaskRunsInTheSameStep) {
    int ran = 0;
    // The task queued by the clearState callback runs in the same step rather than waiting for the
    // next one.
    engine->clearState([&] { engine->abortCommunication(false, [&] { ++ran; }); });
    step();
    EXPECT_EQ(ran, 1);
}

TEST_F(EngineTest, ThrowingCallbackTaskAndHookDoNotEndTheStep) {
    loadCapabilities({0x0310});
    // The hook throws on every queued report, so both requests below make it throw at least twice.
    engine->setReportQueuedHandler([] { throw std::runtime_error("hook"); });
    auto& env = addTest("Env", 0x0310, std::nullopt);
    env.send(ResponseCallback([](Code, const std::any&, unsigned) { throw std::runtime_error("callback"); }));
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    feed(ackOf(out[0]));
    env.send(outcomes.callback());
    EXPECT_NO_THROW(step());
    // The single pending entry is the second env request: the first completed even though its
    // callback threw.
    EXPECT_TRUE(engine->requestInfo().size() == 1) << "the throwing request completed, the next one went out";
    out = written();
    ASSERT_EQ(out.size(), 1u);
    feed(ackOf(out[0]));
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Ok);
    engine->abortCommunication(false, [] { throw std::logic_error("task"); });
    EXPECT_NO_THROW(step());
    EXPECT_GE(logs.countContaining(HidLogLevel::Error, "threw an exception: hook"), 2);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "threw an exception: callback"), 1);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "threw an exception: task"), 1);
}

TEST_F(EngineTest, DropOnTimeoutRequestIsNotRetriedButHearsTimeoutOnce) {
    loadCapabilities({0x0351});
    engine->setAckTimeout(0x0351, 5ms);
    // With a 5 ms acknowledgement timeout and nothing fed, the request runs out while runUntil
    // drives the engine. It is written once and completes with Timeout, without a retry.
    engine->sendPriorityRequest(makeReport(0x0351), {}, outcomes.callback(), true, true);
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() > 0; }, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Timeout);
    EXPECT_EQ(logs.countContaining("Retrying"), 0);
    EXPECT_TRUE(errors.empty());
    // Another 20 ms of stepping proves the timed-out request reports no second outcome.
    runUntil([] { return false; }, out, 20ms);
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(EngineTest, ResendsAskedForByTheReportAreBounded) {
    loadCapabilities({0x0500});
    engine->setAckTimeout(0x0500, 30ms);
    auto& trig = addTest("Trig", 0x0500, 0x0500);
    trig.send(outcomes.callback());
    std::vector<RawReport> sent = stepAndWrite();
    int sends = 0;
    // The cap of 20 stops the loop if resends were unbounded; the test expects it to end after six
    // sends.
    while (!sent.empty() && sends < 20) {
        ++sends;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rq(), 0x4000) << "renumbered with the lowest free messageNo";
        feed(ackOf(sent[0]));
        RawReport again = replyOf(sent[0], 0x0500);
        // Byte 4 set to 0xEE is the reply value that makes the report ask for its request to be
        // sent again.
        again.setU8(4, 0xEE);
        feed(again);
        sent = stepAndWrite();
    }
    EXPECT_EQ(sends, 6) << "the first send and five resends";
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Failed);
    EXPECT_TRUE(engine->requestInfo().empty());
}

TEST_F(EngineTest, ResendGetsFreshDeadlines) {
    loadCapabilities({0x0500});
    engine->setAckTimeout(0x0500, 2000ms);
    // Long enough that a loaded machine does not run it out before the reply
    // below is fed, short enough that the old data deadline (under 800 ms
    // left) is told apart from a fresh acknowledgement deadline.
    engine->setDataTimeout(0x0500, 800ms);
    auto& trig = addTest("Trig", 0x0500, 0x0500);
    trig.send(outcomes.callback());
    auto out = stepAndWrite();
    feed(ackOf(out[0]));
    step();
    std::vector<RawReport> none;
    const auto until = std::chrono::steady_clock::now() + 20ms;
    // Lets about 20 ms of the 800 ms data deadline run out before the reply that asks for a
    // resend.
    runUntil([&] { return std::chrono::steady_clock::now() > until; }, none);
    RawReport again = replyOf(out[0], 0x0500);
    again.setU8(4, 0xEE);
    feed(again);
    auto resent = stepAndWrite();
    ASSERT_EQ(resent.size(), 1u);
    // A fresh acknowledgement deadline leaves close to 2000 ms, while the old data deadline would
    // leave under 800 ms, so more than 1000 ms tells the two apart.
    const auto wait = engine->nextTimeout();
    ASSERT_TRUE(wait.has_value());
    EXPECT_GT(*wait, 1000ms) << "the resent request waits for its acknowledgement anew";
    EXPECT_EQ(logs.countContaining("Retrying"), 0);
}

}  // namespace
}  // namespace engine_test
