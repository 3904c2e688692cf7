// Searches for a reader, at opening and after a reboot, under shortened search
// limits: the outcomes of the real limits without waiting them out. One test
// in session_slow_test.cpp still waits the real 20 s.
#include <chrono>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "device/api_struct_registry.h"
#include "device/device_exceptions.h"
#include "device/features/hid_device_values.h"
#include "device/features/hid_measurements.h"
#include "device/features/hid_update.h"
#include "device/hid_serial_device.h"
#include "firmware_update/bootloader_reboot.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using namespace kelvad_test;
using namespace std::chrono_literals;
namespace req = kvd::devices::kelvad::hid::report::request;
using Result = req::BootloaderReboot::ReconnectResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr SearchLimits kShort = kShortSearch;
constexpr auto kReconnectPause = kShort.reconnectPause;

struct Timed {
    std::optional<Outcome> outcome;
    Clock::duration took;
};

// `meanwhile` runs on the test's thread once the reboot was asked for.
Timed rebootAndWait(HidSerialDevice& device, const std::function<void()>& meanwhile = {}) {
    OutcomeProbe probe;
    const auto start = Clock::now();
    device.protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot(probe.callback());
    if (meanwhile) meanwhile();
    auto outcome = probe.wait(30000ms);
    return {outcome, Clock::now() - start};
}

}  // namespace

using SessionSearch = SimTest;

TEST(SearchLimits, DefaultsAreTheLibrarysOwn) {
    // The C interface always opens with these.
    EXPECT_EQ(SearchLimits{}.ambiguityCheckAfter, 5000ms);
    EXPECT_EQ(SearchLimits{}.giveUpAfter, 20000ms);
    EXPECT_EQ(SearchLimits{}.reconnectPause, 1000ms);
}

TEST_F(SessionSearch, NoReaderIsNotFoundAtTheLimit) {
    const auto start = Clock::now();
    EXPECT_THROW(HidSerialDevice(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal, nullptr, kShort),
                 DeviceNotFound);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kShort.giveUpAfter);
    EXPECT_LT(took, kShort.giveUpAfter + 2000ms);
    EXPECT_EQ(log.count("HidApiWorkerPrivate::connect did not find expected device."), 1);
}

TEST_F(SessionSearch, ATarvoOpenedFromItsBootloaderKeepsItsModel) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 1), 0);
    // In its bootloader a Tarvo shows the shared product id and no serial.
    HidSerialDevice device(descriptor(PeltoOrTarvo, "", 0x7a51), OpenMode::Normal, nullptr, kShort);
    EXPECT_EQ(kelvad_sim_reboot_count("T-1"), 1);
    const auto d = device.device();
    EXPECT_EQ(d.type, Tarvo);
    EXPECT_EQ(d.pid, 0x7a52);
    EXPECT_EQ(d.serial, "T-1");
    EXPECT_FALSE(device.isInBootloader());
}

TEST_F(SessionSearch, ARebootedReaderWithANewSerialIsFoundWhenItIsTheOnlyOne) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
    ASSERT_EQ(kelvad_sim_set_boot_serial("K-1", "K-1-BL"), 0);
    const Timed result = rebootAndWait(device);
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::Ok);
    // Only the ambiguity check lets a new serial in.
    EXPECT_GE(result.took, kReconnectPause + kShort.ambiguityCheckAfter);
    EXPECT_TRUE(device.isOpen());
    EXPECT_TRUE(device.isInBootloader());
    EXPECT_EQ(device.device().serial, "K-1");
}

TEST_F(SessionSearch, ARebootedReaderThatStaysAwayIsNotFound) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
    ASSERT_EQ(kelvad_sim_set_reboot_delay("K-1", 60000), 0);
    const Timed result = rebootAndWait(device);
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
    EXPECT_EQ(std::any_cast<Result>(result.outcome->payload), Result::NotFound);
    EXPECT_GE(result.took, kReconnectPause + kShort.giveUpAfter);
    EXPECT_LT(result.took, kReconnectPause + kShort.giveUpAfter + 3000ms);
    EXPECT_EQ(log.count("Reopening the device failed because the device could not be found."), 1);
    EXPECT_FALSE(device.isOpen());
    // Its capability list went with the reboot; what fails the reads is the
    // lost line, as after an unplug, not a lack of support.
    float value = 0;
    unsigned int uptime = 0;
    kelvad_device_slot_state slot{};
    kelvad_device_readout_orientation orientation{};
    auto& values = device.deviceValues();
    EXPECT_EQ(values.getTemperature(&value).get(), DEVICE_CLOSED);
    EXPECT_EQ(values.getHumidity(&value).get(), DEVICE_CLOSED);
    EXPECT_EQ(values.getUptime(&uptime).get(), DEVICE_CLOSED);
    EXPECT_EQ(values.getSlotStatus(&slot).get(), DEVICE_CLOSED);
    EXPECT_EQ(values.getReadoutOrientation(&orientation).get(), DEVICE_CLOSED);
    EXPECT_EQ(values.getTemperature(nullptr).get(), INVALID_ARGUMENT);
}

// The measurement and update operations answer a reader whose reconnect
// failed as the value reads do. Every check before the connection's passes:
// the wavelengths were read and initialised while the reader was there.
TEST_F(SessionSearch, EveryMeasurementAndUpdateOperationOfAReaderThatStaysAwayAnswersDeviceClosed) {
    using kelvad::device::library::detail::ApiStructRegistry;
    using Operation = std::function<std::future<kelvad_error_code>(HidSerialDevice&)>;
    struct Structures {
        ApiStructRegistry registry;
        kelvad_tarvo_wavelengths_t* wavelengths = registry.wavelengths().create();
        kelvad_tarvo_modules_t* modules = registry.modules().create();
        kelvad_tarvo_multiple_measurement_config_t* multiple = registry.multipleConfigs().create();
        kelvad_tarvo_multiple_measurement_result_t* multipleResult = registry.multipleResults().create();
        kelvad_tarvo_single_measurement_config_t single{450, 0, false};
        kelvad_tarvo_single_measurement_result_t singleResult{};
        kelvad_kesta_measurement_config_t kesta{};
        kelvad_kesta_measurement_result_t kestaResult{};
    };
    struct Case {
        const char* model;
        int32_t type;
        uint16_t pid;
        std::vector<std::pair<const char*, Operation>> operations;
    };
    Structures s;
    s.registry.multipleConfigs().backing(s.multiple).assign({450});
    s.registry.multipleConfigs().updatePointers(s.multiple);
    const std::vector<std::pair<const char*, Operation>> updates = {
        {"update", [](HidSerialDevice& d) { return d.update().update("package.zip", false); }},
        {"factory reset and update", [](HidSerialDevice& d) { return d.update().update("package.zip", true); }},
    };
    const Case cases[] = {
        {"tarvo",
         Tarvo,
         0x7a52,
         {{"available wavelengths",
           [&](HidSerialDevice& d) { return d.measurements().getTarvoAvailableWavelengths(s.wavelengths); }},
          {"modules", [&](HidSerialDevice& d) { return d.measurements().tarvoGetModules(s.modules); }},
          {"module set-up", [](HidSerialDevice& d) { return d.measurements().tarvoSetupModules(); }},
          {"single initialisation",
           [&](HidSerialDevice& d) { return d.measurements().tarvoInitializeSingleMeasurement(&s.single); }},
          {"multiple initialisation",
           [&](HidSerialDevice& d) { return d.measurements().tarvoInitializeMultipleMeasurement(s.multiple); }},
          {"single measurement",
           [&](HidSerialDevice& d) { return d.measurements().tarvoSingleMeasure(&s.single, &s.singleResult); }},
          {"multiple measurement",
           [&](HidSerialDevice& d) { return d.measurements().tarvoMultipleMeasure(s.multiple, s.multipleResult); }}}},
        {"kesta",
         Kesta,
         0x7a53,
         {{"luminescence measurement",
           [&](HidSerialDevice& d) { return d.measurements().kestaMeasure(&s.kesta, &s.kestaResult); }}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, "R-1", 0), 0);
        HidSerialDevice device(descriptor(c.type, "R-1", c.pid), OpenMode::Normal, &s.registry, kShort);
        if (c.type == Tarvo) {
            ASSERT_EQ(device.measurements().getTarvoAvailableWavelengths(s.wavelengths).get(), NO_ERROR);
            ASSERT_EQ(device.measurements().tarvoInitializeSingleMeasurement(&s.single).get(), NO_ERROR);
        }
        ASSERT_TRUE(device.update().updateSupported());
        ASSERT_EQ(kelvad_sim_set_reboot_delay("R-1", 60000), 0);
        const Timed result = rebootAndWait(device);
        ASSERT_TRUE(result.outcome);
        ASSERT_EQ(result.outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
        ASSERT_FALSE(device.isOpen());
        auto operations = c.operations;
        operations.insert(operations.end(), updates.begin(), updates.end());
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            EXPECT_EQ(operation(device).get(), DEVICE_CLOSED);
        }
    }
}

// A reader that comes back but refuses its start-up exchange: the line is
// down before the reboot's caller hears that the reconnect failed, so that no
// call made after that answer finds it open.
TEST_F(SessionSearch, AReconnectThatFailsItsHandshakeIsDownBeforeItsCallerHears) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
    ASSERT_EQ(kelvad_sim_set_ack("K-1", 0x0010, 2, ""), 0);
    struct Heard {
        rpt::Report::ReturnCode code;
        std::any payload;
        bool openWhenHeard;
    };
    auto heard = std::make_shared<std::promise<Heard>>();
    auto outcome = heard->get_future();
    device.protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot(
        [heard, &device](rpt::Report::ReturnCode code, const std::any& payload, unsigned int) {
            heard->set_value(Heard{code, payload, device.isOpen()});
        });
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    const Heard result = outcome.get();
    EXPECT_EQ(result.code, rpt::Report::ReturnCode::ReconnectFailed);
    EXPECT_EQ(std::any_cast<Result>(result.payload), Result::InitializationFailed);
    EXPECT_FALSE(result.openWhenHeard);
    float value = 0;
    EXPECT_EQ(device.deviceValues().getTemperature(&value).get(), DEVICE_CLOSED);
}

// A second reader under the rebooted one's ids, while the rebooted one comes
// back with a serial no candidate has: one that stayed attached throughout is
// not the rebooted one and is not counted; one that left the bus and came back
// during the reboot might be, and the two are ambiguous.
TEST_F(SessionSearch, AnotherReaderCountsAfterARebootOnlyWhenItWasAttachedAgain) {
    struct Case {
        const char* what;
        bool attachedAgain;
        std::optional<Result> failure;
    };
    const Case cases[] = {
        {"stayed attached", false, std::nullopt},
        {"unplugged and attached again during the reboot", true, Result::Ambiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        const std::string tooMany =
            "Reopening the device failed because there are too many devices to determine the right one.";
        const int tooManyBefore = log.count(tooMany);
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
        HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
        ASSERT_EQ(kelvad_sim_set_boot_serial("K-1", "K-1-BL"), 0);
        const Timed result = rebootAndWait(device, [&c] {
            if (!c.attachedAgain) return;
            // Once the rebooted reader has left the bus, so after the reboot began.
            ASSERT_TRUE(eventually([] { return kelvad_sim_reboot_count("K-1") == 1; }));
            ASSERT_EQ(kelvad_sim_detach("K-2"), 0);
            ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
        });
        ASSERT_TRUE(result.outcome);
        EXPECT_GE(result.took, kReconnectPause + kShort.ambiguityCheckAfter);
        if (c.failure) {
            EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
            EXPECT_EQ(std::any_cast<Result>(result.outcome->payload), *c.failure);
            EXPECT_EQ(log.count(tooMany), tooManyBefore + 1);
            continue;
        }
        EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::Ok);
        EXPECT_EQ(log.count(tooMany), tooManyBefore);
        // The other reader runs its application and was never rebooted.
        EXPECT_TRUE(device.isOpen());
        EXPECT_TRUE(device.isInBootloader());
        EXPECT_EQ(kelvad_sim_reboot_count("K-2"), 0);
    }
}
