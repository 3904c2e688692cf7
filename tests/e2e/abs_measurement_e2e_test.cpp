// Absorbance measurements through a session against simulated readers: the
// trigger each reader type gets, plates value for value, repeats after a page
// gap, and the bounded end of a reader that never sends its pages right.
#include <variant>

#include "reports/request/pelto_trigger_measurement.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_trigger_measurement.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Plates = req::AbsTriggerMeasurement::Plates;
using Result = req::AbsTriggerMeasurement::Result;

// Helpers shared by the absorbance tests; each reaches the measurement report through the
// session's request handler.
class AbsMeasurementE2E : public E2ETest {
protected:
    // Returns the single registered absorbance report, which is the Tarvo or the Pelto subclass
    // depending on the reader.
    static req::AbsTriggerMeasurement* trigger(HidSerialDevice& device) {
        return device.protocolHandler().requestHandler().getReport<req::AbsTriggerMeasurement>();
    }
    static std::optional<Outcome> measure(HidSerialDevice& device, uint16_t sig, uint16_t ref,
                                          std::chrono::milliseconds timeout = 10000ms) {
        OutcomeProbe probe;
        auto* report = trigger(device);
        EXPECT_NE(report, nullptr);
        // Returns an empty result instead of dereferencing null, so the caller's ASSERT_TRUE fails
        // cleanly.
        if (!report) return std::nullopt;
        report->trigger(sig, ref, 1, probe.callback());
        // Returns empty if no outcome arrives within timeout.
        return probe.wait(timeout);
    }
    static const Plates* platesOf(const std::optional<Outcome>& outcome) {
        const auto* result = payloadAs<Result>(outcome);
        // Null when there is no outcome, the payload is not a Result, or the Result holds the
        // Pelto's int instead of plates.
        return result ? std::get_if<Plates>(result) : nullptr;
    }
    static std::array<float, 96> plate(float base) {
        std::array<float, 96> values{};
        // With base 0.5 the values run 0.5, 0.625 and so on up to 12.375. All are multiples of 1/8
        // and exact in float, so the plate can be compared value for value.
        for (int i = 0; i < 96; ++i) values[i] = base + 0.125f * static_cast<float>(i);
        return values;
    }
};

TEST_F(AbsMeasurementE2E, EachReaderTypeGetsItsTrigger) {
    // The two lists differ only in 0x0500. An unsettled reader gets the Tarvo trigger only when
    // that entry is listed.
    const uint16_t both[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0080, 0x0200, 0x0300, 0x0320, 0x0400, 0x0500};
    const uint16_t single[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0080, 0x0200, 0x0300, 0x0320, 0x0400};
    const struct {
        const char* name;
        const char* model;
        bool unsettled;  // data field 4 gone: the type stays PeltoOrTarvo
        const uint16_t* caps;
        size_t capCount;
        bool tarvo;
    } cases[] = {
        {"tarvo", "tarvo", false, nullptr, 0, true},
        {"pelto", "pelto", false, nullptr, 0, false},
        {"unsettled, single-channel list", "pelto", true, single, std::size(single), false},
        {"unsettled, both replies listed", "pelto", true, both, std::size(both), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty simulator, so the attach under the same name does not
        // clash.
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, "R-1", 0), 0);
        if (c.unsettled) {
            ASSERT_EQ(kelvad_sim_remove_field("R-1", 4), 0);
        }
        if (c.caps) {
            ASSERT_EQ(kelvad_sim_set_capabilities("R-1", 0, c.caps, c.capCount), 0);
        }
        auto device = open(c.model, "R-1");
        // A settled type follows the model, while an unsettled one stays PeltoOrTarvo whatever
        // trigger it gets.
        EXPECT_EQ(device->device().type, c.unsettled ? PeltoOrTarvo : (c.tarvo ? Tarvo : Pelto));
        auto* report = trigger(*device);
        ASSERT_NE(report, nullptr);
        // Exactly one of the two casts succeeds, and the capability list decides which for an
        // unsettled reader.
        EXPECT_EQ(dynamic_cast<req::TarvoTriggerMeasurement*>(report) != nullptr, c.tarvo);
        EXPECT_EQ(dynamic_cast<req::PeltoTriggerMeasurement*>(report) != nullptr, !c.tarvo);
        EXPECT_TRUE(report->isSupported());
    }
}

// A plate measured cleanly, after a page gap once (repeated with the repeat
// bit, not measured again), and after two pages swapped once.
TEST_F(AbsMeasurementE2E, ATarvoMeasuresThePlateValueForValue) {
    const struct {
        const char* name;
        // Each is a page number, or -1 for no disturbance.
        int gapPage, swapPage;
        // How many 0x0320 requests the measurement takes: the first, plus one repeat if a page
        // went wrong.
        size_t requests;
    } cases[] = {
        {"clean", -1, -1, 1},
        {"page 5 missing once", 5, -1, 2},
        {"pages 2 and 3 swapped once", -1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvad_sim_reset();
        auto device = attachAndOpen("tarvo", "T-1");
        const auto values = plate(0.5f);
        ASSERT_EQ(kelvad_sim_set_tarvo_plate("T-1", values.data()), 0);
        if (c.gapPage >= 0) {
            ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T-1", c.gapPage, 1), 0);
        }
        if (c.swapPage >= 0) {
            ASSERT_EQ(kelvad_sim_set_tarvo_pages_swapped("T-1", c.swapPage, 1), 0);
        }
        // The traffic mark and the log count are taken first, so only this measurement's sends and
        // messages are counted.
        const size_t mark = kelvad_sim_traffic_count();
        const int sequenceErrors = countPrefix("There was a sequence error. Requesting last measurement.");
        auto outcome = measure(*device, 450, 620);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const Plates* plates = platesOf(outcome);
        ASSERT_NE(plates, nullptr);
        ASSERT_EQ(plates->size(), 1u);
        EXPECT_EQ((*plates)[0], values);

        const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0320, mark);
        ASSERT_EQ(sent.size(), c.requests);
        // Byte 7 of the first send is 0x01. The repeat's 0x09 is the same value with 0x08 added,
        // and it reuses the original request number.
        EXPECT_EQ(sent[0].data[7], 0x01);
        if (c.requests > 1) {
            EXPECT_EQ(sent[1].data[7], 0x09) << "the repeat bit";
            EXPECT_EQ(sent[1].rq(), sent[0].rq());
            EXPECT_EQ(countPrefix("There was a sequence error. Requesting last measurement."), sequenceErrors + 1);
        }
        // The simulator counts a single measurement even when the plate was sent twice.
        EXPECT_EQ(kelvad_sim_abs_measurements("T-1"), 1) << "a repeat is no new measurement";
        EXPECT_TRUE(device->isOpen());
    }
}

TEST_F(AbsMeasurementE2E, AReaderThatNeverClosesTheGapFailsInBoundedTime) {
    auto device = attachAndOpen("tarvo", "T-1");
    // A count of -1 keeps the gap on every attempt, so no repeat can ever succeed.
    ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T-1", 3, -1), 0);
    const size_t mark = kelvad_sim_traffic_count();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = measure(*device, 450, 0, 5000ms);
    ASSERT_TRUE(outcome) << "no outcome within 5 s";
    // The failure comes from the limited number of repeats, not from the probe's 5 s wait running
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_FALSE(outcome->payload.has_value());
    const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0320, mark);
    ASSERT_EQ(sent.size(), 6u) << "the first send and five repeat requests";
    // Every send after the first is a repeat, none a new measurement.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].data[7], 0x09);
    EXPECT_EQ(kelvad_sim_abs_measurements("T-1"), 1);
    // The reader and the session stay usable.
    ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T-1", 3, 0), 0);
    auto next = measure(*device, 450, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, Code::Ok);
}

TEST_F(AbsMeasurementE2E, FailuresReachTheCaller) {
    const struct {
        const char* name;
        bool wrongWavelength;
        bool silent;
        Code code;
    } cases[] = {
        {"wrong wavelength in the reply", true, false, Code::Failed},
        {"reader never sends its pages", false, true, Code::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvad_sim_reset();
        auto device = attachAndOpen("tarvo", "T-1");
        // Shorter data timeouts let the silent case reach Timeout in well under the probe's wait.
        device->protocolHandler().setDataTimeout(0x0320, 60ms);
        device->protocolHandler().setDataTimeout(0x0500, 60ms);
        if (c.wrongWavelength) {
            // The reply names 540 while 450 was asked for, so the result is rejected.
            ASSERT_EQ(kelvad_sim_set_abs_reply_wavelengths("T-1", 1, 540, 0), 0);
        }
        if (c.silent) {
            ASSERT_EQ(kelvad_sim_set_no_answer("T-1", 0x0320, 1), 0);
        }
        auto outcome = measure(*device, 450, 0);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_FALSE(outcome->payload.has_value());
        if (c.wrongWavelength) {
            // The mismatch also sets the session's last error code and message.
            EXPECT_EQ(device->lastErrorCode(), 0x8001);
            EXPECT_EQ(device->lastErrorMessage(), "com.kelvad.devices-Tarvo-mismatched-absorbance-measurement-report");
        }
    }
}

TEST_F(AbsMeasurementE2E, ATarvoCalibrationEndsWithTheStatus) {
    auto device = attachAndOpen("tarvo", "T-1");
    OutcomeProbe probe;
    // Calibration runs through the same report and ends with a status payload instead of plates.
    trigger(*device)->calibrate(450, 0, 0, probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    const auto* status = payloadAs<req::Status::StatusResult>(outcome);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->initialized);
    // Afterwards only the calibrated wavelength is listed.
    EXPECT_EQ(trigger(*device)->calibratedWavelengths(), (std::vector<int>{450}));
}

TEST_F(AbsMeasurementE2E, APeltoDeliversItsOpticalDensity) {
    const struct {
        int32_t signal, reference, signalZero, referenceZero;
        Code code;
        std::optional<int> microOd;
    } cases[] = {
        {500, 1000, 1000, 1000, Code::Ok, 301030},
        {0, 1000, 1000, 1000, Code::Ok, 5000000},
        {500, 1000, 0, 1000, Code::Failed, std::nullopt},
        {500, -1000, 1000, 1000, Code::Failed, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signal << " " << c.reference << " " << c.signalZero << " "
                                        << c.referenceZero);
        kelvad_sim_reset();
        auto device = attachAndOpen("pelto", "P-1");
        ASSERT_EQ(kelvad_sim_set_pelto_values("P-1", c.signal, c.reference, c.signalZero, c.referenceZero, 2), 0);
        std::vector<std::pair<std::optional<int>, bool>> ods;
        // The listener's vector is guarded by a lock and read under that lock after the outcome.
        std::mutex odMutex;
        auto* pelto = dynamic_cast<req::PeltoTriggerMeasurement*>(trigger(*device));
        ASSERT_NE(pelto, nullptr);
        pelto->odListeners.add([&](std::optional<int> od, bool final) {
            std::lock_guard lock(odMutex);
            ods.emplace_back(od, final);
        });
        auto outcome = measure(*device, 450, 0);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        const auto* result = payloadAs<Result>(outcome);
        if (c.microOd) {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(std::get<int>(*result), *c.microOd);
        } else {
            EXPECT_EQ(result, nullptr);
        }
        std::lock_guard lock(odMutex);
        ASSERT_FALSE(ods.empty());
        // The last notice is final and carries the same value as the result, or nothing on
        // failure.
        EXPECT_EQ(ods.back(), (std::pair<std::optional<int>, bool>{c.microOd, true}));
        EXPECT_EQ(ods.size(), c.microOd ? 3u : 1u) << "transient readings without a value are not told";
    }
}

}  // namespace
}  // namespace kelvad_e2e
