/*
 * Tests the luminescence measurement driven by KestaTriggerMeasurement. trigger sends a 0x0340
 * request with the integration time and a well bitmask. The device answers with eight 0x0600 pages
 * of twelve float values each, which together make one 96-well plate. Pages must arrive in order,
 * with page 0 starting over; a gap makes the last page resend the request marked to repeat the
 * last measurement, for at most five resends. The tests also cover the integration time echoed in
 * each page, auxiliary plates, listener notifications, and the way abort and reset drop a
 * measurement that is under way.
 */
#include <array>
#include <atomic>
#include <limits>
#include <thread>

#include "reports/request/kesta_trigger_measurement.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using request::KestaTriggerMeasurement;
using Plates = std::vector<std::array<float, 96>>;

// Integration time in microseconds, as the mismatch warning prints it.
constexpr int64_t kIntegration = 2000000;
const std::string kSequenceError = "There was a sequence error. Requesting last measurement.";
const std::string kMismatchId = "com.kelvad.devices-Kesta-mismatched-luminescence-measurement-report";

// Gives every well a distinct value, for example well 1 gets 3.75, so a misplaced page or well
// shows up in the plate comparison.
float wellValue(int well) { return 0.5f + static_cast<float>(well) * 3.25f; }

class KestaTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        loadCapabilities({0x0340, 0x0600});
        captureErrors();
        kesta = &create<KestaTriggerMeasurement>();
        // Every well is selected unless a test clears the mask.
        wells.fill(true);
    }

    // Triggers a measurement and acknowledges the request it sent.
    RawReport start(Outcomes& into, int64_t integration = kIntegration) {
        kesta->trigger(integration, 0, wells.data(), into.callback());
        const RawReport request = sentOne();
        acknowledge(request);
        return request;
    }
    // Result page `page` of plate 0 (or auxiliary with flags 0) answering the request.
    static RawReport page(const RawReport& request, uint8_t page, uint32_t integration = kIntegration,
                          uint8_t flags = 0x01, uint8_t count = 8) {
        RawReport r = makeReport(0x0600, request.rq());
        r.setU8(2, page);
        r.setU8(3, count);
        r.setU32(4, integration);
        // Byte 8 carries 12500, which the completion log prints as 12.5s.
        r.setU32(8, 12500);
        // Twelve floats sent as raw bits from byte 12. page & 7 picks the row of wells, so page 7
        // holds wells 84 to 95.
        for (int k = 0; k < 12; ++k) r.setU32(12 + 4 * k, std::bit_cast<uint32_t>(wellValue((page & 7) * 12 + k)));
        r.setU8(60, flags);
        // Byte 61 is (page + 1) * 12, reaching 96 on page 7, and progress listeners hear this
        // value for an auxiliary plate.
        r.setU8(61, static_cast<uint8_t>((page + 1) * 12));
        return r;
    }
    // The engine's copy of the pending request, which a resend sends.
    RawReport stored(const RawReport& request) {
        // Looks up the pending request that a page 0 reply would match and returns the engine's
        // stored copy, which is what a resend transmits.
        const auto replyId = engine->requestInfo().findReply(page(request, 0), true);
        EXPECT_TRUE(replyId);
        return replyId ? engine->requestInfo().requestReport(*replyId) : RawReport{};
    }
    void deliverPages(const RawReport& request, const std::vector<uint8_t>& pages) {
        for (uint8_t p : pages) deliver(page(request, p));
    }
    static Plates expectedPlates() {
        Plates plates(1);
        for (int well = 0; well < 96; ++well) plates[0][well] = wellValue(well);
        return plates;
    }
    void expectOnePlate(const Outcomes& from) {
        const auto list = from.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::Ok);
        const auto* plates = std::any_cast<Plates>(&list[0].payload);
        ASSERT_NE(plates, nullptr);
        EXPECT_EQ(*plates, expectedPlates());
        // A completed plate must leave no pending request behind.
        EXPECT_TRUE(engine->requestInfo().empty());
    }

    KestaTriggerMeasurement* kesta = nullptr;
    std::array<bool, 96> wells{};
};

TEST_F(KestaTest, TriggerSendsIntegrationWellsAndSetsTheDataTimeout) {
    // Before any trigger, the 0x0600 data timeout is 110000 ms.
    EXPECT_EQ(engine->requestInfo().dataTimeout(0x0600), 110000ms) << "from construction";
    wells.fill(false);
    wells[0] = wells[9] = wells[95] = true;
    kesta->trigger(kIntegration, 0, wells.data(), outcomes.callback());
    const RawReport request = sentOne();
    EXPECT_EQ(request.reportId(), 0x0340);
    EXPECT_EQ(request.u32(2), 2000000u);
    const std::array<uint8_t, 12> channels = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    // One bit per well, eight wells to a byte from byte 6: well 0 is byte 6 bit 0, well 9 is byte
    // 7 bit 1, and well 95 is byte 17 bit 7.
    for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(request.u8(6 + i), channels[i]) << i;
    EXPECT_EQ(request.u8(18), 0);
    // Byte 19 is the repeat-last-measurement mark, which is clear on a first trigger.
    EXPECT_EQ(request.u8(19), 0);
    // Triggering raises the data timeout to 960000 ms while waiting for the first page.
    EXPECT_EQ(engine->requestInfo().dataTimeout(0x0600), 960000ms);
}

TEST_F(KestaTest, IntegrationTimesTheReaderCannotTakeAreRefusedWithoutSending) {
    const struct {
        int64_t us;
        bool fits;
    } cases[] = {
        {0, false},
        {-1, false},
        {1, true},
        {4294967295LL, true},
        {4294967296LL, false},
        // Cut to 32 bits this would read 2000000 µs on the reader.
        {(int64_t{1} << 40) + kIntegration, false},
        {std::numeric_limits<int64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        // Only 1 to 2^32 - 1 µs fits. Zero, negatives and anything wider are refused instead of
        // being cut to 32 bits.
        EXPECT_EQ(KestaTriggerMeasurement::integrationTimeFits(c.us), c.fits);
        Outcomes local;
        kesta->trigger(c.us, 0, wells.data(), local.callback());
        const auto out = stepAndWrite();
        if (c.fits) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].u32(2), static_cast<uint32_t>(c.us));
            // Aborting clears the sent request so the next case starts with nothing pending.
            engine->abortCommunication(false);
            step();
        } else {
            EXPECT_TRUE(out.empty());
            const auto list = local.list();
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].code, Code::Failed);
            EXPECT_TRUE(payloadEmpty(list[0]));
        }
    }
}

// Pages in order complete at once; pages out of order make the last page send
// the request again, marked to repeat the last measurement, whose pages then
// complete it. A page 0 starts the transmission over.
TEST_F(KestaTest, PagesOutOfOrderAskForTheLastMeasurementAgain) {
    const struct {
        const char* name;
        std::vector<uint8_t> pages;
        bool resend;
    } cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5, 6, 7}, false},
        {"page 2 missing", {0, 1, 3, 4, 5, 6, 7}, true},
        {"pages 3 and 4 swapped", {0, 1, 2, 4, 3, 5, 6, 7}, true},
        {"page 5 twice", {0, 1, 2, 3, 4, 5, 5, 6, 7}, true},
        {"restart after a gap", {0, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}, false},
        {"restart midway", {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes local;
        const int sequenceLines = logs.count("Got kesta_measurement_in_t with unexpected sequence number.");
        const int errorLines = logs.countContaining(HidLogLevel::Error, kSequenceError);
        const RawReport request = start(local);
        // Delivers every page except the last one, so the resend decision can be watched on its
        // own.
        deliverPages(request, {c.pages.begin(), c.pages.end() - 1});
        // The first result page already sets the repeat mark in the stored request, so any later
        // resend asks for the last measurement.
        EXPECT_EQ(stored(request).u8(19), 0x01) << "marked by the first result page";
        // While pages are flowing, the data timeout drops to 5000 ms between pages.
        EXPECT_EQ(engine->requestInfo().dataTimeout(0x0600), 5000ms);
        // feed hands in the page without running the engine, so stepAndWrite below captures any
        // resend it triggers.
        feed(page(request, c.pages.back()));
        const auto out = stepAndWrite();
        if (!c.resend) {
            EXPECT_TRUE(out.empty());
            expectOnePlate(local);
            EXPECT_EQ(logs.countContaining(HidLogLevel::Error, kSequenceError), errorLines);
            continue;
        }
        // The sequence problem is logged at least once, plus exactly one error line saying the
        // last measurement is requested.
        EXPECT_GT(logs.count("Got kesta_measurement_in_t with unexpected sequence number."), sequenceLines);
        EXPECT_EQ(logs.countContaining(HidLogLevel::Error, kSequenceError), errorLines + 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].reportId(), 0x0340);
        EXPECT_EQ(out[0].u8(19), 0x01) << "the resent request repeats the last measurement";
        // The resend keeps the original integration time.
        EXPECT_EQ(out[0].u32(2), request.u32(2));
        EXPECT_TRUE(local.list().empty());
        acknowledge(out[0]);
        deliverPages(out[0], {0, 1, 2, 3, 4, 5, 6, 7});
        expectOnePlate(local);
    }
}

TEST_F(KestaTest, AGapThatNeverClosesFailsAfterFiveResends) {
    RawReport sent = start(outcomes);
    int resends = 0;
    // Each round repeats the gap at page 2. The cap of 10 only stops a runaway loop if the limit
    // were missing.
    while (outcomes.list().empty() && resends < 10) {
        deliverPages(sent, {0, 1, 3, 4, 5, 6});
        feed(page(sent, 7));
        const auto out = stepAndWrite();
        // When no resend goes out, the request has failed, and the outcome check below confirms
        // it.
        if (out.empty()) break;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].u8(19), 0x01);
        ++resends;
        sent = out[0];
        acknowledge(sent);
    }
    // Five resends are allowed, and the sixth gap fails the request instead of sending.
    EXPECT_EQ(resends, 5);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Failed);
    EXPECT_TRUE(engine->requestInfo().empty());
}

TEST_F(KestaTest, ARepliedIntegrationTimeMustBeTheConfiguredOne) {
    const struct {
        int64_t configured;
        uint32_t received;
        bool match;
    } cases[] = {
        {kIntegration, 2000000, true},
        {kIntegration, 1999999, false},
        {100000, 0, false},
        // Zero-extended: the top bit is no sign.
        {4294967295LL, 0xFFFFFFFFu, true},
        {4294967295LL, 0x7FFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.configured << " " << c.received);
        Outcomes local;
        // errorTexts is cleared per case so each mismatch is checked to produce exactly one error.
        errorTexts.clear();
        const std::string warning =
            fmt::format("Got incompatible kesta_measurement_in_t report: \n\tConfigured: Integration time = {}us "
                        "\n\tReceived: Integration time = {}us",
                        c.configured, c.received);
        const RawReport request = start(local, c.configured);
        // Every page echoes c.received as its integration time, and it is compared with the
        // configured value.
        for (uint8_t p = 0; p < 8; ++p) deliver(page(request, p, c.received));
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(engine->requestInfo().empty());
        if (c.match) {
            EXPECT_EQ(list[0].code, Code::Ok);
            EXPECT_TRUE(errorTexts.empty());
            continue;
        }
        EXPECT_EQ(list[0].code, Code::Failed);
        EXPECT_TRUE(payloadEmpty(list[0]));
        using Error = std::pair<int, std::string>;
        // The mismatch raises error 0x8001 with the mismatch identifier and completes the request
        // as Failed with no plate.
        EXPECT_EQ(errorTexts, (std::vector<Error>{{0x8001, kMismatchId}}));
        int main = 0, device = 0;
        for (const auto& line : logs.lines()) {
            if (line.message != warning || line.level != HidLogLevel::Warning) continue;
            main += line.category == LogCategory;
            device += line.category == DeviceLogCategory;
        }
        EXPECT_EQ(main, 1);
        // The warning goes to both the main log and the device log, once each.
        EXPECT_EQ(device, 1);
        // The buffers went with the mismatch: a late page belongs to nothing.
        const int unexpected = logs.count("Got unexpected kesta_measurement_in_t report.");
        deliver(page(request, 0, c.received));
        EXPECT_EQ(logs.count("Got unexpected kesta_measurement_in_t report."), unexpected + 1);
    }
}

TEST_F(KestaTest, PagesAreLoggedAndTheCompletionTold) {
    std::vector<std::string> texts;
    // The text listener gets one line per page, and the returned id is used to remove it later.
    const uint64_t id = kesta->addTextListener([&](const std::string& t) { texts.push_back(t); });
    std::vector<bool> completions;
    std::vector<int> progress;
    kesta->completionListeners.add([&](bool flag) { completions.push_back(flag); });
    kesta->progressListeners.add([&](int percent) { progress.push_back(percent); });
    const RawReport request = start(outcomes);
    deliverPages(request, {0, 1, 2, 3, 4, 5, 6});
    // Flags 0x09 on the last page mark the plate complete, which fires completion (true) and
    // progress 100.
    deliver(page(request, 7, kIntegration, 0x09));
    EXPECT_EQ(completions, std::vector<bool>{true});
    EXPECT_EQ(progress, std::vector<int>{100});
    EXPECT_EQ(logs.count("Luminescence measurement completed in 12.5s"), 1);
    ASSERT_EQ(texts.size(), 8u);
    // Page 0 printed as its twelve well values, separated by spaces.
    EXPECT_EQ(texts[0], "0.5 3.75 7 10.25 13.5 16.75 20 23.25 26.5 29.75 33 36.25");
    int deviceLines = 0;
    for (const auto& line : logs.lines())
        deviceLines += line.category == DeviceLogCategory && line.level == HidLogLevel::Debug && line.message == texts[0];
    EXPECT_EQ(deviceLines, 1);
    kesta->removeTextListener(id);
    // Once the listener is removed, a further page adds no text.
    deliver(page(request, 0));
    EXPECT_EQ(texts.size(), 8u);
}

TEST_F(KestaTest, AuxiliaryPagesGoToTheirListenersAndTheRequestWaitsOn) {
    Plates aux;
    std::vector<int> progress;
    kesta->auxListeners.add([&](const Plates& plates) { aux = plates; });
    kesta->progressListeners.add([&](int percent) { progress.push_back(percent); });
    const RawReport request = start(outcomes);
    // Flags 0x00 make these eight pages an auxiliary plate: it goes to the aux listeners and does
    // not complete the request.
    for (uint8_t p = 0; p < 8; ++p) deliver(page(request, p, kIntegration, 0x00));
    EXPECT_EQ(aux, expectedPlates());
    // The auxiliary plate reports progress once, with 96 from the last page's byte 61.
    EXPECT_EQ(progress, std::vector<int>{96});
    EXPECT_TRUE(outcomes.list().empty());
    EXPECT_FALSE(engine->requestInfo().empty());
    deliverPages(request, {0, 1, 2, 3, 4, 5, 6, 7});
    expectOnePlate(outcomes);
}

// After an abort the measurement it cut off takes no more pages, also not
// those of another request that waits for them (here one sent past the
// report, as code that drives the engine directly may).
TEST_F(KestaTest, AnAbortEndsTheMeasurement) {
    const RawReport request = start(outcomes);
    deliverPages(request, {0, 1, 2});
    engine->abortCommunication(false);
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Aborted);

    Outcomes other;
    // Sends a request with the same bytes straight through the engine, expecting
    // KestaTriggerMeasurement::ReplyId, so a pending request exists for the remaining pages.
    engine->sendRequest(request, {KestaTriggerMeasurement::ReplyId}, other.callback());
    acknowledge(sentOne());
    deliverPages(request, {3, 4, 5, 6, 7});
    // All five remaining pages are logged as unexpected instead of joining pages 0 to 2.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Debug, "Got unexpected kesta_measurement_in_t report."), 5);
    EXPECT_TRUE(other.list().empty()) << "no plate joined from pages of two requests";
}

// An abort resets the measurement on the protocol thread whenever the HID
// thread loses the reader, also while the task thread sets up a trigger.
TEST_F(KestaTest, AResetDuringATriggerLeavesTheStateWhole) {
    std::atomic<bool> triggering{true};
    // Calls reset repeatedly on a second thread while the main thread issues 200 triggers without
    // callbacks.
    std::thread protocolThread([&] {
        while (triggering) kesta->reset();
    });
    for (int i = 0; i < 200; ++i) kesta->trigger(kIntegration, 0, wells.data(), std::nullopt);
    triggering = false;
    protocolThread.join();
    // The abort clears the requests those triggers queued.
    engine->abortCommunication(false);
    step();

    // A normal measurement afterwards must still complete, which shows the races left its state
    // consistent.
    const RawReport request = start(outcomes);
    deliverPages(request, {0, 1, 2, 3, 4, 5, 6, 7});
    expectOnePlate(outcomes);
}

TEST_F(KestaTest, PagesOutsideAMeasurementAreOnlyLogged) {
    const RawReport request = start(outcomes);
    deliverPages(request, {0, 1, 2, 3, 4, 5, 6, 7});
    expectOnePlate(outcomes);
    // After completion, and after an abort dropped the buffers.
    deliver(page(request, 3));
    kesta->trigger(kIntegration, 0, wells.data(), outcomes.callback());
    const RawReport second = sentOne();
    acknowledge(second);
    // Aborting the second trigger drops its buffers, so its page 0 is logged as unexpected too.
    engine->abortCommunication(false);
    step();
    deliver(page(second, 0));
    EXPECT_EQ(logs.countContaining(HidLogLevel::Debug, "Got unexpected kesta_measurement_in_t report."), 2);
    // Neither stray page is reported as an unhandled report.
    EXPECT_EQ(logs.countContaining("Unhandled report received"), 0);
    ASSERT_EQ(outcomes.list().size(), 2u);
    EXPECT_EQ(outcomes.list()[1].code, Code::Aborted);
}

}  // namespace
}  // namespace report_test
