/*
 * Tests the Tarvo trigger measurement. The reader answers a trigger with numbered pages, and the
 * report joins result pages (flag 0x01) into plates for the caller and the result listeners, and
 * auxiliary pages (flag 0x02) into plates for the aux listeners. A gap or reordering in the page
 * numbers makes the report resend the stored 0x0320 request with the repeat bit 0x08 set in byte
 * 7, at most five times before failing. A wavelength mismatch, a reset or an abort ends the
 * measurement, so later pages are logged as unexpected. A calibration ends with a status read that
 * the caller's outcome waits for.
 */
#include "reports/request/tarvo_status.h"
#include "reports/request/tarvo_trigger_measurement.h"
#include "tests/reports/abs_measurement_fixture.h"

namespace report_test {
namespace {

using request::TarvoTriggerMeasurement;

const std::string kOutOfOrder = "Got tarvo_measurement_in_t with unexpected sequence number.";
const std::string kSequenceError = "There was a sequence error. Requesting last measurement.";

class TarvoMeasurementTest : public AbsMeasurementTest {
protected:
    // Tests call this once per engine and keep the returned reference.
    TarvoTriggerMeasurement& tarvo() { return create<TarvoTriggerMeasurement>(); }

    // Delivers the pages in the given order; returns what the engine wrote meanwhile.
    std::vector<RawReport> deliverPages(const RawReport& request, const std::vector<int>& order, uint8_t flags,
                                        int16_t sig = 450, int16_t ref = 0) {
        // Each page carries count 8 and is stepped on its own, so any report the engine writes in
        // reaction lands in order right after the page that caused it.
        std::vector<RawReport> out;
        for (int number : order) {
            feed(page(request, number, 8, sig, ref, flags));
            for (auto& r : stepAndWrite()) out.push_back(r);
        }
        return out;
    }
    static std::vector<int> allPages() { return {0, 1, 2, 3, 4, 5, 6, 7}; }
};

TEST_F(TarvoMeasurementTest, TheTriggerGoesOutAsLaidOutAndWaitsForPages) {
    auto& report = tarvo();
    EXPECT_TRUE(report.isSupported());
    report.trigger(450, 0, 1, outcomes.callback());
    const RawReport request = sentOne();
    const uint8_t head[] = {0x20, 0x03, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x01};
    for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(request.u8(i), head[i]) << "byte " << i;
    // Everything after the head must be zero, up to byte 61.
    for (std::size_t i = 8; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << "byte " << i;
    // Once the trigger is out, the request info holds a data timeout under 0x0500.
    EXPECT_EQ(engine->requestInfo().dataTimeout(0x0500), 110s);
}

// Out of order ends in a resend of the stored request with the repeat bit, and
// the repeated pages complete the measurement with the reader's values.
TEST_F(TarvoMeasurementTest, PagesInAndOutOfOrder) {
    struct Case {
        const char* name;
        std::vector<int> order;
        bool resent;
    };
    // Any page that is not the next expected number counts as out of order, even when all eight
    // arrive; "last page first" fails at its very first page.
    const Case cases[] = {
        {"in order", allPages(), false},
        {"page 2 missing", {0, 1, 3, 4, 5, 6, 7}, true},
        {"pages 3 and 4 swapped", {0, 1, 2, 4, 3, 5, 6, 7}, true},
        {"last page first", {7, 0, 1, 2, 3, 4, 5, 6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Outcomes heard;
        auto& report = tarvo();
        std::vector<Plates> told;
        report.resultListeners.add([&](const Plates& plates) { told.push_back(plates); });
        const RawReport request = triggered(report, 450, 0, heard);
        const int warnings = logs.count(kOutOfOrder);
        const int errorsBefore = logs.count(kSequenceError);
        const auto out = deliverPages(request, c.order, 0x01);
        // On a gap the report writes the stored request again with byte 7 at 0x09, the trigger's
        // 0x01 plus the repeat bit 0x08. It logs exactly one sequence error and holds the outcome
        // back. After the acknowledgement, the eight repeated pages flagged 0x09 complete the
        // measurement without any further write.
        if (c.resent) {
            ASSERT_GE(out.size(), 1u);
            EXPECT_EQ(out[0].reportId(), 0x0320);
            EXPECT_EQ(out[0].u8(7), 0x09) << "asks for the last measurement again";
            EXPECT_GT(logs.count(kOutOfOrder), warnings);
            EXPECT_EQ(logs.count(kSequenceError), errorsBefore + 1);
            EXPECT_TRUE(heard.list().empty());
            acknowledge(out[0]);
            EXPECT_TRUE(deliverPages(out[0], allPages(), 0x09).empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(logs.count(kOutOfOrder), warnings);
        }
        const Plates plates = onlyPlates(heard);
        ASSERT_EQ(plates.size(), 1u);
        EXPECT_EQ(plates[0], expectedPlate());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], plates);
        // Either path leaves no request stored in the engine's request info.
        EXPECT_TRUE(engine->requestInfo().empty());
    }
}

TEST_F(TarvoMeasurementTest, TheFirstResultPageMarksTheStoredRequestForARepeat) {
    auto& report = tarvo();
    const RawReport request = triggered(report, 450, 0, outcomes, 2);
    // findReply locates the stored request that a page 0 would answer; with the trailing 2 in
    // triggered, its byte 7 starts at 0x02.
    const auto replyId = engine->requestInfo().findReply(page(request, 0, 8, 450, 0, 0x01), true);
    ASSERT_TRUE(replyId);
    deliverPages(request, {0}, 0x02);
    EXPECT_EQ(engine->requestInfo().requestReport(*replyId).u8(7), 0x02) << "auxiliary pages leave it";
    deliverPages(request, {0}, 0x01);
    // The first result page sets the repeat bit, 0x02 | 0x08 = 0x0A, so any later resend asks for
    // the last measurement.
    EXPECT_EQ(engine->requestInfo().requestReport(*replyId).u8(7), 0x0A);
}

// A reader that never closes the gap: the request is sent again five times, each
// time asking for the last measurement, and then fails.
TEST_F(TarvoMeasurementTest, SequenceErrorResendsAreBounded) {
    auto& report = tarvo();
    RawReport request = triggered(report, 450, 0, outcomes);
    int resends = 0;
    // At most ten transmissions, stopping once an outcome arrives or nothing is written. Every
    // transmission misses page 2, and each resend is acknowledged before its pages are delivered.
    for (int transmission = 0; transmission < 10 && outcomes.size() == 0; ++transmission) {
        const auto out = deliverPages(request, {0, 1, 3, 4, 5, 6, 7}, transmission == 0 ? 0x01 : 0x09);
        if (out.empty()) break;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].u8(7), 0x09);
        ++resends;
        request = out[0];
        acknowledge(request);
    }
    // Five resends, then the sixth gap fails the request instead of resending it: one sequence
    // error per transmission, six in all, and no stored request remains.
    EXPECT_EQ(resends, 5);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Failed);
    EXPECT_TRUE(payloadEmpty(list[0]));
    EXPECT_TRUE(engine->requestInfo().empty());
    EXPECT_EQ(logs.count(kSequenceError), 6);
}

TEST_F(TarvoMeasurementTest, AReplyForOtherWavelengthsFailsWithTheMismatchError) {
    struct Case {
        uint16_t sig, ref;          // configured
        int16_t gotSig, gotRef;     // received
        bool match;
    };
    // The signal must match exactly. A configured reference of 0 accepts a received -1, but the
    // other pairs must be equal, so 450/620 against 450/0 and 450/0 against 450/620 both fail.
    const Case cases[] = {
        {450, 0, 450, 0, true},     {450, 0, 450, -1, true},  {450, 620, 450, 620, true},
        {450, 620, 450, 0, false},  {450, 0, 540, 0, false},  {450, 0, 450, 620, false},
        {450, 620, 450, 540, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sig << "/" << c.ref << " got " << c.gotSig << "/" << c.gotRef);
        restart();
        Outcomes heard;
        auto& report = tarvo();
        std::vector<Plates> told;
        report.resultListeners.add([&](const Plates& plates) { told.push_back(plates); });
        const int mismatchLines = logs.countContaining("Got incompatible tarvo_measurement_in_t report:");
        const RawReport request = triggered(report, c.sig, c.ref, heard);
        deliverPages(request, allPages(), 0x01, c.gotSig, c.gotRef);
        const auto list = heard.list();
        ASSERT_EQ(list.size(), 1u);
        ASSERT_EQ(told.size(), 1u);
        if (c.match) {
            EXPECT_EQ(list[0].code, Code::Ok);
            EXPECT_NE(platesOf(list[0]), nullptr);
            EXPECT_TRUE(errorTexts.empty());
            continue;
        }
        // On a mismatch the result listeners still hear once, with empty plates. The caller gets
        // Failed with no payload, and the error handler gets a single 0x8001 text.
        EXPECT_EQ(list[0].code, Code::Failed);
        EXPECT_TRUE(payloadEmpty(list[0]));
        EXPECT_TRUE(told[0].empty());
        ASSERT_EQ(errorTexts.size(), 1u);
        EXPECT_EQ(errorTexts[0], (std::pair<int, std::string>{
                                     0x8001, "com.kelvad.devices-Tarvo-mismatched-absorbance-measurement-report"}));
        // Two incompatible lines are logged per mismatch.
        EXPECT_EQ(logs.countContaining("Got incompatible tarvo_measurement_in_t report:"), mismatchLines + 2);
        // The measurement is over: a further page belongs to none.
        const int unexpected = logs.count("Got unexpected tarvo_measurement_in_t report.");
        deliverPages(request, {0}, 0x01);
        EXPECT_EQ(logs.count("Got unexpected tarvo_measurement_in_t report."), unexpected + 1);
    }
    // Only the 450/620 against 450/0 case produces this exact text, and its two lines are all of
    // them.
    EXPECT_EQ(logs.count("Got incompatible tarvo_measurement_in_t report:\n\tConfigured: Signal = 450nm / Reference = "
                         "620nm\n\tReceived: Signal = 450nm / Reference = 0nm"),
              2);
}

TEST_F(TarvoMeasurementTest, PlacementCountsAndAuxiliaryPages) {
    auto& report = tarvo();
    std::vector<Plates> aux;
    report.auxListeners.add([&](const Plates& plates) { aux.push_back(plates); });
    const RawReport request = triggered(report, 450, 0, outcomes);
    // Eight auxiliary pages: the listeners hear them and the request waits on.
    deliverPages(request, allPages(), 0x02);
    ASSERT_EQ(aux.size(), 1u);
    ASSERT_EQ(aux[0].size(), 1u);
    EXPECT_EQ(aux[0][0], expectedPlate());
    EXPECT_TRUE(outcomes.list().empty());
    // Sixteen result pages make two plates; page 8 starts the second.
    for (int number = 0; number < 16; ++number) {
        // Pages 8 to 15 carry 1000.0f, which tells the second plate apart from the first.
        feed(page(request, number, 16, 450, 0, 0x01, number < 8 ? 0.0f : 1000.0f));
        step();
    }
    const Plates plates = onlyPlates(outcomes);
    ASSERT_EQ(plates.size(), 2u);
    EXPECT_EQ(plates[0], expectedPlate());
    EXPECT_EQ(plates[1], expectedPlate(1000.0f));

    // A page count of 0 or 1 makes the page the last one.
    for (int count : {0, 1}) {
        SCOPED_TRACE(count);
        Outcomes heard;
        // The same report takes a new trigger once the previous measurement has completed.
        const RawReport again = triggered(report, 450, 0, heard);
        feed(page(again, 0, count, 450, 0, 0x01));
        step();
        EXPECT_EQ(onlyPlates(heard).size(), 1u);
    }
}

TEST_F(TarvoMeasurementTest, PagesOfNoMeasurementAreLoggedAndConsumed) {
    auto& report = tarvo();
    std::vector<std::string> texts;
    report.addTextListener(1, [&](const std::string& text) { texts.push_back(text); });
    // A page answering rq 0x4000 belongs to no measurement. It is logged as unexpected and
    // consumed, never as unhandled, and text listener 1 still gets a header line and a
    // 120-character value line.
    deliver(page(makeReport(0, 0x4000), 0, 8, 450, 620, 0x01));
    EXPECT_EQ(logs.count("Got unexpected tarvo_measurement_in_t report."), 1);
    EXPECT_EQ(logs.countContaining("Unhandled report received"), 0);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "450 nm/ 620 nm  0x1");
    EXPECT_EQ(texts[1].size(), 120u);
    EXPECT_EQ(texts[1].substr(0, 20), "    0.250     1.250 ");
    deliver(page(makeReport(0, 0x4000), 0, 8, 450, 0, 0x0B));
    // With reference 0 the header drops the reference part; the flags print in uppercase hex
    // without padding.
    EXPECT_EQ(texts[2], "450 nm 0xB");
    EXPECT_EQ(logs.count("450 nm 0xB"), 1) << "on the device log category";
}

// A calibration is answered by a page that ends it at once; the caller then
// hears the reader's status.
TEST_F(TarvoMeasurementTest, ACalibrationEndsWithTheStatus) {
    create<request::TarvoStatus>();
    auto& report = tarvo();
    report.calibrate(450, 620, 0, outcomes.callback());
    const RawReport request = sentOne();
    // Byte 6 is 1 for a calibration, where the measurement trigger has 0.
    EXPECT_EQ(request.u8(6), 1);
    acknowledge(request);
    // Flags 0x10 with count 1 end the calibration at once. Feeding the page makes the report write
    // a 0x0300 status read, and the caller hears nothing until that read is answered.
    RawReport done = page(request, 0, 1, 0, 0, 0x10);
    feed(done);
    const RawReport status = sentOne();
    ASSERT_EQ(status.reportId(), 0x0300);
    EXPECT_TRUE(outcomes.list().empty());
    acknowledge(status);
    RawReport reply = makeReport(0x0300, status.rq());
    reply.setU8(2, 1);
    // Byte 2 of the status reply set to 1 comes back as initialized in the caller's StatusResult.
    deliver(reply);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    const auto* result = std::any_cast<request::Status::StatusResult>(&list[0].payload);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->initialized);
    // The reference 620 is recorded alongside the signal 450.
    EXPECT_EQ(report.calibratedWavelengths(), (std::vector<int>{450, 620}));

    // A refused calibration reaches the caller without a status read.
    Outcomes refused;
    report.calibrate(540, 0, 0, refused.callback());
    // Acknowledgement code 2 refuses the calibration. The caller gets DeviceError2 at once, no
    // status read is written, and the report leaves the calibrating state.
    acknowledge(sentOne(), 2);
    EXPECT_TRUE(written().empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused.list()[0].code, Code::DeviceError2);
    EXPECT_FALSE(report.calibrating());
}

TEST_F(TarvoMeasurementTest, AResetEndsTheMeasurement) {
    auto& report = tarvo();
    const RawReport request = triggered(report, 450, 0, outcomes);
    deliverPages(request, {0, 1}, 0x01);
    // After the reset, page 2 no longer continues the measurement and is logged once as
    // unexpected.
    report.reset();
    deliverPages(request, {2}, 0x01);
    EXPECT_EQ(logs.count("Got unexpected tarvo_measurement_in_t report."), 1);
}

// Pages that arrive after an abort belong to no measurement: they are not
// joined with those from before it.
TEST_F(TarvoMeasurementTest, AnAbortEndsTheMeasurement) {
    auto& report = tarvo();
    const RawReport request = triggered(report, 450, 0, outcomes);
    deliverPages(request, {0, 1}, 0x01);
    // The abort completes the pending request as Aborted. Each of the six later pages is then
    // logged as unexpected and none as out of order, and no second outcome follows.
    engine->abortCommunication(false);
    step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Aborted);
    deliverPages(request, {2, 3, 4, 5, 6, 7}, 0x01);
    EXPECT_EQ(logs.count("Got unexpected tarvo_measurement_in_t report."), 6);
    EXPECT_EQ(logs.count(kOutOfOrder), 0);
    EXPECT_EQ(outcomes.size(), 1u);
}

}  // namespace
}  // namespace report_test
