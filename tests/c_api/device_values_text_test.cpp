// The conversions of the device-values feature that need no reader.
#include <gtest/gtest.h>

#include <string>

#include "device/features/hid_device_values.h"

namespace {

using kelvad::device::library::detail::device::features::HidDeviceValues;

// Each case pairs a text with its expected serial and reference. The serial is the word after "SN:
// ", and the reference runs to the end of its line. A marker without its blank counts as absent,
// and then the whole text is returned for both, as with the empty text.
TEST(DeviceValuesText, IdentificationTextGivesSerialAndReferenceNumber) {
    struct Case {
        std::string text;
        std::string serial;
        std::string reference;
    };
    const Case cases[] = {
        {"Model X SN: AB12_3 REF: 30-1234 rev B", "AB12_3", "30-1234 rev B"},
        {"Tarvo SN: TV0001 REF: QT RVN 204", "TV0001", "QT RVN 204"},
        {"REF:30-1\nSN: X9\nmore", "X9", "30-1"},  // the reference ends with its line
        {"no markers at all", "no markers at all", "no markers at all"},
        {"SN:missing blank REF:", "SN:missing blank REF:", "SN:missing blank REF:"},
        {"", "", ""},
    };
    // The text is streamed on failure, so a failing case shows which input it came from.
    for (const auto& c : cases) {
        EXPECT_EQ(HidDeviceValues::extractSerialNumber(c.text), c.serial) << c.text;
        EXPECT_EQ(HidDeviceValues::extractRefNumber(c.text), c.reference) << c.text;
    }
}

// Marker and result always add up to 256 characters: 5 + 251 for the reference and 4 + 252 for the
// serial. A marker after 300 spaces lies outside the searched start, so the whole text comes back.
TEST(DeviceValuesText, OnlyTheStartOfALongTextIsSearched) {
    // Far beyond what a reader sends; the search must neither crash nor take long.
    const std::string longReference = "REF: " + std::string(200000, 'x');
    const std::string extracted = HidDeviceValues::extractRefNumber(longReference);
    EXPECT_EQ(extracted, std::string(251, 'x'));
    const std::string lateSerial = std::string(300, ' ') + "SN: LATE";
    EXPECT_EQ(HidDeviceValues::extractSerialNumber(lateSerial), lateSerial);
    const std::string manyWordCharacters = "SN: " + std::string(100000, 'a');
    EXPECT_EQ(HidDeviceValues::extractSerialNumber(manyWordCharacters), std::string(252, 'a'));
}

// The orientation turns at ±5: 5 gives TOP, -5 gives BOTTOM, and ±4 gives UNKNOWN. For the slot, 0
// is EMPTY, 1 is OCCUPIED, and 2 or 255 is UNDETERMINED.
TEST(DeviceValuesText, OrientationAndSlotStateTables) {
    EXPECT_EQ(HidDeviceValues::orientationFromAcceleration(5), KELVAD_READOUT_ORIENTATION_TOP);
    EXPECT_EQ(HidDeviceValues::orientationFromAcceleration(4), KELVAD_READOUT_ORIENTATION_UNKNOWN);
    EXPECT_EQ(HidDeviceValues::orientationFromAcceleration(-4), KELVAD_READOUT_ORIENTATION_UNKNOWN);
    EXPECT_EQ(HidDeviceValues::orientationFromAcceleration(-5), KELVAD_READOUT_ORIENTATION_BOTTOM);
    EXPECT_EQ(HidDeviceValues::slotStateFromOccupied(0), KELVAD_SLOT_STATE_EMPTY);
    EXPECT_EQ(HidDeviceValues::slotStateFromOccupied(1), KELVAD_SLOT_STATE_OCCUPIED);
    EXPECT_EQ(HidDeviceValues::slotStateFromOccupied(2), KELVAD_SLOT_STATE_UNDETERMINED);
    EXPECT_EQ(HidDeviceValues::slotStateFromOccupied(255), KELVAD_SLOT_STATE_UNDETERMINED);
}

}  // namespace
