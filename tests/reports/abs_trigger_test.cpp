// The calibration sequence and the text listeners that both absorbance triggers share.
#include "reports/request/pelto_status.h"
#include "reports/request/pelto_trigger_measurement.h"
#include "tests/reports/abs_measurement_fixture.h"

namespace report_test {
namespace {

using request::PeltoTriggerMeasurement;

// Adds a helper on top of AbsMeasurementTest; all calls in one test report to the fixture's single
// outcomes collector.
class AbsTriggerTest : public AbsMeasurementTest {
protected:
    // Calibrates and answers as told: a status reply, or a refusal with the code.
    RawReport calibrateWith(request::AbsTriggerMeasurement& report, short sig, short ref, uint16_t refusal) {
        report.calibrate(sig, ref, 0, outcomes.callback());
        const RawReport request = sentOne();
        acknowledge(request, refusal);
        // A refused calibration gets no status reply, because the refusal already ended it.
        if (refusal == 0) deliver(makeReport(0x0300, request.rq()));
        return request;
    }
};

TEST_F(AbsTriggerTest, ACalibrationSequenceCountsWhatTheReaderConfirmed) {
    struct Step {
        const char* what;  // "cal", "measure" or "reset"
        short sig, ref;
        uint16_t refusal;
        int isRef;  // sent with the calibration
        std::vector<int> calibrated;
        bool calibrating;
    };
    // Byte 6 is 1 when a calibration starts a sequence and 2 when it continues one. A signal or
    // reference of 0 or below is not added to the list: 450/-5 adds 450, and 0/405 adds 405. A
    // refusal keeps the confirmed list but ends the sequence, so the next calibration sends 1 and
    // the list restarts at {620}. A measurement ends the sequence but keeps its list, while reset
    // empties the list.
    const Step steps[] = {
        {"cal", 450, 620, 0, 1, {450, 620}, true},
        {"cal", 620, 0, 0, 2, {450, 620, 620}, true},
        {"cal", 540, 0, 0, 2, {450, 620, 620, 540}, true},
        // the same wavelength as the last one starts over
        {"cal", 540, 0, 0, 1, {540}, true},
        {"cal", 450, -5, 0, 2, {540, 450}, true},
        {"cal", 0, 405, 0, 2, {540, 450, 405}, true},
        // a refused calibration ends the sequence and keeps what was confirmed
        {"cal", 620, 0, 2, 2, {540, 450, 405}, false},
        {"cal", 620, 0, 0, 1, {620}, true},
        {"measure", 620, 0, 0, 0, {620}, false},
        {"cal", 620, 0, 0, 1, {620}, true},
        {"cal", 450, 0, 0, 2, {620, 450}, true},
        {"reset", 0, 0, 0, 0, {}, false},
        {"cal", 450, 0, 0, 1, {450}, true},
    };
    // The reader's status answers a calibration; its report completes the request.
    create<request::PeltoStatus>();
    auto& report = create<PeltoTriggerMeasurement>();
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++ << " " << s.what << " " << s.sig);
        const std::string what = s.what;
        if (what == "cal") {
            const RawReport request = calibrateWith(report, s.sig, s.ref, s.refusal);
            EXPECT_EQ(request.u16(0), 0x0320);
            EXPECT_EQ(request.i16(2), s.sig);
            EXPECT_EQ(request.i16(4), s.ref);
            EXPECT_EQ(request.u8(6), s.isRef);
            EXPECT_EQ(request.u8(7), 0);
        } else if (what == "measure") {
            // A measurement trigger sends 0 at byte 6, the byte where calibrations put 1 or 2.
            report.trigger(static_cast<uint16_t>(s.sig), 0, 1, outcomes.callback());
            const RawReport request = sentOne();
            EXPECT_EQ(request.u8(6), 0);
            acknowledge(request);
            // A 0x0400 report with the trigger's request number completes the measurement, so the
            // next step starts from a finished request.
            RawReport final = makeReport(0x0400, request.rq());
            final.setI32(2, 1);
            final.setI32(6, 1);
            final.setI32(10, 1);
            final.setI32(14, 1);
            final.setU8(24, 1);
            deliver(final);
        } else {
            report.reset();
        }
        EXPECT_EQ(report.calibratedWavelengths(), s.calibrated);
        EXPECT_EQ(report.calibrating(), s.calibrating);
    }
    // Refused, completed and reset steps alike must leave no request pending.
    EXPECT_TRUE(engine->requestInfo().empty());
}

// An abort between two calibrations ends the sequence: the next calibration
// starts one of its own.
TEST_F(AbsTriggerTest, AnAbortEndsTheCalibrationSequence) {
    create<request::PeltoStatus>();
    auto& report = create<PeltoTriggerMeasurement>();
    // A first calibration sends 1 at byte 6.
    EXPECT_EQ(calibrateWith(report, 450, 0, 0).u8(6), 1);
    ASSERT_TRUE(report.calibrating());
    // After an abort the confirmed list is emptied, unlike a refusal, which keeps it.
    engine->abortCommunication(false);
    step();
    EXPECT_FALSE(report.calibrating());
    EXPECT_TRUE(report.calibratedWavelengths().empty());
    // The next calibration sends 1 again, and the list holds only its own wavelength.
    EXPECT_EQ(calibrateWith(report, 620, 0, 0).u8(6), 1);
    EXPECT_EQ(report.calibratedWavelengths(), std::vector<int>{620});
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& outcome : list) EXPECT_EQ(outcome.code, Code::Ok);
}

TEST_F(AbsTriggerTest, TextListenersAreKeptByIdAndTheFirstOneStays) {
    auto& report = create<PeltoTriggerMeasurement>();
    std::vector<std::string> heard;
    report.addTextListener(0, [&](const std::string& t) { heard.push_back("zero " + t); });
    report.addTextListener(7, [&](const std::string& t) { heard.push_back("f " + t); });
    report.addTextListener(7, [&](const std::string& t) { heard.push_back("g " + t); });
    RawReport reading = makeReport(0x0400, 0x4000);
    reading.setI32(2, 500);
    reading.setI32(6, 1000);
    reading.setI32(10, 1000);
    reading.setI32(14, 1000);
    // The signal is half of its zero and the reference equals its zero; 0.301 is log10 of
    // 1000/500.
    deliver(reading);
    // Both lines come from the first listener under id 7; the later one under id 7 is never
    // called, and the one under id 0 hears nothing.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], "f Transient measurement received: 0.301 OD");
    EXPECT_EQ(heard[1],
              "f data_signal = 500\tdata_signal_zero = 1000\tdata_reference =1000\tdata_reference_zero =1000"
              "\tduration_ms=0\twavelenth=0\trawData=0 0 0 0");
    report.removeTextListener(0);
    // Id 9 was never added, so removing it has no visible effect.
    report.removeTextListener(9);
    report.removeTextListener(7);
    deliver(reading);
    // After id 7 is removed, a second reading reaches no listener.
    EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
}  // namespace report_test
