// Luminescence measurements through a session against the simulated Kesta:
// the plate arrives value for value, the reader receives the integration time
// in µs, and pages out of order are recovered or given up in bounded time.
#include <array>

#include "reports/request/kesta_trigger_measurement.h"
#include "reports/request/lum_trigger_measurement.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Plates = std::vector<std::array<float, 96>>;

class KestaE2E : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        for (int well = 0; well < 96; ++well) plate[well] = -12.5f + static_cast<float>(well) * 1.125f;
        for (int well = 0; well < 96; ++well) wells[well] = well % 5 != 0;
    }
    // Opens the reader with the test's plate and returns its registered trigger.
    req::KestaTriggerMeasurement* openKesta(const std::string& model = "kesta") {
        device = attachAndOpen(model, "K-1");
        EXPECT_TRUE(device->isOpen());
        EXPECT_EQ(kelvad_sim_set_kesta_plate("K-1", plate.data()), 0);
        auto* lum = device->protocolHandler().requestHandler().getReport<req::LumTriggerMeasurement>();
        EXPECT_NE(lum, nullptr);
        return dynamic_cast<req::KestaTriggerMeasurement*>(lum);
    }
    std::optional<Outcome> measure(req::KestaTriggerMeasurement& kesta, int64_t integrationUs) {
        OutcomeProbe probe;
        kesta.trigger(integrationUs, 0, wells.data(), probe.callback());
        return probe.wait();
    }
    // The reader measures the selected wells only.
    void expectPlate(const std::optional<Outcome>& outcome) {
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const auto* plates = payloadAs<Plates>(outcome);
        ASSERT_NE(plates, nullptr);
        ASSERT_EQ(plates->size(), 1u);
        for (int well = 0; well < 96; ++well) EXPECT_EQ((*plates)[0][well], wells[well] ? plate[well] : 0.0f) << well;
    }
    std::vector<Traffic> triggersSent() { return traffic(KELVAD_SIM_TO_DEVICE, 0x0340); }

    std::array<float, 96> plate{};
    std::array<bool, 96> wells{};
    std::unique_ptr<HidSerialDevice> device;
};

TEST_F(KestaE2E, AKestaMeasuresThePlateAtTheRequestedIntegrationTime) {
    auto* kesta = openKesta();
    ASSERT_NE(kesta, nullptr);
    for (int64_t us : {int64_t{100000}, int64_t{2000000}, int64_t{20000000}, int64_t{4294967295}}) {
        SCOPED_TRACE(us);
        expectPlate(measure(*kesta, us));
        EXPECT_EQ(kelvad_sim_kesta_received_integration("K-1"), us);
    }
    EXPECT_EQ(kelvad_sim_kesta_repeats("K-1"), 0);
    for (const auto& sent : triggersSent()) EXPECT_EQ(sent.data[19], 0);
}

// A reader of unsettled type gets the trigger from its capability list.
TEST_F(KestaE2E, AReaderOfUnsettledTypeListingTheResultPagesGetsTheTrigger) {
    ASSERT_GE(kelvad_sim_attach("pelto", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_remove_field("K-1", 4), 0);  // the type stays unsettled
    const uint16_t ids[] = {0x0010, 0x0020, 0x0050, 0x0060, 0x0200, 0x0210, 0x0220, 0x0300, 0x0340, 0x0600};
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids, std::size(ids)), 0);
    device = open("pelto", "K-1");
    ASSERT_TRUE(device->isOpen());
    EXPECT_EQ(device->device().type, PeltoOrTarvo);
    ASSERT_EQ(kelvad_sim_set_kesta_plate("K-1", plate.data()), 0);
    auto* kesta = device->protocolHandler().requestHandler().getReport<req::KestaTriggerMeasurement>();
    ASSERT_NE(kesta, nullptr);
    expectPlate(measure(*kesta, 2000000));
}

// Pages out of order: the request goes out again asking for the last
// measurement, whose pages complete it.
TEST_F(KestaE2E, PagesOutOfOrderAreRecoveredFromTheRepeatedMeasurement) {
    const struct {
        const char* name;
        int (*set)(const char*, int, int);
        int page;
    } cases[] = {
        {"gap", kelvad_sim_set_kesta_page_gap, 3},
        {"first page missing", kelvad_sim_set_kesta_page_gap, 0},
        {"swapped", kelvad_sim_set_kesta_pages_swapped, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvad_sim_reset();
        auto* kesta = openKesta();
        ASSERT_NE(kesta, nullptr);
        ASSERT_EQ(c.set("K-1", c.page, 1), 0);
        expectPlate(measure(*kesta, 2000000));
        EXPECT_EQ(kelvad_sim_kesta_repeats("K-1"), 1);
        const auto sent = triggersSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].data[19], 0);
        EXPECT_EQ(sent[1].data[19], 0x01);
        EXPECT_EQ(sent[1].u32(2), 2000000u);
        device.reset();
    }
}

TEST_F(KestaE2E, AGapThatNeverClosesFailsInBoundedTime) {
    auto* kesta = openKesta();
    ASSERT_NE(kesta, nullptr);
    ASSERT_EQ(kelvad_sim_set_kesta_page_gap("K-1", 6, -1), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = measure(*kesta, 2000000);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no deadline needs to run out";
    EXPECT_EQ(triggersSent().size(), 6u) << "the first send and five resends";
    EXPECT_EQ(kelvad_sim_kesta_repeats("K-1"), 5);
    EXPECT_TRUE(device->isOpen());
}

TEST_F(KestaE2E, AReplyAtAnotherIntegrationTimeFailsAndBecomesTheLastError) {
    auto* kesta = openKesta();
    ASSERT_NE(kesta, nullptr);
    ASSERT_EQ(kelvad_sim_set_kesta_reply_integration("K-1", 1999999), 0);
    const auto outcome = measure(*kesta, 2000000);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_FALSE(outcome->payload.has_value());
    EXPECT_EQ(device->lastErrorCode(), 0x8001);
    EXPECT_EQ(device->lastErrorMessage(), "com.kelvad.devices-Kesta-mismatched-luminescence-measurement-report");
    EXPECT_TRUE(device->isOpen());
}

// A reader with its lid open refuses every measurement, each time after the
// acknowledgement deadline, so that each goes out twice. Once both refusals
// are in, nothing more can come: more tries than there are request numbers
// are each refused, and the measurement after the lid is closed succeeds.
TEST_F(KestaE2E, MeasurementsRefusedLateNeverUseUpTheRequestNumbers) {
    auto* kesta = openKesta();
    ASSERT_NE(kesta, nullptr);
    device->protocolHandler().setAckTimeout(0x0340, 30ms);  // shortened: the real one is 5 s
    ASSERT_EQ(kelvad_sim_set_ack("K-1", 0x0340, 2, "lid open"), 0);
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0340, 45, 0), 0);
    constexpr int kTries = 140;  // more than the 128 request numbers
    for (int i = 0; i < kTries; ++i) {
        const auto outcome = measure(*kesta, 2000000);
        ASSERT_TRUE(outcome) << i;
        ASSERT_EQ(outcome->code, Code::DeviceError2) << i;
    }
    EXPECT_GE(triggersSent().size(), 2u * kTries) << "every try went out again";
    ASSERT_EQ(kelvad_sim_clear_behaviour("K-1", 0x0340), 0);
    expectPlate(measure(*kesta, 2000000));
    EXPECT_TRUE(device->isOpen());
}

TEST_F(KestaE2E, AnIntegrationTimeTheReaderCannotTakeIsNeverSent) {
    auto* kesta = openKesta();
    ASSERT_NE(kesta, nullptr);
    const auto outcome = measure(*kesta, (int64_t{1} << 32) + 2000000);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_TRUE(triggersSent().empty());
    EXPECT_EQ(kelvad_sim_kesta_received_integration("K-1"), -1);
}

}  // namespace
}  // namespace kelvad_e2e
