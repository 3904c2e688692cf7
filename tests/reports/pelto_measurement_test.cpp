/*
 * Exercises the Pelto trigger measurement in two ways. The first is the static microOd conversion
 * of a four-value reading into micro-OD. The second is the report's handling of 0x0400 reading
 * replies: transient readings never complete the request, and a final one completes it with an Ok
 * or Failed outcome. The report tests build replies with the reading helper against the request
 * that the fixture's triggered call returns. They then deliver the replies one at a time and check
 * outcomes, OD listener calls and log counts.
 */
#include <cmath>

#include "reports/request/pelto_trigger_measurement.h"
#include "tests/reports/abs_measurement_fixture.h"

namespace report_test {
namespace {

using request::PeltoTriggerMeasurement;
using Reading = PeltoTriggerMeasurement::Reading;

// Expected micro-OD for a ratio of one half: -log10(1/2) equals log10(2), scaled by one million
// and rounded to the nearest integer.
const int kLog2 = static_cast<int>(std::lround(std::log10(2.0) * 1000000.0));  // 301030

class PeltoMeasurementTest : public AbsMeasurementTest {
protected:
    // Builds a 0x0400 reply that carries the request's rq, so that it answers that request. Bytes
    // 2 to 17 hold the four reading values as 32-bit integers, and byte 24 is 1 only for the final
    // reading. The other fields get fixed values that these tests never vary.
    static RawReport reading(const RawReport& request, const Reading& r, bool final) {
        RawReport report = makeReport(0x0400, request.rq());
        report.setI32(2, r.signal);
        report.setI32(6, r.reference);
        report.setI32(10, r.signalZero);
        report.setI32(14, r.referenceZero);
        report.setU32(18, 1500);
        report.setU16(22, 450);
        report.setU8(24, final ? 1 : 0);
        for (int i = 0; i < 4; ++i) report.setU32(26 + 4 * i, 100u + i);
        return report;
    }
};

TEST_F(PeltoMeasurementTest, OpticalDensityInMillionths) {
    struct Case {
        Reading r;  // signal, reference, signal zero, reference zero
        std::optional<int> microOd;
    };
    // The expectations fit minus log10 of (signal / signal zero) divided by (reference / reference
    // zero), in millionths: {500, 1000, 1000, 1000} gives 0.5 and so kLog2. A signal ratio below
    // 1/100000, zero or negative caps at 5000000 and outranks a negative reference ratio, as {0,
    // -7, 1000, 3} shows. A signal ratio exactly at 1/100000 still goes through the logarithm, so
    // {1, INT32_MAX, 100000, 1} reaches 5 + log10(INT32_MAX), about 14.33 OD.
    const Case cases[] = {
        {{500, 1000, 1000, 1000}, kLog2},
        {{1000, 2000, 1000, 1000}, kLog2},      // the reference doubled
        {{2000, 1000, 1000, 1000}, -kLog2},     // more light than the blank
        {{1000, 1000, 1000, 1000}, 0},
        {{0, 1000, 1000, 1000}, 5000000},       // opaque, whatever the reference
        {{0, -7, 1000, 3}, 5000000},
        {{-5, 1000, 1000, 1000}, 5000000},      // a negative ratio counts as opaque
        {{1, 1000, 100000, 1000}, 5000000},     // exactly the opaque limit: OD 5 by the logarithm
        {{1, 1000, 100001, 1000}, 5000000},     // below it
        {{10, 1000, 100000, 1000}, 4000000},
        {{500, 1000, 0, 1000}, std::nullopt},   // zero divisors
        {{500, 0, 1000, 1000}, std::nullopt},
        {{500, 1000, 1000, 0}, std::nullopt},
        {{500, -1000, 1000, 1000}, std::nullopt},  // negative reference ratio: no logarithm
        {{500, 1000, 1000, -1000}, std::nullopt},
        {{500, -1000, 1000, -1000}, kLog2},         // both negative: a positive ratio
        {{INT32_MAX, 1, 1, INT32_MAX}, -18663860},  // the extremes stay within int
        {{1, INT32_MAX, 100000, 1}, 14331930},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r.signal << " " << c.r.reference << " " << c.r.signalZero << " "
                                        << c.r.referenceZero);
        // microOd is static and needs no engine or request; std::nullopt marks a reading that has
        // no defined value.
        EXPECT_EQ(PeltoTriggerMeasurement::microOd(c.r), c.microOd);
    }
}

TEST_F(PeltoMeasurementTest, TransientReadingsPrecedeTheFinalOne) {
    auto& report = create<PeltoTriggerMeasurement>();
    std::vector<std::pair<std::optional<int>, bool>> ods;
    report.odListeners.add([&](std::optional<int> od, bool final) { ods.emplace_back(od, final); });
    // The fixture triggers with signal 450 and reference 0 and returns the written request, whose
    // byte 6 is 0 for a measurement.
    const RawReport request = triggered(report, 450, 0, outcomes);
    EXPECT_EQ(request.u8(6), 0);
    for (int i = 0; i < 3; ++i) {
        // Equal readings give a ratio of one and so OD 0. Each transient reading reaches the OD
        // listeners with final false but leaves the outcomes empty.
        deliver(reading(request, {1000, 1000, 1000, 1000}, false));
        EXPECT_TRUE(outcomes.list().empty());
    }
    // The final reading completes the request, with its micro-OD as the int alternative of the
    // MeasurementResult payload.
    deliver(reading(request, {500, 1000, 1000, 1000}, true));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    const auto* result = std::any_cast<MeasurementResult>(&list[0].payload);
    ASSERT_NE(result, nullptr);
    ASSERT_TRUE(std::holds_alternative<int>(*result));
    EXPECT_EQ(std::get<int>(*result), kLog2);
    using Od = std::pair<std::optional<int>, bool>;
    EXPECT_EQ(ods, (std::vector<Od>{{0, false}, {0, false}, {0, false}, {kLog2, true}}));
    EXPECT_EQ(logs.count("Transient measurement received: 0.000 OD"), 6) << "main and device log, three each";
    // 0.301 is kLog2 printed as OD with three decimals.
    EXPECT_EQ(logs.count("Final measurement received: 0.301 OD"), 2);
    EXPECT_EQ(logs.count("Measurement finished."), 1);
}

// A reading without a value never passes for a successful measurement.
TEST_F(PeltoMeasurementTest, InvalidReadings) {
    struct Case {
        const char* name;
        Reading r;
        const char* logLine;
    };
    const Case cases[] = {
        {"zero blank signal", {500, 1000, 0, 1000},
         "Invalid measurement received, divisor is zero.\tdata_signal_zero = 0\tdata_reference =1000\t"
         "data_reference_zero =1000"},
        {"zero reference", {500, 0, 1000, 1000},
         "Invalid measurement received, divisor is zero.\tdata_signal_zero = 1000\tdata_reference =0\t"
         "data_reference_zero =1000"},
        {"negative reference ratio", {500, -1000, 1000, 1000},
         "Invalid measurement received, reference ratio is negative.\tdata_signal_zero = 1000\tdata_reference "
         "=-1000\tdata_reference_zero =1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Outcomes heard;
        auto& report = create<PeltoTriggerMeasurement>();
        std::vector<std::pair<std::optional<int>, bool>> ods;
        report.odListeners.add([&](std::optional<int> od, bool final) { ods.emplace_back(od, final); });
        // Baseline for this case's log line, so that the check at the end counts only the lines
        // written by this case's two readings.
        const int lines = logs.count(c.logLine);
        const RawReport request = triggered(report, 450, 0, heard);
        deliver(reading(request, c.r, false));
        EXPECT_TRUE(heard.list().empty()) << "a transient reading keeps the request waiting";
        // An invalid transient reading reaches no OD listener; only the final one is passed on, as
        // std::nullopt with final true.
        EXPECT_TRUE(ods.empty());
        deliver(reading(request, c.r, true));
        const auto list = heard.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::Failed);
        EXPECT_TRUE(payloadEmpty(list[0]));
        ASSERT_EQ(ods.size(), 1u);
        EXPECT_EQ(ods[0], (std::pair<std::optional<int>, bool>{std::nullopt, true}));
        EXPECT_EQ(logs.count(c.logLine), lines + 4) << "two readings, main and device log";
    }
}

TEST_F(PeltoMeasurementTest, TheStatusReplyIsNotItsOwn) {
    auto& report = create<PeltoTriggerMeasurement>();
    EXPECT_TRUE(report.isSupported());
    // A 0x0300 reply whose rq matches no request is left to other handlers, even though 0x0300 is
    // this report's calibration response id.
    EXPECT_EQ(report.handle(makeReport(0x0300, 0x4000)).state, HandleNotMine);
    EXPECT_EQ(report.calibrationResponseId(), 0x0300);
    EXPECT_EQ(report.measurementResponseId(), 0x0400);
}

}  // namespace
}  // namespace report_test
