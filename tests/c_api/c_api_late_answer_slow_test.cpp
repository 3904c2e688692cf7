// A reader that acknowledges a request after the deadline gets it sent again
// and answers both transmissions. The late answer to the second one must
// complete no later call: every call that succeeds returns its own plate or
// value, and none waits for the late answer. Each case waits out a real
// acknowledgement deadline of 5 s.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "simulator/kelvad_sim_absorbance.h"
#include "tests/c_api/c_api_fixture.h"
#include "tests/c_api/measurement_structures.h"
#include "tests/support/log_capture.h"

namespace kelvad_capi_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLateAcknowledgement = 6000ms;  // past the 5 s deadline: the request is sent again
// Far more than any answer takes, far less than the deadlines a call stuck on
// a misrouted answer waits out.
constexpr auto kMargin = 10000ms;
constexpr int kCallsAfterTheLateAnswer = 3;
constexpr int kMaxCalls = 80;
const std::string kUnexpectedAcknowledgement = "Got an ACK but wasn't expecting";

struct LateAnswerCase {
    uint16_t reportId;  // of the request the reader acknowledges late
    std::chrono::milliseconds answerDelay;
    std::string unexpected;  // the log line of the late answer's own reply
    // Prepares the reader for call `n`, with a plate or value of its own.
    std::function<void(int n)> prepare;
    std::function<kelvad_error_code()> call;
    // The result of a successful call `n` is its own.
    std::function<void(int n)> expectOwn;
    // How long after its acknowledgement the first call is answered.
    std::chrono::milliseconds firstAnswerDelay{0};
    // Whether an acknowledgement arrives after the first call has ended.
    bool lateAcknowledgement = true;
};

class LateAnswerTest : public CApiTest {
protected:
    static constexpr const char* kSerial = "R1";

    void SetUp() override {
        CApiTest::SetUp();
        kelvad_enable_logging(true);
    }

    static std::array<float, 96> plateOf(int n) {
        std::array<float, 96> plate{};
        for (int well = 0; well < 96; ++well) plate[well] = static_cast<float>(n * 1000 + well);
        return plate;
    }

    // Runs the call on a thread of its own with a deadline that only a call
    // stuck on a misrouted answer misses; such a call is ended by taking the
    // reader off the bus.
    static std::future<kelvad_error_code> start(const std::function<kelvad_error_code()>& call) {
        return std::async(std::launch::async, call);
    }
    static kelvad_error_code finishWithin(std::future<kelvad_error_code>& result, std::chrono::milliseconds deadline) {
        if (result.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the call waited longer than " << deadline.count() << " ms";
            kelvad_sim_detach(kSerial);
        }
        return result.get();
    }

    void run(const LateAnswerCase& c) {
        int n = 0;
        c.prepare(n);
        const int sentBefore = kelvad_sim_received_count(c.reportId);
        ASSERT_EQ(kelvad_sim_set_delay(kSerial, c.reportId, static_cast<int>(kLateAcknowledgement.count()),
                                       static_cast<int>(c.firstAnswerDelay.count())),
                  0);
        auto first = start(c.call);
        // One request is late: once the deadline has sent it again, the
        // reader answers the next ones after the answer delay.
        EXPECT_EQ(kelvad_sim_wait_received(c.reportId, sentBefore + 2, 10000), 1);
        ASSERT_EQ(kelvad_sim_set_delay(kSerial, c.reportId, 0, static_cast<int>(c.answerDelay.count())), 0);
        ASSERT_EQ(finishWithin(first, kLateAcknowledgement + c.firstAnswerDelay + kMargin), NO_ERROR);
        c.expectOwn(n);

        int calls = 0;
        int succeeded = 0;
        int afterTheLateAnswer = 0;
        while (afterTheLateAnswer < kCallsAfterTheLateAnswer && calls < kMaxCalls) {
            ++n;
            ++calls;
            SCOPED_TRACE(::testing::Message() << "call " << n);
            const bool lateAnswerSeen = log.countContaining(c.unexpected) > 0;
            c.prepare(n);
            auto call = start(c.call);
            const kelvad_error_code code = finishWithin(call, c.answerDelay + kMargin);
            if (code == NO_ERROR) {
                ++succeeded;
                c.expectOwn(n);
            }
            if (lateAnswerSeen) ++afterTheLateAnswer;
            if (HasFailure() || !kelvad_device_open(handle)) break;
        }
        EXPECT_EQ(afterTheLateAnswer, kCallsAfterTheLateAnswer) << "the late answer never arrived";
        EXPECT_EQ(succeeded, calls) << "every call succeeds";
        EXPECT_GE(log.countContaining(c.unexpected), 1);
        if (c.lateAcknowledgement) {
            EXPECT_GE(log.countContaining(HidLogLevel::Warning, kUnexpectedAcknowledgement), 1);
        }
    }

    // Measurements of all 96 wells in RAPID mode, answered after `answerDelay`.
    LateAnswerCase kestaCase(std::chrono::milliseconds answerDelay) {
        s.kesta->mode = KELVAD_INTEGRATION_MODE_RAPID;
        for (bool& selected : s.kesta->selected_wells) selected = true;
        return {0x0340, answerDelay, "Got unexpected kesta_measurement_in_t report.",
                [](int n) { ASSERT_EQ(kelvad_sim_set_kesta_plate(kSerial, plateOf(n).data()), 0); },
                [this] { return kelvad_kesta_measure(handle, s.kesta, s.kestaResult); },
                [this](int n) {
                    const auto plate = plateOf(n);
                    EXPECT_TRUE(std::equal(plate.begin(), plate.end(), s.kestaResult->values));
                }};
    }

    // First: the library's log sink forwards to it from the first call on.
    kelvad_test::LogCapture log;
    Structures s;
    unsigned int handle = 0;
};

TEST_F(LateAnswerTest, TarvoSingleMeasurementsReturnTheirOwnPlates) {
    handle = attachAndOpen("tarvo", kSerial);
    ASSERT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);
    ASSERT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0)), NO_ERROR);
    run({0x0320, 200ms, "Got unexpected tarvo_measurement_in_t report.",
         [](int n) { ASSERT_EQ(kelvad_sim_set_tarvo_plate(kSerial, plateOf(n).data()), 0); },
         [this] { return kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult); },
         [this](int n) {
             const auto plate = plateOf(n);
             EXPECT_TRUE(std::equal(plate.begin(), plate.end(), s.singleResult->values));
         }});
}

TEST_F(LateAnswerTest, TarvoMultipleMeasurementsReturnTheirOwnPlates) {
    handle = attachAndOpen("tarvo", kSerial);
    ASSERT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);
    auto* config = s.multipleOf({450, 620});
    ASSERT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, config), NO_ERROR);
    run({0x0320, 200ms, "Got unexpected tarvo_measurement_in_t report.",
         [](int n) { ASSERT_EQ(kelvad_sim_set_tarvo_plate(kSerial, plateOf(n).data()), 0); },
         [this, config] { return kelvad_tarvo_multiple_measure(handle, config, s.multipleResult); },
         [this](int n) {
             const auto plate = plateOf(n);
             ASSERT_EQ(s.multipleResult->count, 2);
             for (int row = 0; row < 2; ++row)
                 EXPECT_TRUE(std::equal(plate.begin(), plate.end(), s.multipleResult->results[row])) << "row " << row;
         }});
}

TEST_F(LateAnswerTest, KestaMeasurementsReturnTheirOwnPlates) {
    handle = attachAndOpen("kesta", kSerial);
    run(kestaCase(500ms));
}

// The first measurement's pages come 12 s after its late acknowledgement:
// both acknowledgements arrive while it waits, and the second transmission's
// pages while the next measurement (8 s) waits. The Kesta's 5 s wait for a
// repeated measurement, set at the first page, must not cut the number's hold short.
TEST_F(LateAnswerTest, KestaMeasurementsAnsweredLongAfterTheLateAcknowledgementReturnTheirOwnPlates) {
    handle = attachAndOpen("kesta", kSerial);
    LateAnswerCase c = kestaCase(8000ms);
    c.firstAnswerDelay = 12000ms;
    c.lateAcknowledgement = false;
    run(c);
}

TEST_F(LateAnswerTest, TemperatureReadsReturnTheirOwnValues) {
    handle = attachAndOpen("tarvo", kSerial);
    float temperature = 0;
    run({0x0310, 200ms, kUnexpectedAcknowledgement,
         [](int n) { ASSERT_EQ(kelvad_sim_set_environment(kSerial, (20 + n) * 100, 0, 0, 0, 0), 0); },
         [this, &temperature] { return kelvad_get_device_temperature(handle, &temperature); },
         [&temperature](int n) { EXPECT_EQ(temperature, static_cast<float>(20 + n)); }});
}

}  // namespace
}  // namespace kelvad_capi_test
