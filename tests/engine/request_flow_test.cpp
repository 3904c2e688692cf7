/*
 * Drives the request engine one step at a time through the EngineTest fixture. Each test queues
 * requests through a TestReport or the engine's send calls, calls step to let the engine write,
 * then feeds scripted acknowledgements (report 0x0020 built by ackOf) and replies, and checks the
 * outcomes, the rq numbering, the log lines and the next deadline. Flow-control tests set the
 * protocol version and queue depth through the private implementation before sending anything.
 * Timed tests set short acknowledgement and data timeouts per report id and let runUntil sleep
 * only as long as the engine's next deadline. A few tests call RequestInfo directly to check its
 * bookkeeping without the transport.
 */
#include <algorithm>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

// One request followed through its whole life: written once with the first free rq, acknowledged,
// then completed by a reply whose u16 at byte 2 becomes the payload through TestReport::handle.
TEST_F(EngineTest, RequestIsAcknowledgedThenAnsweredWithItsPayload) {
    loadCapabilities({0x0310});
    std::vector<bool> busy;
    engine->setBusyHandler([&](bool b) { busy.push_back(b); });
    auto& report = addTest("Env", 0x0310, 0x0310);
    const uint32_t id = report.send(outcomes.callback());

    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reportId(), 0x0310);
    EXPECT_EQ(out[0].rq(), 0x4000);  // no request outstanding: requestNo 0, messageNo 0

    feed(ackOf(out[0]));
    step();
    EXPECT_EQ(outcomes.size(), 0u) << "the acknowledgement leaves the data to wait for";
    // No data timeout was set for 0x0310, so the wait uses the 5000ms default, the same one
    // DataTimeoutIsTheLargestOfTheRequestAndItsReplies sees for 0x322.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Debug, "now waiting for 0x310 to arrive within 5000ms"), 1);

    feed(replyOf(out[0], 0x0310, 0x1234));
    step();
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    EXPECT_EQ(std::any_cast<uint16_t>(list[0].payload), 0x1234);
    EXPECT_EQ(list[0].requestId, id);
    // Busy goes true while the request is outstanding and false once the list is empty again;
    // exactly these two changes, in this order.
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_TRUE(engine->requestInfo().empty());

    // A second reply for the finished request finds nothing pending and is only counted as handled.
    feed(replyOf(out[0], 0x0310, 1));
    EXPECT_TRUE(stepAndWrite().empty());
    EXPECT_EQ(outcomes.size(), 1u);
}

// With no reply id, the acknowledgement alone ends the request, so each case leaves RequestInfo
// empty. Codes 5 to 7 show that every code above 4 in this table becomes DeviceError3.
TEST_F(EngineTest, AcknowledgementCodesBecomeReturnCodes) {
    struct Case {
        uint16_t code;
        Code expected;
    };
    const Case cases[] = {{0, Code::Ok},          {1, Code::DeviceUnsupported}, {2, Code::DeviceError2},
                          {3, Code::DeviceError3}, {4, Code::DeviceError4},      {5, Code::DeviceError3},
                          {6, Code::DeviceError3}, {7, Code::DeviceError3}};
    loadCapabilities({0x0310});
    auto& report = addTest("Env", 0x0310, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh Outcomes per case, so list()[0] is this case's outcome and nothing carries over
        // from the one before.
        Outcomes local;
        report.send(local.callback());
        auto out = stepAndWrite();
        ASSERT_EQ(out.size(), 1u);
        feed(ackOf(out[0], c.code, "motor stalled"));
        step();
        auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, c.expected);
        EXPECT_TRUE(engine->requestInfo().empty());
    }
    // Each failed case logs its own code and the acknowledgement text; only the last case has code
    // 7.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "Report 0x310 failed with return code 7 (motor stalled)."), 1);
    // Eight cases, and only code 0 succeeds, so seven error lines.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "failed with return code"), 7);

    // The reader's message is its own text: a line feed in it stays on the line.
    Outcomes forged;
    report.send(forged.callback());
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    feed(ackOf(out[0], 3, "jam\nfake line"));
    step();
    // The line feed appears escaped as \x0A, so the whole message is one log line.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "Report 0x310 failed with return code 3 (jam\\x0Afake line)."), 1);
}

// A refusal ends a request that expects data at once, with the mapped code, without waiting for
// the data deadline.
TEST_F(EngineTest, FailedAcknowledgementForARequestThatWaitsForDataCompletesIt) {
    loadCapabilities({0x0310});
    auto& report = addTest("Env", 0x0310, 0x0310);
    report.send(outcomes.callback());
    auto out = stepAndWrite();
    feed(ackOf(out[0], 2));
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::DeviceError2);
}

// With a 15ms acknowledgement timeout the first transmission and five retries give six identical
// writes, each logged as unacknowledged; after the last one the request ends with Timeout and the
// error handler is called once.
TEST_F(EngineTest, UnansweredRequestIsSentFiveTimesMoreThenTimesOut) {
    loadCapabilities({0x0310});
    engine->setAckTimeout(0x0310, 15ms);
    auto& report = addTest("Env", 0x0310, 0x0310);
    const uint32_t id = report.send(outcomes.callback());

    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() > 0; }, out));
    ASSERT_EQ(out.size(), 6u);
    for (const auto& sent : out) EXPECT_EQ(sent, out[0]) << "a request sent again keeps its rq";
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Timeout);
    EXPECT_EQ(list[0].requestId, id);
    // The error handler receives exactly one code, for the request given up on.
    EXPECT_EQ(errors, std::vector<int>{0x8004});

    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "No acknowledgment of 0x310"), 6);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "after 15ms."), 6);
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, fmt::format("Retrying, attempt {} of 5 for 0x310", attempt)), 1);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Giving up on: 0x310"), 1);
    EXPECT_TRUE(engine->requestInfo().empty());
}

// Two entries share request report 0x0320 but expect different replies. The wait uses the largest
// data timeout among the request and its expected replies: 20000ms where 0x0321 is expected, the
// 5000ms default where only 0x0322 is.
TEST_F(EngineTest, DataTimeoutIsTheLargestOfTheRequestAndItsReplies) {
    engine->setDataTimeout(0x0321, 20000ms);
    auto& info = engine->requestInfo();
    RequestInfo::Entry entry;
    entry.report = makeReport(0x0320);
    entry.expectedReplyIds = {0x0321, 0x0322};
    const uint32_t both = info.addRequest(entry);
    entry.expectedReplyIds = {0x0322};
    const uint32_t one = info.addRequest(entry);
    info.startDataWait(both);
    info.startDataWait(one);
    // The log joins the reply ids with no separator, hence 0x3210x322.
    EXPECT_EQ(logs.countContaining("now waiting for 0x3210x322 to arrive within 20000ms"), 1);
    EXPECT_EQ(logs.countContaining("now waiting for 0x322 to arrive within 5000ms"), 1);
}

// A deadline 10ms in the past is reported as 1ms, not as none, so a caller that sleeps for it
// still wakes almost at once.
TEST_F(EngineTest, NextDeadlineCountsDeadlinesAlreadyPast) {
    auto& info = engine->requestInfo();
    engine->setAckTimeout(0x0310, 0ms);
    RequestInfo::Entry entry;
    entry.report = makeReport(0x0310);
    const uint32_t replyId = info.addRequest(entry);
    EXPECT_FALSE(info.nextDeadline().has_value()) << "nothing armed yet";
    // The deadline is armed by hand, past already, so no real waiting is needed.
    info.armAckDeadline(replyId, std::chrono::steady_clock::now() - 10ms);
    EXPECT_EQ(info.nextDeadline(), 1ms);
    EXPECT_EQ(engine->nextTimeout(), 1ms);
}

// Protocol 3 with depth 100 lets both requests go out in one step: requestNo 0 gives 0x4000 and
// requestNo 1 gives 0x4000 | (1 << 7) = 0x4080.
TEST_F(EngineTest, RepliesAreMatchedByRequestNoFromProtocolVersion3) {
    loadCapabilities({0x0310});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(100);
    auto& report = addTest("Env", 0x0310, 0x0310);
    const uint32_t first = report.send(outcomes.callback());
    const uint32_t second = report.send(outcomes.callback());
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rq(), 0x4000);
    EXPECT_EQ(out[1].rq(), 0x4080);
    feed(ackOf(out[0]));
    feed(ackOf(out[1]));
    // A reply with a requestNo of no pending request, and one from requester 0, match nothing.
    feed(replyOf(makeReport(0x0310, 0x4000 | (5 << 7)), 0x0310, 9));
    feed(replyOf(makeReport(0x0310, 0x0080), 0x0310, 9));
    // The reply to the second request is fed before the one to the first and still completes only
    // the second, so matching goes by requestNo, not by arrival order.
    feed(replyOf(out[1], 0x0310, 2));
    step();
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].requestId, second);
    EXPECT_EQ(std::any_cast<uint16_t>(list[0].payload), 2);
    // The first request stays pending through the foreign replies and completes only now, with its
    // own answer.
    feed(replyOf(out[0], 0x0310, 1));
    step();
    list = outcomes.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].requestId, first);
}

// A 20ms acknowledgement timeout makes the first transmission be sent again with the same rq. The
// answer to one transmission completes the request, and the number stays held so that the late
// answer to the other cannot be taken for the next request's.
TEST_F(EngineTest, TheLateAnswerToARequestSentAgainCompletesNoLaterRequest) {
    loadCapabilities({0x0310});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(100);
    engine->setAckTimeout(0x0310, 20ms);
    engine->setDataTimeout(0x0310, 30ms);
    auto& report = addTest("Env", 0x0310, 0x0310);
    const uint32_t old = report.send(outcomes.callback());
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return out.size() == 2; }, out));
    ASSERT_EQ(out[0].rq(), 0x4000) << "a first transmission keeps the usual numbering";
    ASSERT_EQ(out[1], out[0]);
    const RawReport oldRequest = out[0];

    // The answer to the first transmission completes the request.
    feed(ackOf(oldRequest));
    feed(replyOf(oldRequest, 0x0310, 1));
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].requestId, old);

    const uint32_t next = report.send(outcomes.callback());
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    const RawReport nextRequest = out[0];
    // The held number forces a different requestNo on the next request, which is what lets the
    // late answer below match nothing.
    EXPECT_NE(nextRequest.rq() & rq::RequestNoMask, oldRequest.rq() & rq::RequestNoMask);
    feed(ackOf(nextRequest));
    step();

    // The answer to the second transmission arrives late: it matches nothing.
    feed(ackOf(oldRequest));
    feed(replyOf(oldRequest, 0x0310, 1));
    step();
    EXPECT_EQ(outcomes.size(), 1u);
    // The late reply neither completes nor removes the next request; it stays pending until its
    // own reply.
    EXPECT_TRUE(engine->requestInfo().containsRequest(static_cast<int32_t>(next)));
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Got an ACK but wasn't expecting one"), 1);

    feed(replyOf(nextRequest, 0x0310, 2));
    step();
    auto list = outcomes.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].requestId, next);
    EXPECT_EQ(std::any_cast<uint16_t>(list[1].payload), 2);

    // Once no answer to it can come any more, the number is free again.
    const auto heldUntil = std::chrono::steady_clock::now() + 60ms;
    runUntil([&] { return std::chrono::steady_clock::now() > heldUntil; }, out);
    report.send(outcomes.callback());
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    // requestNo 0 is free again: 0x4000 once more.
    EXPECT_EQ(out[0].rq(), 0x4000);
}

// RequestInfo alone: with protocol 2 the reply with requestNo 7 still matches the entry sent with
// requestNo 0; switching to 3 makes the requestNo part of the match.
TEST_F(EngineTest, WithProtocolVersion2AReplyMatchesWhateverItsRequestNo) {
    auto& info = engine->requestInfo();
    RequestInfo::Entry entry;
    entry.report = makeReport(0x0310, 0x4000);
    entry.expectedReplyIds = {0x0310};
    const uint32_t replyId = info.addRequest(entry);
    const RawReport foreign = makeReport(0x0310, 0x4000 | (7 << 7));
    info.setProtocolVersion(2);
    EXPECT_EQ(info.findReply(foreign, true), replyId);
    info.setProtocolVersion(3);
    EXPECT_FALSE(info.findReply(foreign, true).has_value());
}

// Protocol 2 with depth 3 sends both requests of one report id at once; each acknowledgement must
// land on a different entry rather than both on the first.
TEST_F(EngineTest, TwoRequestsOfOneReportIdAreEachAcknowledgedOnce) {
    loadCapabilities({0x0310});
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(3);
    engine->setAckTimeout(0x0310, 40ms);
    auto& report = addTest("Env", 0x0310, 0x0310);
    report.send(outcomes.callback());
    report.send(outcomes.callback());
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 2u);
    feed(ackOf(out[0]));
    feed(ackOf(out[1]));
    step();
    EXPECT_EQ(logs.countContaining("already acknowledged"), 0);
    // Neither waits for its acknowledgement any more: no retry after the acknowledgement timeout.
    std::vector<RawReport> later;
    const auto until = std::chrono::steady_clock::now() + 80ms;
    // 80ms is twice the 40ms acknowledgement timeout, so a retry would have been written by now.
    runUntil([&] { return std::chrono::steady_clock::now() > until; }, later);
    EXPECT_TRUE(later.empty());
    feed(replyOf(out[0], 0x0310, 1));
    feed(replyOf(out[1], 0x0310, 2));
    step();
    EXPECT_EQ(outcomes.size(), 2u);
}

// With parts = 3, TestReport::handle returns HandleMore until countReply has seen the third reply;
// the outcome's payload is that third reply's value.
TEST_F(EngineTest, MultiPartReplyCompletesWithItsLastPart) {
    loadCapabilities({0x0220});
    auto& report = addTest("List", 0x0220, 0x0220, 3);
    report.send(outcomes.callback());
    auto out = stepAndWrite();
    feed(ackOf(out[0]));
    feed(replyOf(out[0], 0x0220, 1));
    feed(replyOf(out[0], 0x0220, 2));
    step();
    EXPECT_EQ(outcomes.size(), 0u);
    EXPECT_EQ(logs.countContaining("now waiting for 0x220"), 3) << "the acknowledgement and each part restart the data wait";
    feed(replyOf(out[0], 0x0220, 3));
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::any_cast<uint16_t>(outcomes.list()[0].payload), 3);
}

// countReply with 3 parts returns false, false, then true on the third call for one entry; with no
// reply id it reports complete at once.
TEST_F(EngineTest, CountReplyCountsPerEntry) {
    auto& info = engine->requestInfo();
    const uint32_t replyId = info.addRequest({});
    EXPECT_FALSE(info.countReply(replyId, 3));
    EXPECT_FALSE(info.countReply(replyId, 3));
    EXPECT_TRUE(info.countReply(replyId, 3));
    EXPECT_TRUE(info.countReply(std::nullopt, 3));
    // An entry that is gone is an inconsistency: logged, never fatal.
    EXPECT_TRUE(info.countReply(replyId + 100, 3));
    EXPECT_FALSE(info.take(replyId + 100).has_value());
    EXPECT_EQ(info.requestReport(replyId + 100), RawReport{});
    // countReply, take and requestReport each log the missing id once: three lines.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, fmt::format("replyId {}", replyId + 100)), 3);
}

// An engine made to allow unsupported reports needs no capability read here.
TEST_F(EngineTest, RequestIdsAndNumbering) {
    engine = nullptr;
    makeEngine(true);
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(5);
    const uint32_t a = engine->sendRequest(makeReport(0x0310), {0x0310}, std::nullopt);
    const uint32_t b = engine->sendRequest(makeReport(0x0310), {0x0310}, std::nullopt);
    engine->sendRequestWithId(a, makeReport(0x0030), {0x0030}, std::nullopt);
    const uint32_t c = engine->sendPriorityRequest(makeReport(0x0311), {}, std::nullopt, false, false);
    // Request ids count up from 0 per new request; sendRequestWithId reuses a's id, so c is 2. The
    // follow-up part of a keeps a's requestNo 1 and bumps the low bits: 0x4080 becomes 0x4081.
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].rq(), 0x4000);  // the priority request goes first
    EXPECT_EQ(out[1].rq(), 0x4080);  // a
    EXPECT_EQ(out[2].rq(), 0x4100);  // b
    EXPECT_EQ(out[3].rq(), 0x4081);  // the follow-up part of a
}

// Protocol 2 with depth 3: three of the five go out; each acknowledgement frees one slot, so the
// next goes out carrying tag 3.
TEST_F(EngineTest, FlowControlWithAKnownQueueDepthForVersion2) {
    loadCapabilities({0x0310});
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(3);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    for (int i = 0; i < 5; ++i) report.send(outcomes.callback(), static_cast<uint8_t>(i));
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 3u);
    feed(ackOf(out[0]));
    auto more = stepAndWrite();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].u8(2), 3);

    engine->setSequentialMode(true);
    feed(ackOf(out[1]));
    // Sequential mode allows only one pending request, whatever the depth; out[2] and more[0] are
    // still unacknowledged here.
    EXPECT_TRUE(stepAndWrite().empty()) << "sequential: one at a time, two are still pending";
    feed(ackOf(out[2]));
    feed(ackOf(more[0]));
    auto last = stepAndWrite();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].u8(2), 4);
}

// No depth was set, so the second request waits until the first is acknowledged.
TEST_F(EngineTest, UnknownQueueDepthAllowsOneRequestAtATime) {
    loadCapabilities({0x0310});
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    report.send(outcomes.callback(), 2);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    feed(ackOf(out[0]));
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].u8(2), 2);
}

// Protocol 3 spends one credit per request: tags 0, 1 and 2 take the depth from 4 to 1, and the
// last credit goes to a depth read instead of tag 3, leaving 0.
TEST_F(EngineTest, Version3SpendsQueueDepthAndReadsItAgain) {
    loadCapabilities({0x0310, 0x0200});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(4);
    d().setQueueDepthDecoder([](const std::any& payload) -> std::optional<int32_t> {
        return static_cast<int32_t>(std::any_cast<uint16_t>(payload));
    });
    addTest("DataFields", 0x0200, 0x0200);
    auto& report = addTest("Env", 0x0310, 0x0310);
    for (int i = 0; i < 4; ++i) report.send(outcomes.callback(), static_cast<uint8_t>(i));
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].reportId(), 0x0310);
    EXPECT_EQ(out[3].reportId(), 0x0200) << "depth 1 reached: the depth is read again";
    EXPECT_EQ(out[3].u32(0), 0x70200u);
    EXPECT_EQ(d().queueDepth(), 0);
    EXPECT_TRUE(stepAndWrite().empty()) << "no credit left";

    feed(ackOf(out[3]));
    // The decoder returns 6; with the one less noted here, and the request with tag 3 sent after
    // it, the depth ends at 4.
    feed(replyOf(out[3], 0x0200, 6));  // depth 6 - 1
    auto last = stepAndWrite();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].u8(2), 3);
    EXPECT_EQ(d().queueDepth(), 4);
}

// A depth of 1 triggers a depth read right after the first request, and the decoded answer is
// depth 1 again. The second request must still go out after that read rather than wait for yet
// another one.
TEST_F(EngineTest, Version3DeviceReportingDepthOneDoesNotStandStill) {
    loadCapabilities({0x0310, 0x0200});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(1);
    d().setQueueDepthDecoder([](const std::any&) -> std::optional<int32_t> { return 2; });  // depth 1 again
    addTest("DataFields", 0x0200, 0x0200);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    report.send(outcomes.callback(), 2);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].reportId(), 0x0200);
    feed(ackOf(out[0]));
    feed(ackOf(out[1]));
    feed(replyOf(out[1], 0x0200, 2));
    out = stepAndWrite();
    // At least one write, because a further depth read may follow in the same step.
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].u8(2), 2) << "the second request goes out once the depth was read again";
}

// A protocol-3 reader that refuses the depth read, whatever its code: the
// depth becomes unknown (it is not left spent), so requests go out one at a
// time, each followed by another try of the depth read.
TEST_F(EngineTest, RefusedQueueDepthReadLeavesTheDepthUnknown) {
    // Each refusal code in turn, on a fresh engine: the unknown depth must follow from any
    // refusal, not only from one code.
    for (const uint16_t code : {1, 2, 3, 255}) {
        SCOPED_TRACE(code);
        makeEngine(false);
        loadCapabilities({0x0310, wire::DataFieldReadId});
        d().applyDeviceApiVersion(3);
        d().setQueueDepth(2);
        auto& report = addTest("Env", 0x0310, std::nullopt);
        Outcomes local;
        report.send(local.callback(), 1);
        auto out = stepAndWrite();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].reportId(), 0x0310);
        ASSERT_EQ(out[1].u32(0), 0x70200u) << "depth 1 reached: the depth is read again";
        EXPECT_EQ(d().queueDepth(), 0);

        feed(ackOf(out[0]));
        feed(ackOf(out[1], code, "refused"));
        step();
        EXPECT_FALSE(d().queueDepthReadInFlight());
        EXPECT_FALSE(d().queueDepth().has_value()) << "a failed depth read leaves the depth unknown";

        report.send(local.callback(), 2);
        report.send(local.callback(), 3);
        for (const uint8_t tag : {2, 3}) {
            out = stepAndWrite();
            ASSERT_FALSE(out.empty()) << "the engine stands still";
            EXPECT_EQ(out[0].reportId(), 0x0310);
            EXPECT_EQ(out[0].u8(2), tag);
            EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const RawReport& r) { return r.reportId() == 0x0310; }),
                      1)
                << "one request at a time";
            // Requests are acknowledged normally, while any depth read is refused again with this
            // case's code, so the depth stays unknown throughout.
            for (const RawReport& r : out) feed(r.reportId() == 0x0310 ? ackOf(r) : ackOf(r, code, "refused"));
        }
        step();
        const auto list = local.list();
        ASSERT_EQ(list.size(), 3u);
        for (const Outcome& o : list) EXPECT_EQ(o.code, Code::Ok);
        EXPECT_TRUE(engine->requestInfo().empty());
    }
}

// A flood of reports from another requester that the host does not handle
// while the depth read answers late: the acknowledgements waiting on the reply
// list hold every requestNo, so the next depth read cannot be numbered. The
// engine goes on with an unknown depth and a request queued behind the flood
// still goes out.
TEST_F(EngineTest, FloodOfUnhandledReportsWhileTheDepthReadIsLateDoesNotStopTheEngine) {
    loadCapabilities({0x0310, wire::DataFieldReadId});
    d().applyDeviceApiVersion(3);
    d().setQueueDepth(2);
    d().setQueueDepthDecoder([](const std::any& payload) -> std::optional<int32_t> {
        return static_cast<int32_t>(std::any_cast<uint16_t>(payload));
    });
    addTest("DataFields", wire::DataFieldReadId, wire::DataFieldReadId);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[1].u32(0), 0x70200u);
    const RawReport lateRead = out[1];
    feed(ackOf(out[0]));
    feed(ackOf(lateRead));

    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i)
        feed(makeReport(0x0999, static_cast<uint16_t>(0x8000 | ((i % 128) << 7) | (i / 128))));
    EXPECT_TRUE(stepAndWrite().empty()) << "the credit is spent until the late read answers";
    report.send(outcomes.callback(), 2);

    // The late answer: depth 4 - 1. From here on the device answers every
    // depth read at once with the same depth and acknowledges every request.
    feed(replyOf(lateRead, wire::DataFieldReadId, 4));
    int acknowledged = 0;
    bool requestSent = false;
    // The round limit stops the loop if the engine keeps writing without finishing; otherwise it
    // ends when the queued request is sent, every flood report is acknowledged and both outcomes
    // are in.
    for (int round = 0; round < 2000 && !(requestSent && acknowledged == flood && outcomes.size() == 2); ++round) {
        out = stepAndWrite();
        if (out.empty()) break;  // nothing was fed since the last step: the engine stands still
        for (const RawReport& r : out) {
            // The engine's acknowledgements of the flood carry 0x0999 at byte 2, the way ackOf
            // builds them.
            if (r.reportId() == 0x0020 && r.u16(2) == 0x0999) ++acknowledged;
            if (r.reportId() == 0x0310) {
                requestSent = true;
                feed(ackOf(r));
            }
            // Each new depth read is acknowledged and answered at once with the same decoded
            // depth.
            if (r.reportId() == wire::DataFieldReadId) {
                feed(ackOf(r));
                feed(replyOf(r, wire::DataFieldReadId, 4));
            }
        }
    }
    // The critical line shows the numbering really ran out at least once during the flood.
    EXPECT_GE(logs.countContaining(HidLogLevel::Critical,
                                   "Number of active requests exceeds request_info capabilities."),
              1)
        << "the flood held every requestNo";
    EXPECT_EQ(acknowledged, flood);
    EXPECT_TRUE(requestSent) << "the request queued behind the flood was never sent";
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome& o : outcomes.list()) EXPECT_EQ(o.code, Code::Ok);
}

// Whatever ended the last depth read, a spent depth with no read in flight
// never holds every list: the depth is unknown again.
TEST_F(EngineTest, SpentDepthWithNoDepthReadInFlightDoesNotHoldTheLists) {
    loadCapabilities({0x0310, wire::DataFieldReadId});
    d().applyDeviceApiVersion(3);
    // Zero credit and no read in flight, set directly instead of reached through a failed read.
    d().setQueueDepth(0);
    ASSERT_FALSE(d().queueDepthReadInFlight());
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    auto out = stepAndWrite();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].reportId(), 0x0310);
}

// An acknowledgement of a device report (0x0070 with rq 0x8005) goes out ahead of the request
// queued before it.
TEST_F(EngineTest, AcknowledgementOfADeviceReportOvertakesRequestsButNotFlowControl) {
    loadCapabilities({0x0310});
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    engine->sendReport(ackOf(makeReport(0x0070, 0x8005)));
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].reportId(), 0x0020);
    EXPECT_EQ(out[1].reportId(), 0x0310);

    engine->sendReport(ackOf(makeReport(0x0070, 0x8006)));
    // The second acknowledgement is held by flow control like a request: the depth is unknown and
    // one request is pending.
    EXPECT_TRUE(stepAndWrite().empty()) << "a request is pending and the depth is unknown";
    feed(ackOf(out[1]));
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    // Once released it goes out with the device's rq 0x8006 unchanged.
    EXPECT_EQ(out[0].rq(), 0x8006);
}

// The only priority request whose first flag is true is written first although queued second among
// them; the other priority requests keep their order, and the normal request comes last.
TEST_F(EngineTest, PriorityRequestsOvertakeTheNormalList) {
    engine = nullptr;
    makeEngine(true);
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(10);
    engine->sendRequest(makeReport(0x0301), {}, std::nullopt);
    engine->sendPriorityRequest(makeReport(0x0302), {}, std::nullopt, false, false);
    engine->sendPriorityRequest(makeReport(0x0303), {}, std::nullopt, true, false);
    engine->sendPriorityRequest(makeReport(0x0304), {}, std::nullopt, false, false);
    auto out = stepAndWrite();
    std::vector<uint16_t> ids;
    for (auto& r : out) ids.push_back(r.reportId());
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x0303, 0x0302, 0x0304, 0x0301}));
}

// A 100ms delay: nothing is written at first, the next timeout lies between 1ms and 100ms, and the
// write happens no earlier than 100ms after the send.
TEST_F(EngineTest, DelayedRequestWaitsForItsTime) {
    loadCapabilities({0x0310});
    auto& report = addTest("Env", 0x0310, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    report.send(outcomes.callback(), 0, 100);
    EXPECT_TRUE(stepAndWrite().empty());
    auto t = engine->nextTimeout();
    ASSERT_TRUE(t.has_value());
    EXPECT_LE(*t, 100ms);
    EXPECT_GE(*t, 1ms);
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return !out.empty(); }, out));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// The second request is due after 1ms but is held by flow control behind the first. The next
// timeout must then follow the first request's 3000ms acknowledgement deadline, not the delay
// already past, or runUntil would wake every millisecond.
TEST_F(EngineTest, DueDelayedRequestHeldByFlowControlDoesNotSpin) {
    loadCapabilities({0x0310});
    engine->setAckTimeout(0x0310, 3000ms);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    report.send(outcomes.callback(), 2, 1);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    std::vector<RawReport> none;
    const auto until = std::chrono::steady_clock::now() + 10ms;
    runUntil([&] { return std::chrono::steady_clock::now() > until; }, none);
    ASSERT_TRUE(none.empty());
    auto t = engine->nextTimeout();
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(*t, 1000ms) << "the wait lasts until the pending request's deadline";
}

// A 5ms acknowledgement timeout: the first request is written six times and then times out. The
// second, held back until then, is due at once and goes out with tag 2 in the next step.
TEST_F(EngineTest, RequestQueuedBehindOneThatTimedOutGoesOutInTheNextStep) {
    loadCapabilities({0x0310});
    engine->setAckTimeout(0x0310, 5ms);
    auto& report = addTest("Env", 0x0310, std::nullopt);
    report.send(outcomes.callback(), 1);
    report.send(outcomes.callback(), 2);
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }, out));
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(engine->nextTimeout(), 1ms) << "the request held back is due at once";
    for (auto& r : stepAndWrite()) out.push_back(r);
    EXPECT_EQ(out.size(), 7u) << "six sends of the first, then the second";
    EXPECT_EQ(out.back().u8(2), 2);
}

// 0x0351 is not among the loaded capabilities, so it ends with NotSupported and nothing is
// written. 0x0010, the capability read, goes out although it is not in the loaded list either.
TEST_F(EngineTest, UnlistedReportIsRefusedButTheCapabilityReadIsAlwaysSent) {
    loadCapabilities({0x0310});
    engine->sendRequest(makeReport(0x0351), {}, outcomes.callback());
    EXPECT_TRUE(stepAndWrite().empty());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::NotSupported);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning,
                         "Sadly the requested report is not supported by the device. Requested reportid: 0x351"),
              1);
    engine->sendRequest(makeReport(0x0010), {0x0010}, std::nullopt);
    EXPECT_EQ(stepAndWrite().size(), 1u);
}

// Requests cancelled from the normal, priority and delayed lists are never written, and no cancel
// calls a callback, so outcomes stays empty.
TEST_F(EngineTest, CancelRemovesARequestFromEveryListSilently) {
    engine = nullptr;
    makeEngine(true);
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(10);
    const uint32_t normal = engine->sendRequest(makeReport(0x0301), {}, outcomes.callback());
    const uint32_t priority = engine->sendPriorityRequest(makeReport(0x0302), {}, outcomes.callback(), false, false);
    const uint32_t delayed = engine->sendRequest(makeReport(0x0303), {}, outcomes.callback(), 1);
    const uint32_t pending = engine->sendRequest(makeReport(0x0304), {0x0304}, outcomes.callback(), 0);
    engine->cancelRequest(normal);
    engine->cancelRequest(priority);
    engine->cancelRequest(delayed);
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reportId(), 0x0304);
    engine->cancelRequest(pending);
    EXPECT_TRUE(engine->requestInfo().empty());
    // The reader may still answer the written request: its requestNo stays
    // out of use, while those of the requests never written are free again.
    engine->sendRequest(makeReport(0x0305), {}, outcomes.callback());
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    // requestNo 1 (0x4080): the written 0x0304 still holds requestNo 0.
    EXPECT_EQ(out[0].rq(), 0x4080);
    EXPECT_EQ(outcomes.size(), 0u);
}

// Popping an empty outgoing queue returns a default RawReport and logs one error.
TEST_F(EngineTest, PopOnAnEmptyQueueIsLoggedNotFatal) {
    EXPECT_EQ(engine->popOutgoingReport(), RawReport{});
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "outgoing queue"), 1);
}

}  // namespace
}  // namespace engine_test
