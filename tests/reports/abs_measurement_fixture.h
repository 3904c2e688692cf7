/*
 * Fixture for tests of the absorbance trigger report, 0x0320. It loads capabilities for ids
 * 0x0300, 0x0320, 0x0400 and 0x0500 and captures errors. It triggers a measurement and
 * acknowledges the request sent, builds 0x0500 page reports that answer that request, and extracts
 * the plates a successful outcome carries. Page values come from valueOf, so expectedPlate can
 * state the whole plate a full run of pages should yield.
 */
#pragma once

#include <array>
#include <cstring>
#include <variant>
#include <vector>

#include "reports/request/abs_trigger_measurement.h"
#include "tests/reports/report_fixture.h"

namespace report_test {

using Plate = request::AbsTriggerMeasurement::Plate;
using Plates = request::AbsTriggerMeasurement::Plates;
using MeasurementResult = request::AbsTriggerMeasurement::Result;

class AbsMeasurementTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        loadCapabilities({0x0300, 0x0320, 0x0400, 0x0500});
        captureErrors();
    }
    // A fresh engine for the next case of a table.
    void restart() {
        // Same capability list as SetUp; error texts from the previous case are dropped before
        // capturing starts again.
        makeEngine(false);
        loadCapabilities({0x0300, 0x0320, 0x0400, 0x0500});
        errorTexts.clear();
        captureErrors();
    }

    // The value the reader reports for a well on a page; distinct per well.
    static float valueOf(int page, int k, float base = 0.0f) { return base + page * 12 + k + 0.25f; }

    static RawReport page(const RawReport& request, int number, int count, int16_t sig, int16_t ref, uint8_t flags,
                          float base = 0.0f) {
        // Carries the request's rq, so the page answers that request.
        RawReport r = makeReport(0x0500, request.rq());
        r.setU8(2, static_cast<uint8_t>(number));
        r.setU8(3, static_cast<uint8_t>(count));
        r.setI16(4, sig);
        r.setI16(6, ref);
        r.setU32(8, 2500);
        for (int k = 0; k < 12; ++k) {
            uint32_t bits = 0;
            // number % 8 maps page numbers past 7 onto the values of pages 0 to 7.
            const float v = valueOf(number % 8, k, base);
            // The float's bit pattern is copied into a uint32 and stored little-endian at 12 + 4 *
            // k, filling bytes 12 to 59.
            std::memcpy(&bits, &v, 4);
            r.setU32(12 + 4 * k, bits);
        }
        r.setU8(60, flags);
        // Progress is 100 * (number + 1) / count, so page 3 of 8 gives 50; a count of 0 divides by
        // 1 instead.
        r.setU8(61, static_cast<uint8_t>(100 * (number + 1) / (count ? count : 1)));
        return r;
    }

    // Triggers through the report and acknowledges the request it sent.
    RawReport triggered(request::AbsTriggerMeasurement& report, uint16_t sig, uint16_t ref, Outcomes& heard,
                        uint8_t flags = 1) {
        report.trigger(sig, ref, flags, heard.callback());
        // Takes the request the trigger sent, acknowledges it, and returns it so pages can copy
        // its rq.
        const RawReport request = sentOne();
        acknowledge(request);
        return request;
    }

    static const Plates* platesOf(const Outcome& outcome) {
        // Null when the payload is not a Result, or when the Result holds something other than
        // Plates.
        const auto* result = std::any_cast<MeasurementResult>(&outcome.payload);
        return result ? std::get_if<Plates>(result) : nullptr;
    }
    // The plates of the one outcome heard, which must be a success.
    static Plates onlyPlates(const Outcomes& heard) {
        const auto list = heard.list();
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a void function; on a
        // mismatch an empty Plates is returned.
        EXPECT_EQ(list.size(), 1u);
        if (list.size() != 1) return {};
        EXPECT_EQ(list[0].code, Code::Ok);
        const Plates* plates = platesOf(list[0]);
        EXPECT_NE(plates, nullptr);
        return plates ? *plates : Plates{};
    }
    static Plate expectedPlate(float base = 0.0f) {
        Plate plate{};
        for (int p = 0; p < 8; ++p)
            for (int k = 0; k < 12; ++k) plate[p * 12 + k] = valueOf(p, k, base);
        return plate;
    }
};

}  // namespace report_test
