// Measurements through the C interface against the simulated readers: the
// available wavelengths, calibrations with their slot check, single and
// multiple absorbance measurements, luminescence and the optics modules.
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/kelvad_sim_absorbance.h"
#include "tests/c_api/c_api_fixture.h"
#include "tests/c_api/measurement_structures.h"

namespace kelvad_capi_test {
namespace {

// Request codes as the simulator counts them. absRequestWavelengths reads the same code from the
// first two bytes of each logged request, low byte first.
constexpr uint16_t kStatus = 0x0300;
constexpr uint16_t kAbsTrigger = 0x0320;
constexpr uint16_t kKestaTrigger = 0x0340;
constexpr uint16_t kModuleSetup = 0x0370;
constexpr uint16_t kModuleRead = 0x0371;
// The error the modules test expects from the modules read once the reader acknowledges that read
// with code 4.
constexpr auto kModulesDeviceError4 = static_cast<kelvad_error_code>(0x8004);

// Each test gets a fresh fixture, so the plate and the structures in `s` start anew for every
// test.
class MeasurementTest : public CApiTest {
protected:
    void SetUp() override {
        CApiTest::SetUp();
        // Every well gets a distinct value on a 0.125 step: well 0 is -3.0, well 24 is 0.0 and
        // well 95 is 8.875. Multiples of 0.125 are exact in float, so expectPlate can compare with
        // EXPECT_EQ. The negative values also show that nothing is clamped at zero.
        for (int well = 0; well < 96; ++well) plate[well] = 0.125f * static_cast<float>(well) - 3.0f;
    }

    // An open Tarvo with the test's plate whose available wavelengths were read.
    unsigned int openTarvo() {
        const unsigned int handle = attachAndOpen("tarvo", "T1");
        // The plate is set before any measurement, so the simulator answers with these values.
        EXPECT_EQ(kelvad_sim_set_tarvo_plate("T1", plate.data()), 0);
        // This read must come first: an initialisation before it finds no wavelength available, as
        // SingleInitialisationChecksInOrder shows.
        EXPECT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);
        return handle;
    }

    // The wavelengths of the absorbance requests the readers received since `mark`.
    std::vector<uint16_t> absRequestWavelengths(size_t mark) {
        std::vector<uint16_t> seen;
        // Only the traffic logged from `mark` on is scanned, so a caller takes the count just
        // before the call it wants to observe. Entries that cannot be read, or that travel from
        // the reader to the library, are skipped.
        for (size_t i = mark; i < kelvad_sim_traffic_count(); ++i) {
            kelvad_sim_traffic_t entry{};
            if (kelvad_sim_traffic_entry(i, &entry) != 0 || entry.direction != KELVAD_SIM_TO_DEVICE) continue;
            // The code sits in bytes 0 and 1, low byte first, so 0x0320 arrives as 0x20, 0x03. The
            // shift binds tighter than |, so no parentheses are needed.
            if ((entry.data[0] | entry.data[1] << 8) != kAbsTrigger) continue;
            // Bytes 2 and 3 carry the wavelength in the same order; for example, 450 arrives as
            // 0xC2, 0x01.
            seen.push_back(static_cast<uint16_t>(entry.data[2] | entry.data[3] << 8));
        }
        return seen;
    }

    void expectPlate(const float* values) {
        // All 96 wells are compared exactly, and the failing well is named.
        for (int well = 0; well < 96; ++well) EXPECT_EQ(values[well], plate[well]) << "well " << well;
    }

    std::array<float, 96> plate{};
    Structures s;
};

// Handle 0 and a handle that was never handed out: every measurement call answers INVALID_ARGUMENT
// and every capability test answers false.
TEST_F(MeasurementTest, UnknownHandlesAnswerInvalidArgumentOrFalse) {
    auto* multiple = s.multipleOf({450});
    for (unsigned int handle : {0u, 77u}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.single), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, multiple), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.single, s.singleResult), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, multiple, s.multipleResult), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_get_modules(handle, s.modules), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_tarvo_setup_modules(handle), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_kesta_measure(handle, s.kesta, s.kestaResult), INVALID_ARGUMENT);
        EXPECT_FALSE(kelvad_tarvo_measurement_supported(handle));
        EXPECT_FALSE(kelvad_tarvo_available_wavelengths_supported(handle));
        EXPECT_FALSE(kelvad_tarvo_modules_supported(handle));
        EXPECT_FALSE(kelvad_kesta_measurement_supported(handle));
    }
}

// Each model is opened in turn. Only a Tarvo measures absorbance and has modules, a Pelto lists
// wavelengths without measuring, and only a Kesta measures luminescence.
TEST_F(MeasurementTest, CapabilitiesFollowTheModel) {
    const struct {
        const char* model;
        const char* serial;
        bool tarvo, wavelengths, modules, kesta;
    } cases[] = {
        {"tarvo", "T1", true, true, true, false},
        {"pelto", "P1", false, true, false, false},
        {"kesta", "K1", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const unsigned int handle = attachAndOpen(c.model, c.serial);
        EXPECT_EQ(kelvad_tarvo_measurement_supported(handle), c.tarvo);
        EXPECT_EQ(kelvad_tarvo_available_wavelengths_supported(handle), c.wavelengths);
        EXPECT_EQ(kelvad_tarvo_modules_supported(handle), c.modules);
        EXPECT_EQ(kelvad_kesta_measurement_supported(handle), c.kesta);
    }
}

TEST_F(MeasurementTest, AvailableWavelengthsReplaceTheStructuresList) {
    const unsigned int handle = openTarvo();
    // A fresh simulated Tarvo offers these four wavelengths.
    ASSERT_EQ(s.wavelengths->count, 4);
    EXPECT_EQ(std::vector<uint16_t>(s.wavelengths->wavelengths, s.wavelengths->wavelengths + 4),
              (std::vector<uint16_t>{405, 450, 492, 620}));

    // Zero and negative slots carry no wavelength.
    const int slots[] = {540, 0, -5, 700};
    // After this, the count is 2, holding 540 and 700 in their slot order. The four earlier
    // entries are replaced, not kept.
    ASSERT_EQ(kelvad_sim_set_wavelengths("T1", slots, 4), 0);
    ASSERT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);
    ASSERT_EQ(s.wavelengths->count, 2);
    EXPECT_EQ(s.wavelengths->wavelengths[0], 540);
    EXPECT_EQ(s.wavelengths->wavelengths[1], 700);

    // A zero-initialised structure that the caller declared itself is refused just like null,
    // although it has the right type.
    kelvad_tarvo_wavelengths_t notMade{};
    EXPECT_EQ(kelvad_tarvo_get_available_wavelengths(handle, &notMade), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_tarvo_get_available_wavelengths(handle, nullptr), INVALID_ARGUMENT);
}

TEST_F(MeasurementTest, SingleInitialisationChecksInOrder) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    // Nothing is available before the wavelengths were read.
    EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0)), INVALID_ARGUMENT);
    // From here on, 405, 450, 492 and 620 are available.
    ASSERT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);

    const struct {
        const char* what;
        uint16_t sampleNm, referenceNm;
        int occupied;  // the reader's slot: 0 empty, 1 occupied, 2 undetermined
        kelvad_error_code expected;
    } cases[] = {
        {"reference not available", 450, 540, 0, INVALID_ARGUMENT},
        {"sample not available", 451, 0, 0, INVALID_ARGUMENT},
        {"occupied slot", 450, 620, 1, MEASUREMENT_SLOT_NOT_EMPTY},
        {"undetermined slot", 450, 620, 2, MEASUREMENT_PARTS_NOT_ALIGNED},
        {"with reference", 450, 620, 0, NO_ERROR},
        {"without reference", 405, 0, 0, NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument is the slot state from the field comment above. Setting it in every
        // case keeps the cases independent.
        ASSERT_EQ(kelvad_sim_set_status("T1", 1, c.occupied, 0, 0, 1), 0);
        // The absorbance trigger count before and after each call shows that exactly one trigger
        // is sent on success, even with a reference wavelength, and none for any refused case.
        const int calibrations = kelvad_sim_received_count(kAbsTrigger);
        EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(c.sampleNm, c.referenceNm)),
                  c.expected);
        EXPECT_EQ(kelvad_sim_received_count(kAbsTrigger), calibrations + (c.expected == NO_ERROR ? 1 : 0));
    }
    // A null configuration is refused.
    EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, nullptr), INVALID_ARGUMENT);

    // A reader that reports itself in error after calibrating initialises nothing.
    ASSERT_EQ(kelvad_sim_set_status("T1", 1, 0, 3, 0, 1), 0);
    EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0)), DEVICE_OPERATION_FAILED);
    ASSERT_EQ(kelvad_sim_set_status("T1", 1, 0, 0, 0, 1), 0);
    // 450 now counts as not initialised, although the "with reference" case had initialised it:
    // the failed initialisation undid the earlier one.
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), NOT_INITIALIZED);
}

TEST_F(MeasurementTest, ASingleMeasurementReturnsThePlateValueForValue) {
    const unsigned int handle = openTarvo();
    // Sample 450 with reference 620.
    ASSERT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 620)), NO_ERROR);
    // The mark is taken after the initialisation, so only the measurement's requests are counted.
    const size_t mark = kelvad_sim_traffic_count();
    ASSERT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 620), s.singleResult), NO_ERROR);
    expectPlate(s.singleResult->values);
    // Only the sample wavelength is requested when measuring. The reference 620 sends no
    // absorbance request.
    EXPECT_EQ(absRequestWavelengths(mark), std::vector<uint16_t>{450});

    // The sample alone was initialised too; another wavelength was not, and a
    // failed check leaves the result as it was.
    std::memset(s.singleResult->values, 0, sizeof s.singleResult->values);
    // Measuring 450 without a reference works, because initialising 450 with 620 also made 450
    // alone available.
    ASSERT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), NO_ERROR);
    expectPlate(s.singleResult->values);
    // A marker that a refused call would have to overwrite for the change to be seen.
    s.singleResult->values[0] = 42.0f;
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(492, 0), s.singleResult), NOT_INITIALIZED);
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), nullptr), INVALID_ARGUMENT);
    // Neither the NOT_INITIALIZED call nor the null-result call touched the marker.
    EXPECT_EQ(s.singleResult->values[0], 42.0f);

    // The initialisation test comes before the connection's.
    ASSERT_EQ(kelvad_sim_detach("T1"), 0);
    // The unplug is noticed asynchronously, so the test polls until the handle reports itself
    // closed.
    ASSERT_TRUE(eventually([&] { return !kelvad_device_open(handle); }));
    // The handle stays known after the unplug: neither call answers INVALID_ARGUMENT, and 450
    // still counts as initialised.
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(492, 0), s.singleResult), NOT_INITIALIZED);
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), DEVICE_CLOSED);
}

TEST_F(MeasurementTest, MultipleWavelengthsAreCalibratedAndMeasuredInConfigurationOrder) {
    const unsigned int handle = openTarvo();
    // The zero entry carries no wavelength. Only 620 and 450 are calibrated and measured, in the
    // order they appear rather than sorted.
    auto* three = s.multipleOf({620, 0, 450});
    size_t mark = kelvad_sim_traffic_count();
    ASSERT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, three), NO_ERROR);
    EXPECT_EQ(absRequestWavelengths(mark), (std::vector<uint16_t>{620, 450}));

    mark = kelvad_sim_traffic_count();
    ASSERT_EQ(kelvad_tarvo_multiple_measure(handle, three, s.multipleResult), NO_ERROR);
    EXPECT_EQ(absRequestWavelengths(mark), (std::vector<uint16_t>{620, 450}));
    // Three entries give two rows, because the zero produced none.
    ASSERT_EQ(s.multipleResult->count, 2);
    // The simulator answers every wavelength with the same plate, so each row must equal it.
    for (int row = 0; row < 2; ++row) expectPlate(s.multipleResult->results[row]);

    // The same result structure holds only the rows of the latest call.
    auto* one = s.multipleOf({450});
    // The result that held two rows is reused for a one-wavelength measurement.
    ASSERT_EQ(kelvad_tarvo_multiple_measure(handle, one, s.multipleResult), NO_ERROR);
    ASSERT_EQ(s.multipleResult->count, 1);
    expectPlate(s.multipleResult->results[0]);

    // Adding to what is initialised: 492 joins 620 and 450.
    ASSERT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, s.multipleOf({492})), NO_ERROR);
    ASSERT_EQ(kelvad_tarvo_multiple_measure(handle, s.multipleOf({450, 492, 620}), s.multipleResult), NO_ERROR);
    EXPECT_EQ(s.multipleResult->count, 3);
    // 405 is available but was never initialised, so the check fails before anything is written.
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, s.multipleOf({405}), s.multipleResult), NOT_INITIALIZED);
    EXPECT_EQ(s.multipleResult->count, 3) << "a failed check leaves the result";
}

TEST_F(MeasurementTest, MultipleConfigurationsAreTakenOnlyFromTheirCreateFunction) {
    const unsigned int handle = openTarvo();
    auto* empty = s.multipleOf({});
    auto* zeros = s.multipleOf({0, 0});
    const int calibrations = kelvad_sim_received_count(kAbsTrigger);
    // An empty configuration and one holding only zeros have nothing to calibrate: both succeed
    // and send no absorbance trigger.
    EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, empty), NO_ERROR);
    EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, zeros), NO_ERROR);
    EXPECT_EQ(kelvad_sim_received_count(kAbsTrigger), calibrations);
    // With no entry, a measurement answers NOT_INITIALIZED rather than giving an empty result.
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, empty, s.multipleResult), NOT_INITIALIZED);

    // A structure of the caller's own, and a count the caller enlarged.
    uint16_t own[] = {450, 620};
    // Built by the caller over its own array rather than by the create function, so it is refused.
    kelvad_tarvo_multiple_measurement_config_t notMade{own, 2, false};
    EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, &notMade), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, nullptr), INVALID_ARGUMENT);
    auto* grown = s.multipleOf({450});
    // The count is raised far past the one entry the structure was made with.
    grown->count = 100000;
    ASSERT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, grown), NO_ERROR);
    // Exactly one calibration: the enlarged count is not followed past the entry that was made.
    EXPECT_EQ(kelvad_sim_received_count(kAbsTrigger), calibrations + 1);
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, &notMade, s.multipleResult), INVALID_ARGUMENT);
    ASSERT_EQ(kelvad_tarvo_multiple_measure(handle, grown, s.multipleResult), NO_ERROR);
    // Likewise, only one row is measured.
    EXPECT_EQ(s.multipleResult->count, 1);
    kelvad_tarvo_multiple_measurement_result_t resultNotMade{};
    // A result structure the caller declared itself is refused in the same way as such a
    // configuration.
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, grown, &resultNotMade), INVALID_ARGUMENT);
}

// A caller may lower `count` to use fewer of a configuration's entries.
TEST_F(MeasurementTest, ALoweredCountIsHonoured) {
    const unsigned int handle = openTarvo();
    auto* config = s.multipleOf({450, 620});
    // Lowered to 1, only the first entry, 450, is used.
    config->count = 1;
    size_t mark = kelvad_sim_traffic_count();
    ASSERT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, config), NO_ERROR);
    EXPECT_EQ(absRequestWavelengths(mark), std::vector<uint16_t>{450});

    mark = kelvad_sim_traffic_count();
    ASSERT_EQ(kelvad_tarvo_multiple_measure(handle, config, s.multipleResult), NO_ERROR);
    EXPECT_EQ(absRequestWavelengths(mark), std::vector<uint16_t>{450});
    ASSERT_EQ(s.multipleResult->count, 1);
    expectPlate(s.multipleResult->results[0]);

    // Both entries again: 620 was never initialised.
    config->count = 2;
    // Raising the count back to 2 brings in 620, which the lowered initialisation never
    // calibrated.
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, config, s.multipleResult), NOT_INITIALIZED);
    // No entry at all, also for a count below zero.
    for (int32_t count : {0, -1}) {
        SCOPED_TRACE(count);
        config->count = count;
        mark = kelvad_sim_traffic_count();
        // A count of 0 or below initialises nothing and still succeeds, like an empty
        // configuration. Measuring then answers NOT_INITIALIZED, although 450 is still initialised
        // from above.
        EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, config), NO_ERROR);
        EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, config, s.multipleResult), NOT_INITIALIZED);
        // Neither call sent an absorbance request.
        EXPECT_TRUE(absRequestWavelengths(mark).empty());
    }
}

// The slot read is a status read, and each calibration is confirmed by two:
// the calibration itself ends with one, and the initialisation reads another.
TEST_F(MeasurementTest, InitialisationsReadTheStatusOnceForTheSlotAndTwicePerWavelength) {
    const unsigned int handle = openTarvo();
    const struct {
        const char* what;
        std::vector<uint16_t> multiple;  // empty: a single initialisation at 450
        int statusReads;
    } cases[] = {
        {"single", {}, 3},
        {"multiple, one wavelength", {450}, 3},
        {"multiple, two wavelengths", {450, 620}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The status requests are counted around each initialisation only.
        const int before = kelvad_sim_received_count(kStatus);
        const kelvad_error_code code =
            c.multiple.empty() ? kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0))
                               : kelvad_tarvo_initialize_multiple_measurement(handle, s.multipleOf(c.multiple));
        ASSERT_EQ(code, NO_ERROR);
        // For one wavelength: 1 slot read plus 2 confirmations gives 3. For two: 1 + 2 × 2 gives
        // 5. The single initialisation at 450 without a reference counts like a one-wavelength
        // multiple one.
        EXPECT_EQ(kelvad_sim_received_count(kStatus) - before, c.statusReads);
    }
}

TEST_F(MeasurementTest, APageGapIsRecoveredAndAGapThatNeverClosesFails) {
    const unsigned int handle = openTarvo();
    ASSERT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0)), NO_ERROR);
    // Makes the simulator leave a gap in the paged answer that closes again. The measurement
    // recovers and still returns the whole plate.
    ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T1", 2, 1), 0);
    ASSERT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), NO_ERROR);
    expectPlate(s.singleResult->values);

    // This time the gap never closes.
    ASSERT_EQ(kelvad_sim_set_tarvo_page_gap("T1", 2, -1), 0);
    s.singleResult->values[5] = 42.0f;
    // The measurement fails without touching the result: the marker in well 5 survives.
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), DEVICE_OPERATION_FAILED);
    EXPECT_EQ(s.singleResult->values[5], 42.0f);
    // A failed read does not close the connection.
    EXPECT_TRUE(kelvad_device_open(handle));
}

TEST_F(MeasurementTest, APeltoRefusesTheTarvoOperations) {
    const unsigned int handle = attachAndOpen("pelto", "P1");
    // A Pelto does list wavelengths; the simulated one offers two.
    ASSERT_EQ(kelvad_tarvo_get_available_wavelengths(handle, s.wavelengths), NO_ERROR);
    EXPECT_EQ(s.wavelengths->count, 2);
    auto* multiple = s.multipleOf({450});
    EXPECT_EQ(kelvad_tarvo_initialize_single_measurement(handle, s.singleOf(450, 0)), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_tarvo_initialize_multiple_measurement(handle, multiple), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_tarvo_single_measure(handle, s.singleOf(450, 0), s.singleResult), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_tarvo_multiple_measure(handle, multiple, s.multipleResult), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_tarvo_get_modules(handle, s.modules), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_tarvo_setup_modules(handle), UNSUPPORTED_OPERATION);
    EXPECT_EQ(kelvad_kesta_measure(handle, s.kesta, s.kestaResult), UNSUPPORTED_OPERATION);
    // None of the refused calls sent an absorbance trigger.
    EXPECT_EQ(kelvad_sim_received_count(kAbsTrigger), 0);
}

TEST_F(MeasurementTest, AKestaMeasuresWithTheConfiguredIntegrationTime) {
    const unsigned int handle = attachAndOpen("kesta", "K1");
    ASSERT_EQ(kelvad_sim_set_kesta_plate("K1", plate.data()), 0);
    // Wells 0, 3, 6 … 93 are left out, and the other 64 are selected.
    for (int well = 0; well < 96; ++well) s.kesta->selected_wells[well] = well % 3 != 0;

    const struct {
        int mode;
        uint32_t customMs;
        kelvad_error_code expected;
        long long sentUs;  // -1: nothing sent
    } cases[] = {
        {KELVAD_INTEGRATION_MODE_CUSTOM, 49, INVALID_ARGUMENT, -1},
        {KELVAD_INTEGRATION_MODE_CUSTOM, 4294968, INVALID_ARGUMENT, -1},
        {KELVAD_INTEGRATION_MODE_CUSTOM, 50, NO_ERROR, 50000},
        {KELVAD_INTEGRATION_MODE_CUSTOM, 4294967, NO_ERROR, 4294967000},
        {KELVAD_INTEGRATION_MODE_RAPID, 0, NO_ERROR, 100000},
        {KELVAD_INTEGRATION_MODE_SENSITIVE, 0, NO_ERROR, 2000000},
        {7, 49, NO_ERROR, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.customMs << " ms");
        // The last case passes the raw value 7 with 49 ms, a custom time that is refused in custom
        // mode. It succeeds with the sensitive mode's 2000000 µs, so the custom time is not
        // checked there.
        s.kesta->mode = static_cast<kelvad_kesta_integration_mode>(c.mode);
        s.kesta->custom_integration_time_ms = c.customMs;
        // Zeroing in each case lets the final check see that unselected wells were not filled from
        // the plate.
        std::memset(s.kestaResult->values, 0, sizeof s.kestaResult->values);
        const int sent = kelvad_sim_received_count(kKestaTrigger);
        ASSERT_EQ(kelvad_kesta_measure(handle, s.kesta, s.kestaResult), c.expected);
        // A refused case sends nothing: the trigger count is unchanged.
        if (c.sentUs < 0) {
            EXPECT_EQ(kelvad_sim_received_count(kKestaTrigger), sent);
            continue;
        }
        // The custom time goes out in microseconds: 50 ms becomes 50000 and 4294967 ms becomes
        // 4294967000, which is below 2^32 = 4294967296. 4294968 ms would give 4294968000 and is
        // refused. Rapid and sensitive send 100000 and 2000000.
        EXPECT_EQ(kelvad_sim_kesta_received_integration("K1"), c.sentUs);
        for (int well = 0; well < 96; ++well) {
            // Selected wells carry the plate value, and unselected ones keep the 0 written above.
            EXPECT_EQ(s.kestaResult->values[well], well % 3 != 0 ? plate[well] : 0.0f) << "well " << well;
        }
    }
    // Both a null configuration and a null result are refused.
    EXPECT_EQ(kelvad_kesta_measure(handle, nullptr, s.kestaResult), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_kesta_measure(handle, s.kesta, nullptr), INVALID_ARGUMENT);
}

TEST_F(MeasurementTest, ModulesAreListedWithTheirTextsAndSetUp) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    // Every field differs between the three records, so a swapped or shifted field would be
    // caught.
    const kelvad_sim_module_t sent[] = {
        {1, "REF-A", "SN-0001", "2024-01-02", 0x03, 450, 85, 12, 2, 1, 0},
        {2, "REF-B", "SN-0002", "2024-03-04", 0x0c, 620, 101, 34, 5, 2, 1},
        {3, "REF-C", "SN-0003", "2024-05-06", 0x30, 405, 77, 56, 0, 3, 2},
    };
    ASSERT_EQ(kelvad_sim_set_modules("T1", sent, 3), 0);
    ASSERT_EQ(kelvad_tarvo_get_modules(handle, s.modules), NO_ERROR);
    ASSERT_EQ(s.modules->count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const kelvad_tarvo_module_data_t& m = s.modules->modules[i];
        // The two record types name some fields differently: fwhm maps to
        // full_width_half_maximum_100pm and ampacity maps to ampacity_10mA.
        EXPECT_EQ(m.slot_index, sent[i].slot_index);
        EXPECT_STREQ(m.ref_number, sent[i].ref_number);
        EXPECT_STREQ(m.serial_number, sent[i].serial_number);
        EXPECT_STREQ(m.production_date, sent[i].production_date);
        EXPECT_EQ(m.mask_supported_positions, sent[i].mask_supported_positions);
        EXPECT_EQ(m.wavelength, sent[i].wavelength);
        EXPECT_EQ(m.full_width_half_maximum_100pm, sent[i].fwhm);
        EXPECT_EQ(m.ampacity_10mA, sent[i].ampacity);
        EXPECT_EQ(m.num_setup_attempts, sent[i].num_setup_attempts);
        EXPECT_EQ(m.calibrated_slot_index, sent[i].calibrated_slot_index);
        EXPECT_EQ(static_cast<int>(m.module_state), sent[i].module_state);
    }

    // A second read replaces every record.
    ASSERT_EQ(kelvad_sim_set_modules("T1", sent + 2, 1), 0);
    ASSERT_EQ(kelvad_tarvo_get_modules(handle, s.modules), NO_ERROR);
    // The count follows the latest read; earlier records are not kept.
    ASSERT_EQ(s.modules->count, 1);
    EXPECT_STREQ(s.modules->modules[0].serial_number, "SN-0003");

    // Setting up sends exactly one setup request.
    ASSERT_EQ(kelvad_tarvo_setup_modules(handle), NO_ERROR);
    EXPECT_EQ(kelvad_sim_received_count(kModuleSetup), 1);

    // Code 4 on the module read must surface as the test's error constant, while code 2 must give
    // something else.
    ASSERT_EQ(kelvad_sim_set_ack("T1", kModuleRead, 4, nullptr), 0);
    EXPECT_EQ(kelvad_tarvo_get_modules(handle, s.modules), kModulesDeviceError4);
    ASSERT_EQ(kelvad_sim_set_ack("T1", kModuleRead, 2, nullptr), 0);
    EXPECT_NE(kelvad_tarvo_get_modules(handle, s.modules), kModulesDeviceError4);

    // A modules structure declared by the caller is refused.
    kelvad_tarvo_modules_t notMade{};
    EXPECT_EQ(kelvad_tarvo_get_modules(handle, &notMade), INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kelvad_capi_test
