// Reading a reader's values through the C interface: pre-checks, requests
// and conversions.
#include <cstring>
#include <string>

#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

using ValuesTest = CApiTest;

// Each handle here was never given out or is no longer open: 0, one just freed, and that value
// plus 1000. Every value read must answer INVALID_ARGUMENT, and every yes/no query must answer
// false.
TEST_F(ValuesTest, UnknownHandlesAnswerInvalidArgumentOrFalse) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    unsigned int freed = 0;
    // The handle is opened and freed at once, so it names a reader that was opened before but is
    // no longer open.
    ASSERT_EQ(open(listed("T1"), &freed), NO_ERROR);
    kelvad_free_device(freed);
    forget(freed);

    kelvad_device_info_t* info = nullptr;
    // One information structure made by the library serves every handle, so only the handle can be
    // why the call is refused.
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    for (unsigned int handle : {0u, freed, freed + 1000}) {
        SCOPED_TRACE(handle);
        kelvad_device_state state = KELVAD_DEVICE_STATE_OK;
        kelvad_device_slot_state slot = KELVAD_SLOT_STATE_EMPTY;
        kelvad_device_readout_orientation orientation = KELVAD_READOUT_ORIENTATION_TOP;
        unsigned int uptime = 5;
        float value = 5;
        bool aligned = true;
        EXPECT_EQ(kelvad_get_device_information(handle, info), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_status(handle, &state), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_slot_status(handle, &slot), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_readout_orientation(handle, &orientation), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_uptime(handle, &uptime), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_temperature(handle, &value), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_humidity(handle, &value), INVALID_ARGUMENT);
        EXPECT_EQ(kelvad_get_device_parts_aligned(handle, &aligned), INVALID_ARGUMENT);
        // Also with null outputs: the handle is checked first.
        EXPECT_EQ(kelvad_get_device_status(handle, nullptr), INVALID_ARGUMENT);
        // The outputs keep their preset values, so a refused handle writes nothing, even where the
        // output pointer is valid.
        EXPECT_EQ(state, KELVAD_DEVICE_STATE_OK);
        EXPECT_EQ(uptime, 5u);
        // The yes/no queries have no error code, so an unknown handle can only show as false.
        EXPECT_FALSE(kelvad_device_open(handle));
        EXPECT_FALSE(kelvad_device_slot_status_supported(handle));
        EXPECT_FALSE(kelvad_device_uptime_supported(handle));
        EXPECT_FALSE(kelvad_device_temperature_supported(handle));
        EXPECT_FALSE(kelvad_device_humidity_supported(handle));
        EXPECT_FALSE(kelvad_device_readout_orientation_supported(handle));
        EXPECT_FALSE(kelvad_device_parts_aligned_supported(handle));
    }
    kelvad_free_device_information(info);
}

// Uptime, slot status and temperature are offered by all three models. Humidity and readout
// orientation are offered only by the Kesta, and parts alignment only by the Tarvo.
TEST_F(ValuesTest, CapabilitiesFollowTheModel) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    const unsigned int kesta = attachAndOpen("kesta", "K1");
    const unsigned int pelto = attachAndOpen("pelto", "P1");
    struct Case {
        const char* model;
        unsigned int handle;
        bool humidityAndOrientation;
        bool partsAligned;
    };
    for (const Case& c : {Case{"tarvo", tarvo, false, true}, Case{"kesta", kesta, true, false},
                          Case{"pelto", pelto, false, false}}) {
        SCOPED_TRACE(c.model);
        EXPECT_TRUE(kelvad_device_uptime_supported(c.handle));
        EXPECT_TRUE(kelvad_device_slot_status_supported(c.handle));
        EXPECT_TRUE(kelvad_device_temperature_supported(c.handle));
        EXPECT_EQ(kelvad_device_humidity_supported(c.handle), c.humidityAndOrientation);
        EXPECT_EQ(kelvad_device_readout_orientation_supported(c.handle), c.humidityAndOrientation);
        EXPECT_EQ(kelvad_device_parts_aligned_supported(c.handle), c.partsAligned);
    }
    bool aligned = true;
    // Reading a value the model does not offer answers UNSUPPORTED_OPERATION rather than a device
    // failure.
    EXPECT_EQ(kelvad_get_device_parts_aligned(pelto, &aligned), UNSUPPORTED_OPERATION);
    kelvad_device_readout_orientation orientation = KELVAD_READOUT_ORIENTATION_TOP;
    EXPECT_EQ(kelvad_get_device_readout_orientation(tarvo, &orientation), UNSUPPORTED_OPERATION);
    // The refused read leaves the orientation as the caller set it.
    EXPECT_EQ(orientation, KELVAD_READOUT_ORIENTATION_TOP);
}

// A null output pointer is only reported once the value is known to be supported. Each read here
// goes to a model that offers it, so the answer is INVALID_ARGUMENT.
TEST_F(ValuesTest, NullOutputsAnswerInvalidArgumentAfterTheSupportCheck) {
    const unsigned int kesta = attachAndOpen("kesta", "K1");
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    EXPECT_EQ(kelvad_get_device_uptime(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_slot_status(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_readout_orientation(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_temperature(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_humidity(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_status(kesta, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_get_device_information(kesta, nullptr), INVALID_ARGUMENT);
    // The Tarvo is used here because it is the only model of the three that offers parts
    // alignment.
    EXPECT_EQ(kelvad_get_device_parts_aligned(tarvo, nullptr), INVALID_ARGUMENT);
    // Support comes first: a Kesta has no alignment field.
    EXPECT_EQ(kelvad_get_device_parts_aligned(kesta, nullptr), UNSUPPORTED_OPERATION);
}

TEST_F(ValuesTest, UptimeTemperatureAndHumidity) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    // The uptime set in the simulator must come back unchanged from the read.
    ASSERT_EQ(kelvad_sim_set_uptime("T1", 123456), 0);
    // The temperature is set as 2345 and the humidity as 31250. The last argument is the z
    // acceleration that the orientation test varies.
    ASSERT_EQ(kelvad_sim_set_environment("T1", 2345, 31250, 0, 0, 0), 0);
    unsigned int uptime = 0;
    EXPECT_EQ(kelvad_get_device_uptime(tarvo, &uptime), NO_ERROR);
    EXPECT_EQ(uptime, 123456u);
    float temperature = 0;
    EXPECT_EQ(kelvad_get_device_temperature(tarvo, &temperature), NO_ERROR);
    // 2345 read as hundredths of a degree gives 2345 / 100 = 23.45.
    EXPECT_FLOAT_EQ(temperature, 23.45f);
    // A Tarvo's humidity is read although the capability test says no.
    float humidity = 0;
    EXPECT_EQ(kelvad_get_device_humidity(tarvo, &humidity), NO_ERROR);
    // 31250 read as thousandths gives 31250 / 1000 = 31.25.
    EXPECT_FLOAT_EQ(humidity, 31.25f);
}

// The reader's acknowledgement code chooses the answer: 1 becomes UNSUPPORTED_OPERATION, while 2
// and 4 both become DEVICE_OPERATION_FAILED.
TEST_F(ValuesTest, FailedReadsMapTheReadersCodeAndLeaveTheOutput) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    struct Case {
        int ackCode;
        kelvad_error_code expected;
    };
    for (const Case& c : {Case{1, UNSUPPORTED_OPERATION}, Case{2, DEVICE_OPERATION_FAILED},
                          Case{4, DEVICE_OPERATION_FAILED}}) {
        SCOPED_TRACE(c.ackCode);
        // Both ids get the failing code before any read, so each read in this pass meets the same
        // failure.
        ASSERT_EQ(kelvad_sim_set_ack("T1", 0x0310, c.ackCode, "no"), 0);
        ASSERT_EQ(kelvad_sim_set_ack("T1", 0x0300, c.ackCode, "no"), 0);
        float temperature = -1;
        EXPECT_EQ(kelvad_get_device_temperature(tarvo, &temperature), c.expected);
        // After a failed read the temperature keeps its -1, and the uptime below keeps its 7.
        EXPECT_EQ(temperature, -1);
        unsigned int uptime = 7;
        EXPECT_EQ(kelvad_get_device_uptime(tarvo, &uptime), c.expected);
        EXPECT_EQ(uptime, 7u);
        kelvad_device_slot_state slot = KELVAD_SLOT_STATE_EMPTY;
        EXPECT_EQ(kelvad_get_device_slot_status(tarvo, &slot), c.expected);
        // The slot read behaves differently: on failure it writes UNKNOWN over the caller's EMPTY.
        EXPECT_EQ(slot, KELVAD_SLOT_STATE_UNKNOWN);
        // The status read never passes a failure on as a code.
        kelvad_device_state state = KELVAD_DEVICE_STATE_UNKNOWN;
        EXPECT_EQ(kelvad_get_device_status(tarvo, &state), NO_ERROR);
        // The failure shows only in the state, which becomes ERROR while the call itself answers
        // NO_ERROR.
        EXPECT_EQ(state, KELVAD_DEVICE_STATE_ERROR);
    }
}

// The occupied value maps as follows: 0 gives EMPTY, 1 gives OCCUPIED, and any other value, such
// as 2 or 200, gives UNDETERMINED.
TEST_F(ValuesTest, SlotStateFromTheOccupiedValue) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    struct Case {
        int occupied;
        kelvad_device_slot_state expected;
    };
    for (const Case& c : {Case{0, KELVAD_SLOT_STATE_EMPTY}, Case{1, KELVAD_SLOT_STATE_OCCUPIED},
                          Case{2, KELVAD_SLOT_STATE_UNDETERMINED}, Case{200, KELVAD_SLOT_STATE_UNDETERMINED}}) {
        SCOPED_TRACE(c.occupied);
        ASSERT_EQ(kelvad_sim_set_status("T1", 1, c.occupied, 0, 0, 1), 0);
        // The output starts as UNKNOWN, which is in no case's expectation, so each case proves
        // that a result was written.
        kelvad_device_slot_state slot = KELVAD_SLOT_STATE_UNKNOWN;
        EXPECT_EQ(kelvad_get_device_slot_status(tarvo, &slot), NO_ERROR);
        EXPECT_EQ(slot, c.expected);
    }
}

// A z acceleration of 5 or more gives TOP and one of -5 or less gives BOTTOM. Anything from -4 to
// 4 gives UNKNOWN, and 1000 is still TOP.
TEST_F(ValuesTest, ReadoutOrientationFromTheZAcceleration) {
    const unsigned int kesta = attachAndOpen("kesta", "K1");
    struct Case {
        int z;
        kelvad_device_readout_orientation expected;
    };
    for (const Case& c : {Case{5, KELVAD_READOUT_ORIENTATION_TOP}, Case{4, KELVAD_READOUT_ORIENTATION_UNKNOWN},
                          Case{0, KELVAD_READOUT_ORIENTATION_UNKNOWN}, Case{-4, KELVAD_READOUT_ORIENTATION_UNKNOWN},
                          Case{-5, KELVAD_READOUT_ORIENTATION_BOTTOM}, Case{1000, KELVAD_READOUT_ORIENTATION_TOP}}) {
        SCOPED_TRACE(c.z);
        ASSERT_EQ(kelvad_sim_set_environment("K1", 2000, 1000, 0, 0, c.z), 0);
        // The output starts as BOTTOM, so the UNKNOWN and TOP cases can only pass if the read
        // wrote them.
        kelvad_device_readout_orientation orientation = KELVAD_READOUT_ORIENTATION_BOTTOM;
        EXPECT_EQ(kelvad_get_device_readout_orientation(kesta, &orientation), NO_ERROR);
        EXPECT_EQ(orientation, c.expected);
    }
    // Unlike the temperature, a failed orientation read writes UNKNOWN to its output, so the TOP
    // set here is replaced.
    ASSERT_EQ(kelvad_sim_set_ack("K1", 0x0310, 2, "no"), 0);
    kelvad_device_readout_orientation orientation = KELVAD_READOUT_ORIENTATION_TOP;
    EXPECT_EQ(kelvad_get_device_readout_orientation(kesta, &orientation), DEVICE_OPERATION_FAILED);
    EXPECT_EQ(orientation, KELVAD_READOUT_ORIENTATION_UNKNOWN);
}

TEST_F(ValuesTest, PartsAlignedReadsTheAlignmentField) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    for (bool value : {false, true}) {
        ASSERT_EQ(kelvad_sim_set_field_bool("T1", 0x1002, "partsAligned", value ? 1 : 0, KELVAD_SIM_READABLE), 0);
        // The output starts as the opposite of the value set, so a passing check proves the read
        // wrote it.
        bool aligned = !value;
        EXPECT_EQ(kelvad_get_device_parts_aligned(tarvo, &aligned), NO_ERROR);
        EXPECT_EQ(aligned, value);
    }
    // A value of another kind leaves the output as it was.
    ASSERT_EQ(kelvad_sim_set_field_u32("T1", 0x1002, "partsAligned", 1, KELVAD_SIM_READABLE), 0);
    // The field now holds a number rather than a bool. The read still answers NO_ERROR but leaves
    // false unchanged, so a pass here proves no write.
    bool aligned = false;
    EXPECT_EQ(kelvad_get_device_parts_aligned(tarvo, &aligned), NO_ERROR);
    EXPECT_FALSE(aligned);
    // A Tarvo whose field cannot be read does not offer the value.
    ASSERT_EQ(kelvad_sim_remove_field("T1", 0x1002), 0);
    // Support depends on whether the field can be read as well as on the model: without field
    // 0x1002 the Tarvo answers false.
    EXPECT_FALSE(kelvad_device_parts_aligned_supported(tarvo));
    EXPECT_EQ(kelvad_get_device_parts_aligned(tarvo, &aligned), UNSUPPORTED_OPERATION);
}

TEST_F(ValuesTest, DeviceStatusFollowsTheReadersErrorCode) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    kelvad_device_state* state = nullptr;
    // A newly created status starts as UNKNOWN before any read.
    ASSERT_EQ(kelvad_create_device_status(&state), NO_ERROR);
    EXPECT_EQ(*state, KELVAD_DEVICE_STATE_UNKNOWN);
    EXPECT_EQ(kelvad_get_device_status(tarvo, state), NO_ERROR);
    EXPECT_EQ(*state, KELVAD_DEVICE_STATE_OK);
    // Setting the reader's error code to 3 turns the state into ERROR. Setting it back to 0 below
    // returns OK, so an error does not stick.
    ASSERT_EQ(kelvad_sim_set_status("T1", 1, 0, 3, 0, 1), 0);
    EXPECT_EQ(kelvad_get_device_status(tarvo, state), NO_ERROR);
    EXPECT_EQ(*state, KELVAD_DEVICE_STATE_ERROR);
    ASSERT_EQ(kelvad_sim_set_status("T1", 1, 0, 0, 0, 1), 0);
    EXPECT_EQ(kelvad_get_device_status(tarvo, state), NO_ERROR);
    EXPECT_EQ(*state, KELVAD_DEVICE_STATE_OK);
    kelvad_free_device_status(state);
}

// The reader's application also lists the flash report: after the one reboot
// an opening tries, it still looks like its bootloader and is taken as it is.
TEST_F(ValuesTest, AReaderStuckInItsBootloaderHasBrokenFirmware) {
    // Attached with 0 as the bootloader argument, unlike the attach with 1 in the opening test
    // that reboots the reader.
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 0), 0);
    const uint16_t ids[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0080, 0x0100, 0x0110,
                            0x0120, 0x0130, 0x0200, 0x0210, 0x0220, 0x0300, 0x0310};
    // The count passed is the array's length, 15 entries.
    ASSERT_EQ(kelvad_sim_set_capabilities("K1", 0, ids, sizeof ids / sizeof ids[0]), 0);
    unsigned int handle = 0;
    ASSERT_EQ(open(listed("K1"), &handle), NO_ERROR);
    // The reboot count is taken after the opening, so the check below covers only the status read.
    const int reboots = kelvad_sim_reboot_count("K1");
    kelvad_device_state state = KELVAD_DEVICE_STATE_OK;
    EXPECT_EQ(kelvad_get_device_status(handle, &state), NO_ERROR);
    // A reader whose capabilities include the flash reports is reported as BROKEN_FW.
    EXPECT_EQ(state, KELVAD_DEVICE_STATE_BROKEN_FW);
    // Reading the status must not make the library try another reboot.
    EXPECT_EQ(kelvad_sim_reboot_count("K1"), reboots);
}

// The fixture owns the information structure and frees it in TearDown, so a test that stops at a
// failed assertion still releases it.
struct InfoFixture : CApiTest {
    void TearDown() override {
        kelvad_free_device_information(info);
        CApiTest::TearDown();
    }
    // The assertion sits in a function that returns void, since gtest allows ASSERT macros only in
    // such functions.
    void create() { ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR); }
    kelvad_device_info_t* info = nullptr;
};

TEST_F(InfoFixture, ReadsReferenceSerialVersionAndTheSettledType) {
    create();
    // The serial given at attach comes back as sn. The reference and version come from the
    // simulated Tarvo.
    const unsigned int tarvo = attachAndOpen("tarvo", "TV0042");
    ASSERT_EQ(kelvad_get_device_information(tarvo, info), NO_ERROR);
    EXPECT_STREQ(info->ref_no, "QT RVN 204");
    EXPECT_STREQ(info->sn, "TV0042");
    EXPECT_STREQ(info->version, "240901");
    EXPECT_EQ(info->type, Tarvo);

    // The same structure is filled again, and the Pelto's texts replace the Tarvo's.
    const unsigned int pelto = attachAndOpen("pelto", "PL0007");
    ASSERT_EQ(kelvad_get_device_information(pelto, info), NO_ERROR);
    EXPECT_STREQ(info->ref_no, "QT LSK 204");
    EXPECT_STREQ(info->sn, "PL0007");
    EXPECT_EQ(info->type, Pelto);
}

TEST_F(InfoFixture, FallsBackToTheIdentificationTextAndKeepsWhatAPartCouldNotRead) {
    create();
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    // With field 8 removed, the serial and reference must come from the identification text set
    // next.
    ASSERT_EQ(kelvad_sim_remove_field("T1", 8), 0);
    ASSERT_EQ(kelvad_sim_set_field_text("T1", 3, "identification", "Model X SN: AB12_3 REF: 30-1234 rev B",
                                        KELVAD_SIM_READABLE),
              0);
    // The first version number is 0 here, which leaves the version text empty.
    ASSERT_EQ(kelvad_sim_set_versions("T1", 0, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(kelvad_get_device_information(tarvo, info), NO_ERROR);
    // The reference runs from after "REF: " to the end of the text, and the serial is the word
    // after "SN: ".
    EXPECT_STREQ(info->ref_no, "30-1234 rev B");
    EXPECT_STREQ(info->sn, "AB12_3");
    EXPECT_STREQ(info->version, "");  // sys 0 leaves the text as it was

    // This text has no markers, so the whole text serves as both serial and reference.
    ASSERT_EQ(kelvad_sim_set_field_text("T1", 3, "identification", "no serial here", KELVAD_SIM_READABLE), 0);
    // A first version number of 12345 is written out as the text "12345".
    ASSERT_EQ(kelvad_sim_set_versions("T1", 12345, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(kelvad_get_device_information(tarvo, info), NO_ERROR);
    EXPECT_STREQ(info->sn, "no serial here");
    EXPECT_STREQ(info->ref_no, "no serial here");
    EXPECT_STREQ(info->version, "12345");

    // Nothing readable: the texts stay as they were and the call still succeeds.
    ASSERT_EQ(kelvad_sim_remove_field("T1", 3), 0);
    // Both the identification field and the versions read now fail. The call still answers
    // NO_ERROR and keeps the texts from the previous read.
    ASSERT_EQ(kelvad_sim_set_ack("T1", 0x0080, 2, "no"), 0);
    ASSERT_EQ(kelvad_get_device_information(tarvo, info), NO_ERROR);
    EXPECT_STREQ(info->sn, "no serial here");
    EXPECT_STREQ(info->version, "12345");
}

TEST_F(InfoFixture, WithoutVersionsTheBootloaderVersionFieldIsRead) {
    create();
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 0), 0);
    // This list lacks the versions report 0x0080, which appears in the list of the earlier
    // bootloader test. The version text then comes from the bootloader version field.
    const uint16_t ids[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0200, 0x0210, 0x0220, 0x0300, 0x0310};
    ASSERT_EQ(kelvad_sim_set_capabilities("K1", 0, ids, sizeof ids / sizeof ids[0]), 0);
    unsigned int kesta = 0;
    ASSERT_EQ(open(listed("K1"), &kesta), NO_ERROR);
    ASSERT_EQ(kelvad_get_device_information(kesta, info), NO_ERROR);
    // The bootloader field's text is copied in whole, and the type still resolves to Kesta.
    EXPECT_STREQ(info->version, "Bootloader v2.0.1 11-11-2023");
    EXPECT_EQ(info->type, Kesta);
}

TEST_F(InfoFixture, AStructureTheLibraryDidNotCreateIsRefused) {
    const unsigned int tarvo = attachAndOpen("tarvo", "T1");
    // A structure the caller built itself is refused, even though all its fields are in place.
    kelvad_device_info_t foreign{"", "", "", Other};
    EXPECT_EQ(kelvad_get_device_information(tarvo, &foreign), INVALID_ARGUMENT);
    create();
    kelvad_free_device_information(info);
    // A structure already freed by the library is refused as well.
    EXPECT_EQ(kelvad_get_device_information(tarvo, info), INVALID_ARGUMENT);
    // The pointer is cleared so that TearDown does not pass the freed structure back.
    info = nullptr;
}

// A capability page that the reader sends unasked (no capability read waits
// for it), page 1 of 1 with no ids or listing the bootloader's flash reports,
// changes nothing: values are still read, the heartbeats go on and the status
// stays right.
TEST_F(ValuesTest, StrayCapabilityPageChangesNothing) {
    const struct {
        const char* name;
        const char* serial;
        std::vector<uint16_t> ids;
    } cases[] = {{"empty page", "T1", {}}, {"bootloader ids", "T2", {0x0110, 0x0120}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int handle = attachAndOpen("tarvo", c.serial);
        ASSERT_NE(handle, 0u);
        // An unasked report is 64 bytes, starting from all zeros.
        uint8_t page[64] = {};
        page[0] = 0x10;  // capability page 1 of 1, with the host as requester
        page[3] = 1;
        // Each id is written in two bytes from offset 4, low byte first. For example, 0x0110 puts
        // 0x10 at page[4] and 0x01 at page[5].
        for (size_t i = 0; i < c.ids.size(); ++i) {
            page[4 + 2 * i] = static_cast<uint8_t>(c.ids[i]);
            page[5 + 2 * i] = static_cast<uint8_t>(c.ids[i] >> 8);
        }
        page[63] = 0x40;
        ASSERT_EQ(kelvad_sim_inject(c.serial, page), 0);
        // The reply to the first read comes after the page, so the second read
        // is checked against whatever the page left.
        for (int read = 0; read < 2; ++read) {
            float temperature = 0;
            // Both reads must succeed, including the one whose reply arrives after the page.
            EXPECT_EQ(kelvad_get_device_temperature(handle, &temperature), NO_ERROR) << "read " << read;
        }
        kelvad_device_state state = KELVAD_DEVICE_STATE_UNKNOWN;
        EXPECT_EQ(kelvad_get_device_status(handle, &state), NO_ERROR);
        EXPECT_EQ(state, KELVAD_DEVICE_STATE_OK);
        // The count taken before waiting means only heartbeats sent from now on count.
        const int heartbeats = kelvad_sim_received_count(0x0040);
        // The library gets up to 3 seconds to send a further heartbeat.
        EXPECT_TRUE(eventually([&] { return kelvad_sim_received_count(0x0040) > heartbeats; },
                               std::chrono::milliseconds(3000)))
            << "the heartbeats stopped";
        // The reader must still be open after the stray page.
        EXPECT_TRUE(kelvad_device_open(handle));
        // Its heartbeats must not count for the next reader.
        kelvad_free_device(handle);
        // After being freed, the handle is handed to forget like the freed handle in the first
        // test.
        forget(handle);
    }
}

}  // namespace
}  // namespace kelvad_capi_test
