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

void startReboot(HidSerialDevice& device, OutcomeProbe& probe) {
    device.protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot(probe.callback());
}

// `meanwhile` runs on the test's thread once the reboot was asked for.
Timed rebootAndWait(HidSerialDevice& device, const std::function<void()>& meanwhile = {}) {
    OutcomeProbe probe;
    const auto start = Clock::now();
    startReboot(device, probe);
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

// A second reader under the rebooted one's ids. One that stayed attached, or
// left the bus during the reboot and came back under its own serial, is not
// the rebooted one and is not counted. While one is away and may come back
// without a serial, nothing tells it from the rebooted reader: only the
// rebooted one's own serial is taken, and two readers that could be it are
// ambiguous.
TEST_F(SessionSearch, AnotherReaderIsNeverTakenForTheRebootedOne) {
    enum class Other { Stays, BackUnderItsSerial, BackWithoutASerial, Gone };
    struct Case {
        const char* what;
        const char* model;
        bool otherInBootloader;
        Other other;
        const char* bootSerial;  // the rebooted reader's in its bootloader; null: the model's own
        std::optional<Result> failure;
    };
    const Case cases[] = {
        {"a Kesta that stayed attached", "kesta", false, Other::Stays, "A-BL", std::nullopt},
        {"a Kesta attached again under its serial", "kesta", false, Other::BackUnderItsSerial, "A-BL",
         std::nullopt},
        {"a Kesta attached again without a serial", "kesta", false, Other::BackWithoutASerial, "A-BL",
         Result::Ambiguous},
        {"a Kesta gone, the rebooted one back under a new serial", "kesta", false, Other::Gone, "A-BL",
         Result::NotFound},
        {"a Kesta gone, the rebooted one back under its own serial", "kesta", false, Other::Gone, nullptr,
         std::nullopt},
        {"a Tarvo's bootloader attached again", "tarvo", true, Other::BackUnderItsSerial, nullptr,
         Result::Ambiguous},
    };
    const std::string tooMany =
        "Reopening the device failed because there are too many devices to determine the right one.";
    const std::string notFound = "Reopening the device failed because the device could not be found.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        const int tooManyBefore = log.count(tooMany);
        const int notFoundBefore = log.count(notFound);
        const bool tarvo = std::string(c.model) == "tarvo";
        ASSERT_GE(kelvad_sim_attach(c.model, "A", 0), 0);
        ASSERT_GE(kelvad_sim_attach(c.model, "B", c.otherInBootloader), 0);
        HidSerialDevice device(descriptor(tarvo ? Tarvo : Kesta, "A", tarvo ? 0x7a52 : 0x7a53), OpenMode::Normal,
                               nullptr, kShort);
        if (c.bootSerial != nullptr) {
            ASSERT_EQ(kelvad_sim_set_boot_serial("A", c.bootSerial), 0);
        }
        const Timed result = rebootAndWait(device, [&c] {
            if (c.other == Other::Stays) return;
            // Once the rebooted reader has left the bus, so after the reboot began.
            ASSERT_TRUE(eventually([] { return kelvad_sim_reboot_count("A") == 1; }));
            ASSERT_EQ(kelvad_sim_detach("B"), 0);
            if (c.other == Other::Gone) return;
            ASSERT_GE(kelvad_sim_attach(c.model, "B", c.otherInBootloader), 0);
            if (c.other == Other::BackWithoutASerial) {
                ASSERT_EQ(kelvad_sim_set_raw_serial("B", nullptr), 0);
            }
        });
        ASSERT_TRUE(result.outcome);
        if (c.other != Other::Gone) {
            EXPECT_EQ(kelvad_sim_reboot_count("B"), 0);
        }
        if (c.failure) {
            EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::ReconnectFailed);
            EXPECT_EQ(std::any_cast<Result>(result.outcome->payload), *c.failure);
            EXPECT_EQ(log.count(tooMany), tooManyBefore + (*c.failure == Result::Ambiguous ? 1 : 0));
            EXPECT_EQ(log.count(notFound), notFoundBefore + (*c.failure == Result::NotFound ? 1 : 0));
            EXPECT_FALSE(device.isOpen());
            continue;
        }
        EXPECT_EQ(result.outcome->code, rpt::Report::ReturnCode::Ok);
        EXPECT_EQ(log.count(tooMany), tooManyBefore);
        // The other reader runs its application: the line is the rebooted one's.
        EXPECT_TRUE(device.isOpen());
        EXPECT_TRUE(device.isInBootloader());
        if (c.bootSerial != nullptr) {
            EXPECT_GE(result.took, kReconnectPause + kShort.ambiguityCheckAfter);
        }
    }
}

namespace {

// When the reader attached `index`-th since the reset received its first
// reboot request, in the simulator's microseconds.
std::optional<uint64_t> rebootReceivedAt(int index) {
    for (size_t i = 0; i < kelvad_sim_traffic_count(); ++i) {
        kelvad_sim_traffic_t entry{};
        if (kelvad_sim_traffic_entry(i, &entry) != 0) continue;
        const uint16_t id = static_cast<uint16_t>(entry.data[0] | (entry.data[1] << 8));
        if (entry.direction == KELVAD_SIM_TO_DEVICE && entry.device == index && id == req::BootloaderReboot::ReportId) {
            return entry.time_us;
        }
    }
    return std::nullopt;
}

}  // namespace

// Two sessions' reboots never overlap: the second reader is told to reboot
// only once the first one's reconnect has ended (here: given up on, as the
// first reader stays away), so neither search can take the other's reader.
TEST_F(SessionSearch, ReadersRebootOneAfterTheOther) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    HidSerialDevice first(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
    HidSerialDevice second(descriptor(Kesta, "K-2", 0x7a53), OpenMode::Normal, nullptr, kShort);
    ASSERT_EQ(kelvad_sim_set_reboot_delay("K-1", 60000), 0);

    OutcomeProbe firstProbe;
    OutcomeProbe secondProbe;
    startReboot(first, firstProbe);
    startReboot(second, secondProbe);
    const auto firstOutcome = firstProbe.wait(30000ms);
    const auto secondOutcome = secondProbe.wait(30000ms);
    ASSERT_TRUE(firstOutcome && secondOutcome);
    EXPECT_EQ(std::any_cast<Result>(firstOutcome->payload), Result::NotFound);
    EXPECT_EQ(secondOutcome->code, rpt::Report::ReturnCode::Ok);
    EXPECT_TRUE(second.isOpen());

    const auto firstAt = rebootReceivedAt(0);
    const auto secondAt = rebootReceivedAt(1);
    ASSERT_TRUE(firstAt && secondAt);
    const auto firstSearch = std::chrono::duration_cast<std::chrono::microseconds>(kReconnectPause + kShort.giveUpAfter);
    EXPECT_GE(*secondAt - *firstAt, static_cast<uint64_t>(firstSearch.count()));
}

// A session closed while its reboot waits for the turn never starts that
// reboot, nor holds up the next one; its reboot's caller is answered by the
// callback's release rather than called.
TEST_F(SessionSearch, ASessionClosedWhileItsRebootWaitsNeverReboots) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K-3", 0), 0);
    HidSerialDevice first(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, kShort);
    HidSerialDevice third(descriptor(Kesta, "K-3", 0x7a53), OpenMode::Normal, nullptr, kShort);
    ASSERT_EQ(kelvad_sim_set_reboot_delay("K-1", 60000), 0);

    OutcomeProbe firstProbe;
    OutcomeProbe closedProbe;
    OutcomeProbe thirdProbe;
    startReboot(first, firstProbe);
    {
        HidSerialDevice closed(descriptor(Kesta, "K-2", 0x7a53), OpenMode::Normal, nullptr, kShort);
        startReboot(closed, closedProbe);
        startReboot(third, thirdProbe);
    }
    ASSERT_TRUE(firstProbe.wait(30000ms));
    const auto thirdOutcome = thirdProbe.wait(30000ms);
    ASSERT_TRUE(thirdOutcome);
    EXPECT_EQ(thirdOutcome->code, rpt::Report::ReturnCode::Ok);
    EXPECT_EQ(kelvad_sim_reboot_count("K-2"), 0);
    EXPECT_EQ(closedProbe.calls(), 0);
}
