// The protocol engine driven through a real session: the HID, protocol and
// task threads against a simulated reader.
#include <algorithm>
#include <stdexcept>

#include "protocol/describe_report.h"
#include "reports/request/data_fields.h"
#include "reports/request/environment.h"
#include "reports/request/status.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Env = req::Environment::EnvValues;

RawReport rawOf(const Traffic& t) {
    RawReport r;
    std::copy(t.data.begin(), t.data.end(), r.bytes.begin());
    return r;
}

class EngineE2E : public E2ETest {
protected:
    std::optional<Outcome> readEnvironment(HidSerialDevice& device) {
        OutcomeProbe probe;
        device.protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(probe.callback());
        return probe.wait();
    }
};

TEST_F(EngineE2E, ARequestIsAcknowledgedAndAnsweredWithItsOwnRq) {
    auto device = attachAndOpen("kesta", "K-1");
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    device->protocolHandler().sendRequest(request(0x0310), {0x0310}, probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    const Env* env = payloadAs<Env>(outcome);
    ASSERT_NE(env, nullptr);
    EXPECT_FLOAT_EQ(env->temperature, 23.5f);

    const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0310, mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rq() & 0xC000, 0x4000);
    const auto acks = traffic(KELVAD_SIM_FROM_DEVICE, 0x0020, mark);
    const auto ack = std::find_if(acks.begin(), acks.end(), [](const Traffic& t) { return t.u16(2) == 0x0310; });
    ASSERT_NE(ack, acks.end());
    EXPECT_EQ(ack->rq(), sent[0].rq());
    const auto replies = traffic(KELVAD_SIM_FROM_DEVICE, 0x0310, mark);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rq(), sent[0].rq());
}

TEST_F(EngineE2E, DeviceCodesInTheAcknowledgementFailTheRequest) {
    auto device = attachAndOpen("kesta", "K-1");
    const struct {
        int deviceCode;
        Code expected;
    } cases[] = {
        {1, Code::DeviceUnsupported}, {2, Code::DeviceError2}, {3, Code::DeviceError3}, {4, Code::DeviceError4},
        {5, Code::DeviceError3},      {6, Code::DeviceError3}, {7, Code::DeviceError3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceCode);
        const std::string text = "refused " + std::to_string(c.deviceCode);
        ASSERT_EQ(kelvad_sim_set_ack("K-1", 0x0310, c.deviceCode, text.c_str()), 0);
        auto outcome = readEnvironment(*device);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.expected);
        EXPECT_FALSE(outcome->payload.has_value());
        EXPECT_EQ(log.count("Report 0x310 failed with return code " + std::to_string(c.deviceCode) + " (" + text +
                            ")."),
                  1);
    }
    // A refusal is the device's answer, not a lost connection.
    EXPECT_TRUE(device->isOpen());
    ASSERT_EQ(kelvad_sim_clear_behaviour("K-1", 0x0310), 0);
    auto outcome = readEnvironment(*device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
}

// A request the reader never finishes goes out six times with one rq, then
// fails with Timeout; the session then drops the connection.
TEST_F(EngineE2E, ARequestNeverFinishedIsResentFiveTimesThenTimesOut) {
    const struct {
        const char* name;
        bool noAck;
        const char* expiryText;
    } cases[] = {
        {"never acknowledged", true, "No acknowledgment of "},
        {"acknowledged, never answered", false, "No data received for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvad_sim_reset();
        auto device = attachAndOpen("kesta", "K-1");
        device->protocolHandler().setAckTimeout(0x0310, 60ms);
        device->protocolHandler().setDataTimeout(0x0310, 60ms);
        if (c.noAck)
            ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0310, 1), 0);
        else
            ASSERT_EQ(kelvad_sim_set_no_answer("K-1", 0x0310, 1), 0);
        const size_t mark = kelvad_sim_traffic_count();
        const auto logMark = log.lines().size();
        auto outcome = readEnvironment(*device);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Timeout);
        EXPECT_FALSE(outcome->payload.has_value());

        const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0310, mark);
        ASSERT_EQ(sent.size(), 6u);
        for (const auto& s : sent) EXPECT_EQ(s.rq(), sent[0].rq());
        const std::string described = rpt::describeReport(rawOf(sent[0]));
        std::vector<std::string> texts;
        std::vector<HidLogLevel> levels;
        const auto lines = log.lines();
        for (size_t i = logMark; i < lines.size(); ++i) {
            if (lines[i].level == HidLogLevel::Debug || lines[i].message.find(described) == std::string::npos) continue;
            texts.push_back(lines[i].message);
            levels.push_back(lines[i].level);
        }
        std::vector<std::string> expected;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            expected.push_back(c.expiryText + described + " after 60ms.");
            expected.push_back("Retrying, attempt " + std::to_string(attempt) + " of 5 for " + described + ".");
        }
        expected.push_back(c.expiryText + described + " after 60ms.");
        expected.push_back("Giving up on: " + described);
        EXPECT_EQ(texts, expected);
        for (HidLogLevel level : levels) EXPECT_EQ(level, HidLogLevel::Warning);
        EXPECT_TRUE(log.waitFor("An error occured in the device communication. code: 32772 message: ", 2000ms));
        EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    }
}

// A read acknowledged late goes out again; the reader acknowledges both
// transmissions while the read waits and answers each one long after. The
// answer to the second comes while the next read waits: it must complete
// nothing, and every read returns its own value.
TEST_F(EngineE2E, TheLateAnswerToAReadSentAgainCompletesNoLaterRead) {
    auto device = attachAndOpen("kesta", "K-1");
    // Shortened deadlines, the acknowledgement's shorter than the data's, so
    // that the second acknowledgement reliably arrives while the read waits:
    // sent at 0 and 1.5 s, acknowledged at 2.5 and 4 s (each restarting the
    // data wait, to 5.5 s, then 7 s), answered at 6.5 and 8 s.
    device->protocolHandler().setAckTimeout(0x0310, 1500ms);
    device->protocolHandler().setDataTimeout(0x0310, 3000ms);
    auto* env = device->protocolHandler().requestHandler().getReport<req::Environment>();
    const size_t mark = kelvad_sim_traffic_count();
    const int sentBefore = kelvad_sim_received_count(0x0310);
    ASSERT_EQ(kelvad_sim_set_environment("K-1", 2000, 0, 0, 0, 0), 0);
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 2500, 4000), 0);
    OutcomeProbe first;
    env->sendRead(first.callback());
    ASSERT_EQ(kelvad_sim_wait_received(0x0310, sentBefore + 2, 5000), 1);
    // The next reads are answered 2 s after their acknowledgement: the first
    // of them waits when the second transmission's answer arrives.
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 0, 2000), 0);
    auto outcome = first.wait();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->code, Code::Ok);
    EXPECT_FLOAT_EQ(payloadAs<Env>(outcome)->temperature, 20.0f);
    EXPECT_EQ(kelvad_sim_received_count(0x0310), sentBefore + 2);

    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(kelvad_sim_set_environment("K-1", (20 + n) * 100, 0, 0, 0, 0), 0);
        outcome = readEnvironment(*device);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        EXPECT_FLOAT_EQ(payloadAs<Env>(outcome)->temperature, static_cast<float>(20 + n));
    }
    EXPECT_EQ(traffic(KELVAD_SIM_FROM_DEVICE, 0x0310, mark).size(), 4u) << "both transmissions were answered";
}

// Two reads of one report id in flight: each reply finds its own request by
// its requestNo, although the second is answered first.
TEST_F(EngineE2E, RepliesAnsweredOutOfOrderFindTheirRequestsByRequestNo) {
    // A deep queue, so that no depth read (delayed like every 0x0200) holds the second read back.
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_field_u32("K-1", 7, "requestQueueDepth", 100, KELVAD_SIM_READABLE), 0);
    auto device = open("kesta", "K-1");
    ASSERT_TRUE(eventually([&] { return device->protocolHandler().privateImpl().queueDepth() > 50; }));
    ASSERT_EQ(device->protocolHandler().deviceApiVersion(), 3);
    auto* fields = device->protocolHandler().requestHandler().getReport<req::DataFields>();
    const size_t mark = kelvad_sim_traffic_count();
    const int before = kelvad_sim_received_count(0x0200);
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0200, 0, 400), 0);
    OutcomeProbe slow;
    fields->readDataFieldValue(3, slow.callback());
    ASSERT_EQ(kelvad_sim_wait_received(0x0200, before + 1, 5000), 1);
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0200, 0, 0), 0);
    OutcomeProbe fast;
    fields->readDataFieldValue(8, fast.callback());

    auto fastOutcome = fast.wait();
    ASSERT_TRUE(fastOutcome);
    EXPECT_EQ(slow.calls(), 0) << "the first reply must not complete the delayed read";
    auto slowOutcome = slow.wait();
    ASSERT_TRUE(slowOutcome);
    ASSERT_EQ(fastOutcome->code, Code::Ok);
    ASSERT_EQ(slowOutcome->code, Code::Ok);
    const auto* fastField = payloadAs<req::DataFields::Field>(fastOutcome);
    const auto* slowField = payloadAs<req::DataFields::Field>(slowOutcome);
    ASSERT_TRUE(fastField && slowField);
    EXPECT_EQ(std::get<std::string>(*fastField->value), "QT KST 204");
    EXPECT_EQ(std::get<std::string>(*slowField->value), "Kesta SN: K-1 REF: QT KST 204");

    std::vector<Traffic> reads;
    for (auto& t : traffic(KELVAD_SIM_TO_DEVICE, 0x0200, mark))
        if (t.u16(2) == 3 || t.u16(2) == 8) reads.push_back(t);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].rq() & 0x3F80, reads[1].rq() & 0x3F80);
    std::vector<uint16_t> answeredFields;
    for (auto& t : traffic(KELVAD_SIM_FROM_DEVICE, 0x0200, mark))
        if (t.u16(2) == 3 || t.u16(2) == 8) answeredFields.push_back(t.u16(2));
    EXPECT_EQ(answeredFields, (std::vector<uint16_t>{8, 3}));
}

// Highest number of reads of 0x0310 written and not yet answered at any point of the log.
int mostOutstanding(size_t mark) {
    int outstanding = 0;
    int most = 0;
    for (const auto& t : traffic(mark)) {
        if (t.reportId() != 0x0310) continue;
        outstanding += t.toDevice() ? 1 : -1;
        most = std::max(most, outstanding);
    }
    return most;
}

std::vector<std::optional<Outcome>> readManyEnvironments(HidSerialDevice& device, int count) {
    std::vector<OutcomeProbe> probes(static_cast<size_t>(count));
    auto* env = device.protocolHandler().requestHandler().getReport<req::Environment>();
    for (auto& probe : probes) env->sendRead(probe.callback());
    std::vector<std::optional<Outcome>> outcomes;
    for (auto& probe : probes) outcomes.push_back(probe.wait());
    return outcomes;
}

TEST_F(EngineE2E, ProtocolVersion2KeepsPendingRequestsBelowTheQueueDepth) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("K-1", 2), 0);
    auto device = open("kesta", "K-1");
    ASSERT_EQ(device->protocolHandler().deviceApiVersion(), 2);
    ASSERT_TRUE(eventually([&] { return device->protocolHandler().privateImpl().queueDepth() == 3; }));
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 0, 150), 0);
    const size_t mark = kelvad_sim_traffic_count();
    for (const auto& outcome : readManyEnvironments(*device, 8)) {
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
    }
    EXPECT_EQ(mostOutstanding(mark), 3);
}

// From protocol version 3 on the depth is a credit: each depth answer lets
// depth - 1 reports out (the next depth read included) until the next answer.
TEST_F(EngineE2E, ProtocolVersion3SpendsTheQueueDepthAsACredit) {
    auto device = attachAndOpen("kesta", "K-1");
    ASSERT_EQ(device->protocolHandler().deviceApiVersion(), 3);
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 0, 150), 0);
    const size_t mark = kelvad_sim_traffic_count();
    for (const auto& outcome : readManyEnvironments(*device, 8)) {
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
    }
    int windows = 0;
    std::optional<int> sentInWindow;
    for (const auto& t : traffic(mark)) {
        const bool depthAnswer = !t.toDevice() && t.reportId() == 0x0200 && t.u16(2) == 7;
        if (depthAnswer) {
            if (sentInWindow) {
                EXPECT_LE(*sentInWindow, 3);
            }
            sentInWindow = 0;
            ++windows;
        } else if (t.toDevice() && sentInWindow) {
            ++*sentInWindow;
        }
    }
    EXPECT_GE(windows, 3);
}

// A reader whose depth read is refused: the depth stays unknown and one
// request at a time is pending, the others wait on the send list.
class UnknownDepth : public EngineE2E {
protected:
    void SetUp() override {
        EngineE2E::SetUp();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_EQ(kelvad_sim_remove_field("K-1", 7), 0);
        device = open("kesta", "K-1");
        ASSERT_FALSE(device->protocolHandler().privateImpl().queueDepth());
        ASSERT_EQ(kelvad_sim_set_no_answer("K-1", 0x0310, 1), 0);
        before = kelvad_sim_received_count(0x0310);
        auto* env = device->protocolHandler().requestHandler().getReport<req::Environment>();
        env->sendRead(pending.callback());
        env->sendRead(queued.callback());
        ASSERT_EQ(kelvad_sim_wait_received(0x0310, before + 1, 5000), 1);
    }
    // Everything that reached the reader after the mark.
    static int writtenSince(size_t mark, uint16_t reportId) {
        return static_cast<int>(traffic(KELVAD_SIM_TO_DEVICE, reportId, mark).size());
    }
    std::unique_ptr<HidSerialDevice> device;
    OutcomeProbe pending;
    OutcomeProbe queued;
    int before = 0;
};

TEST_F(UnknownDepth, AbortFailsPendingAndQueuedRequestsAndSendsAnAbortReport) {
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe done;
    device->protocolHandler().abortCommunication(true, [&, cb = done.callback()] { cb(Code::Ok, {}, 0); });
    auto pendingOutcome = pending.wait();
    auto queuedOutcome = queued.wait();
    ASSERT_TRUE(pendingOutcome && queuedOutcome);
    EXPECT_EQ(pendingOutcome->code, Code::Aborted);
    EXPECT_EQ(queuedOutcome->code, Code::Aborted);
    ASSERT_TRUE(done.wait());

    // A later request still works, and nothing of the aborted ones went out meanwhile.
    auto* status = device->protocolHandler().requestHandler().getReport<req::Status>();
    OutcomeProbe later;
    status->sendRead(later.callback());
    auto laterOutcome = later.wait();
    ASSERT_TRUE(laterOutcome);
    EXPECT_EQ(laterOutcome->code, Code::Ok);
    EXPECT_EQ(writtenSince(mark, 0x0310), 0);
    EXPECT_EQ(kelvad_sim_received_count(0x0310), before + 1);
    // The heartbeat may be pending too and get its own abort report.
    int environmentAborts = 0;
    for (const auto& report : traffic(KELVAD_SIM_TO_DEVICE, 0x0060, mark)) environmentAborts += report.u16(2) == 0x0310;
    EXPECT_EQ(environmentAborts, 1);
    EXPECT_EQ(pending.calls(), 1);
    EXPECT_EQ(queued.calls(), 1);
}

TEST_F(UnknownDepth, ClearStateAbortsEverythingUntilTheHandshakeRunsAgain) {
    const size_t mark = kelvad_sim_traffic_count();
    device->protocolHandler().clearState();
    auto pendingOutcome = pending.wait();
    auto queuedOutcome = queued.wait();
    ASSERT_TRUE(pendingOutcome && queuedOutcome);
    EXPECT_EQ(pendingOutcome->code, Code::Aborted);
    EXPECT_EQ(queuedOutcome->code, Code::Aborted);

    auto* status = device->protocolHandler().requestHandler().getReport<req::Status>();
    OutcomeProbe refused;
    status->sendRead(refused.callback());
    auto refusedOutcome = refused.wait();
    ASSERT_TRUE(refusedOutcome);
    EXPECT_EQ(refusedOutcome->code, Code::NotSupported);
    EXPECT_EQ(log.count("Sadly the requested report is not supported by the device. Requested reportid: 0x300"), 1);

    std::promise<int> handshake;
    device->protocolHandler().initialize([&](int code) { handshake.set_value(code); });
    auto result = handshake.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    OutcomeProbe later;
    status->sendRead(later.callback());
    auto laterOutcome = later.wait();
    ASSERT_TRUE(laterOutcome);
    EXPECT_EQ(laterOutcome->code, Code::Ok);
    EXPECT_EQ(writtenSince(mark, 0x0310), 0);
}

// A Tarvo (protocol 3) whose reader refuses data-field reads after the
// handshake, with each code: once the credit is spent the depth read is
// refused, and the engine goes on with an unknown depth. Every later read
// returns and the heartbeats keep reaching the reader.
TEST_F(EngineE2E, RefusedQueueDepthReadsDoNotStopTheEngine) {
    for (const int code : {1, 2, 3, 255}) {
        SCOPED_TRACE(code);
        kelvad_sim_reset();
        auto device = attachAndOpen("tarvo", "T-1");
        ASSERT_EQ(device->protocolHandler().deviceApiVersion(), 3);
        ASSERT_EQ(kelvad_sim_set_ack("T-1", rpt::wire::DataFieldReadId, code, "refused"), 0);
        const std::string refusal = "Report 0x200 failed with return code " + std::to_string(code) + " (refused).";
        const int refusalsBefore = log.count(refusal);
        // Reads spend the credit until the depth read is sent, and refused.
        for (int read = 0; read < 10 && log.count(refusal) == refusalsBefore; ++read) {
            auto outcome = readEnvironment(*device);
            ASSERT_TRUE(outcome) << "read " << read << " never returned";
            ASSERT_EQ(outcome->code, Code::Ok);
        }
        ASSERT_GT(log.count(refusal), refusalsBefore) << "no depth read was refused";
        for (int read = 0; read < 3; ++read) {
            auto outcome = readEnvironment(*device);
            ASSERT_TRUE(outcome) << "read " << read << " after the refusal never returned";
            EXPECT_EQ(outcome->code, Code::Ok);
        }
        const int heartbeats = kelvad_sim_received_count(0x0040);
        EXPECT_TRUE(eventually([&] { return kelvad_sim_received_count(0x0040) > heartbeats; }, 3000ms))
            << "the heartbeats stopped";
        EXPECT_TRUE(device->isOpen());
    }
}

// The depth read answers 300 ms late while the reader sends 300 reports of
// another requester that the host does not handle. Their acknowledgements wait
// on the reply list and hold every requestNo, so the next depth read cannot be
// numbered; the engine must still get the acknowledgements out, send the next
// read and the heartbeats.
TEST_F(EngineE2E, FloodOfUnhandledReportsWhileTheDepthReadIsLateDoesNotStopTheEngine) {
    auto device = attachAndOpen("tarvo", "T-1");
    ASSERT_EQ(device->protocolHandler().deviceApiVersion(), 3);
    ASSERT_EQ(kelvad_sim_set_delay("T-1", rpt::wire::DataFieldReadId, 0, 300), 0);
    const size_t mark = kelvad_sim_traffic_count();
    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i) {
        const auto rqValue = static_cast<uint16_t>(0x8000 | ((i % 128) << 7) | (i / 128));
        uint8_t report[64] = {};
        report[0] = 0x99;
        report[1] = 0x09;
        report[62] = static_cast<uint8_t>(rqValue);
        report[63] = static_cast<uint8_t>(rqValue >> 8);
        ASSERT_EQ(kelvad_sim_inject("T-1", report), 0);
    }
    ASSERT_TRUE(waitPrefix("Number of active requests exceeds request_info capabilities.", 5000ms))
        << "the flood did not hold every requestNo";
    // The reader answers at once from here on; a standstill does not end by that.
    ASSERT_EQ(kelvad_sim_clear_behaviour("T-1", rpt::wire::DataFieldReadId), 0);

    auto outcome = readEnvironment(*device);
    ASSERT_TRUE(outcome) << "the read never returned";
    EXPECT_EQ(outcome->code, Code::Ok);
    auto acknowledged = [&] {
        int n = 0;
        for (const auto& t : traffic(KELVAD_SIM_TO_DEVICE, 0x0020, mark)) n += t.u16(2) == 0x0999;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return acknowledged() == flood; })) << acknowledged() << " acknowledged";
    const int heartbeats = kelvad_sim_received_count(0x0040);
    EXPECT_TRUE(eventually([&] { return kelvad_sim_received_count(0x0040) > heartbeats; }, 3000ms))
        << "the heartbeats stopped";
    EXPECT_TRUE(device->isOpen());
}

TEST_F(EngineE2E, AReportNobodyHandlesIsAnsweredWithCode1) {
    auto device = attachAndOpen("kesta", "K-1");
    const struct {
        const char* name;
        uint16_t rq;
    } cases[] = {
        {"a request of the reader itself", 0x8005},
        {"a report without requester", 0x0105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = kelvad_sim_traffic_count();
        const int logged = countPrefix("Unhandled report received: ");
        uint8_t report[64] = {};
        report[0] = 0x99;
        report[1] = 0x09;
        report[2] = 0x42;
        report[62] = static_cast<uint8_t>(c.rq);
        report[63] = static_cast<uint8_t>(c.rq >> 8);
        ASSERT_EQ(kelvad_sim_inject("K-1", report), 0);
        std::vector<Traffic> answers;
        ASSERT_TRUE(eventually([&] {
            answers.clear();
            for (auto& t : traffic(KELVAD_SIM_TO_DEVICE, 0x0020, mark))
                if (t.u16(2) == 0x0999) answers.push_back(t);
            return !answers.empty();
        }));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].u16(4), 1);
        EXPECT_EQ(answers[0].rq(), c.rq);
        EXPECT_EQ(answers[0].data[6], 0) << "no text";
        EXPECT_EQ(countPrefix("Unhandled report received: "), logged + 1);
    }
    EXPECT_TRUE(device->isOpen());
}

TEST_F(EngineE2E, AThrowingCallbackEndsNothing) {
    auto device = attachAndOpen("kesta", "K-1");
    auto* env = device->protocolHandler().requestHandler().getReport<req::Environment>();
    std::atomic<int> calls{0};
    env->sendRead([&](Code, const std::any&, unsigned int) {
        ++calls;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(log.waitFor("A request callback threw an exception: boom", 5000ms));
    EXPECT_EQ(calls.load(), 1);
    auto outcome = readEnvironment(*device);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_TRUE(device->isOpen());
}

TEST_F(EngineE2E, ReportsSplitOverTwoReadsAreJoined) {
    auto device = attachAndOpen("kesta", "K-1");
    ASSERT_EQ(kelvad_sim_set_environment("K-1", -1234, 777, 1, -2, 3), 0);
    const struct {
        const char* name;
        int mode;
    } cases[] = {{"halves", KELVAD_SIM_SPLIT_HALVES}, {"second read", KELVAD_SIM_SPLIT_SECOND_READ}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The acknowledgement and the reply both come in two pieces.
        ASSERT_EQ(kelvad_sim_set_split("K-1", 0x0020, c.mode), 0);
        ASSERT_EQ(kelvad_sim_set_split("K-1", 0x0310, c.mode), 0);
        auto outcome = readEnvironment(*device);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const Env* env = payloadAs<Env>(outcome);
        ASSERT_NE(env, nullptr);
        EXPECT_FLOAT_EQ(env->temperature, -12.34f);
        EXPECT_FLOAT_EQ(env->humidity, 0.777f);
        EXPECT_EQ(env->accelerationY, -2);
    }
}

}  // namespace
}  // namespace kelvad_e2e
