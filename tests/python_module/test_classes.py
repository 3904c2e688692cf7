"""The seven plain-data classes: defaults and what each property takes."""
import gc
import json
import unittest
from decimal import Decimal
from fractions import Fraction

import harness  # noqa: F401
import kelvad_devices as kd

REFUSED = TypeError


class IndexOnly:
    def __index__(self):
        return 405


class IntOnly:
    def __int__(self):
        return 492


class FloatWithInt(float):
    def __int__(self):
        return 450


# An integer item is an int or has __index__; a float is refused even with
# __int__; any other number is converted through __int__, truncated towards
# zero, and only then checked against the range.
INT_CONVERSION_CASES = [(IndexOnly(), 405), (IntOnly(), 492), (Decimal("450.9"), 450), (Fraction(1241, 2), 620),
                        (Decimal("-0.5"), 0), (Decimal("65536"), REFUSED), (Decimal("NaN"), REFUSED),
                        (FloatWithInt(450.0), REFUSED), (1 + 0j, REFUSED)]

# What a property of each kind refuses; ints in range and the right members
# are accepted and read back as stored.
UINT8_CASES = [(0, 0), (255, 255), (256, REFUSED), (-1, REFUSED), (1.0, REFUSED), (None, REFUSED), ("1", REFUSED)]
UINT16_CASES = [(450, 450), (65535, 65535), (65536, REFUSED), (-1, REFUSED), (450.0, REFUSED),
                (None, REFUSED)] + INT_CONVERSION_CASES
UINT32_CASES = [(4294967295, 4294967295), (4294967296, REFUSED), (-1, REFUSED), (2.5, REFUSED)]
BOOL_CASES = [(True, True), (False, False), (1, True), (0, False), (None, False), (1.5, True), (Decimal("0.5"), True),
              ("yes", REFUSED), (b"", REFUSED), ([True], REFUSED)]
TEXT_CASES = [("TV0001", "TV0001"), ("Grüße", "Grüße"), (b"abc", "abc"), (bytearray(b"xy"), "xy"),
              (None, REFUSED), (5, REFUSED)]
OPTIONAL_TEXT_CASES = [("QT MOD 405", "QT MOD 405"), (b"abc", "abc"), (None, None), (5, REFUSED)]

CLASSES = {
    # class: [(property, default, cases)]
    "Device": [("type", kd.DeviceTypes.Other,
                [(kd.DeviceTypes.Kesta, kd.DeviceTypes.Kesta), (1, REFUSED), (kd.ErrorCode.UNKNOWN_ERROR, REFUSED),
                 (None, REFUSED)]),
               ("sn", "", TEXT_CASES), ("vid", 0, UINT16_CASES), ("pid", 0, UINT16_CASES)],
    "DeviceInfo": [("sn", "", TEXT_CASES), ("ref_no", "", TEXT_CASES), ("version", "", TEXT_CASES),
                   ("type", kd.DeviceTypes.Other, [(kd.DeviceTypes.Pelto, kd.DeviceTypes.Pelto), (2, REFUSED)])],
    "TarvoSingleMeasurementConfig": [("sample_wavelength", 0, UINT16_CASES),
                                     ("reference_wavelength", 0, UINT16_CASES),
                                     ("rapid_mode", False, BOOL_CASES)],
    "TarvoMultipleMeasurementConfig": [
        ("sample_wavelengths", [],
         [((450, 620), [450, 620]), ([], []), (bytearray(b"\x01\x02"), [1, 2]), ([405], [405]),
          ("450", REFUSED), (b"\x01", REFUSED), ([450, 65536], REFUSED), ([450.0], REFUSED), (None, REFUSED)] +
         [([item], REFUSED if stored is REFUSED else [stored]) for item, stored in INT_CONVERSION_CASES]),
        ("rapid_mode", False, BOOL_CASES)],
    "TarvoModuleData": [("slot_index", 0, UINT8_CASES), ("ref_number", None, OPTIONAL_TEXT_CASES),
                        ("serial_number", None, OPTIONAL_TEXT_CASES), ("production_date", None, OPTIONAL_TEXT_CASES),
                        ("mask_supported_positions", 0, UINT8_CASES), ("wavelength", 0, UINT16_CASES),
                        ("full_width_half_maximum_100pm", 0, UINT16_CASES), ("ampacity_10mA", 0, UINT8_CASES),
                        ("num_setup_attempts", 0, UINT32_CASES), ("calibrated_slot_index", 0, UINT8_CASES),
                        ("module_state", kd.TarvoModuleState.NOT_CONFIGURED,
                         [(kd.TarvoModuleState.FAILED_EEPROM_ERROR, kd.TarvoModuleState.FAILED_EEPROM_ERROR),
                          (3, REFUSED), (kd.KestaIntegrationMode.CUSTOM, REFUSED)])],
    "KestaMeasurementConfig": [
        ("mode", kd.KestaIntegrationMode.SENSITIVE,
         [(kd.KestaIntegrationMode.CUSTOM, kd.KestaIntegrationMode.CUSTOM), (0, REFUSED),
          (kd.TarvoModuleState.NOT_CONFIGURED, REFUSED)]),
        ("selected_wells", [False] * 96,
         [([True] * 96, [True] * 96), (tuple([0, 1] * 48), [False, True] * 48), ([True] * 95, REFUSED),
          ([True] * 97, REFUSED), (["x"] * 96, REFUSED), ("x" * 96, REFUSED)]),
        ("custom_integration_time_ms", 0, UINT32_CASES)],
    "Version": [("major", 0, UINT32_CASES), ("minor", 0, UINT32_CASES), ("patch", 0, UINT32_CASES)],
}

# Every list property of the seven classes, with items to start from.
LIST_PROPERTIES = [("TarvoMultipleMeasurementConfig", "sample_wavelengths", [405, 450, 492, 620, 340]),
                   ("KestaMeasurementConfig", "selected_wells", [well % 3 == 0 for well in range(96)])]

# Edits of a list, `l`, with items taken from `x`, a copy of it.
EDITS = ["l[1] = x[0]", "l[-1] = x[0]", "l[0:2] = x[2:4]", "l[::2] = x[-1::-2]", "l[0:1] = x[2:4]",
         "l.append(x[1])", "l.extend(iter(x[1:3]))", "l += x[1:3]", "l[1:4] = []", "l[5:] = x",
         "l.insert(1, x[0])", "l.pop()", "l.remove(x[1])", "del l[::3]", "l.sort()", "l.reverse()", "l.clear()"]

# Whole lists each property refuses, as a whole: a refused item, a length
# other than 96 wells.
REFUSED_LISTS = {
    "sample_wavelengths": [[405, 65536], [-1], [1, 2.5], [7, None], ["450"], (nm for nm in [405, 450])],
    "selected_wells": [[True] * 95, [True] * 97, [True] * 95 + ["x"], (True for _ in range(96))],
}


class Classes(unittest.TestCase):
    def test_defaults_and_setter_rules(self):
        for cls_name, properties in CLASSES.items():
            cls = getattr(kd, cls_name)
            for prop, default, cases in properties:
                with self.subTest(f"{cls_name}.{prop} default"):
                    self.assertEqual(getattr(cls(), prop), default)
                for value, expected in cases:
                    with self.subTest(f"{cls_name}.{prop} = {value!r}"[:80]):
                        instance = cls()
                        if expected is REFUSED:
                            with self.assertRaises(TypeError):
                                setattr(instance, prop, value)
                            # A refused value leaves the member as it was.
                            self.assertEqual(getattr(instance, prop), default)
                        else:
                            setattr(instance, prop, value)
                            read = getattr(instance, prop)
                            self.assertEqual(read, expected)
                            self.assertIs(type(read), type(expected))

    def test_list_properties_read_as_new_lists(self):
        # Plain lists, as code that encodes values by their type expects.
        for cls_name, prop, items in LIST_PROPERTIES:
            with self.subTest(f"{cls_name}.{prop}"):
                instance = getattr(kd, cls_name)()
                setattr(instance, prop, items)
                read = getattr(instance, prop)
                self.assertIs(type(read), list)
                self.assertEqual(read, items)
                self.assertIsNot(getattr(instance, prop), read)
                self.assertEqual(json.loads(json.dumps({prop: read})), {prop: items})
                self.assertEqual((read.count(items[0]), read.index(items[1]), read.copy(), read + items[:1]),
                                 (items.count(items[0]), items.index(items[1]), items, items + items[:1]))

    def test_edits_of_a_read_list_leave_the_member_until_it_is_assigned(self):
        # A plain list given the same edit says what the list read becomes;
        # assigning it back stores it, unless it no longer has 96 wells.
        for cls_name, prop, items in LIST_PROPERTIES:
            fixed = cls_name == "KestaMeasurementConfig"
            for edit in EDITS:
                with self.subTest(f"{cls_name}.{prop}: {edit}"):
                    wanted = list(items)
                    exec(edit, {"l": wanted, "x": list(items)})
                    instance = getattr(kd, cls_name)()
                    setattr(instance, prop, items)
                    read = getattr(instance, prop)
                    exec(edit, {"l": read, "x": list(items)})
                    self.assertEqual(read, wanted)
                    self.assertEqual(getattr(instance, prop), items)
                    if fixed and len(wanted) != len(items):
                        with self.assertRaises(TypeError):
                            setattr(instance, prop, read)
                        wanted = items
                    else:
                        setattr(instance, prop, read)
                    self.assertEqual(getattr(instance, prop), wanted)

    def test_refused_whole_lists_leave_the_member(self):
        for cls_name, prop, items in LIST_PROPERTIES:
            for refused in REFUSED_LISTS[prop]:
                with self.subTest(f"{cls_name}.{prop} = {refused!r}"[:80]):
                    instance = getattr(kd, cls_name)()
                    setattr(instance, prop, items)
                    with self.assertRaises(TypeError):
                        setattr(instance, prop, refused)
                    self.assertEqual(getattr(instance, prop), items)

    def test_a_read_list_is_the_items_at_the_time_it_was_read(self):
        config = kd.KestaMeasurementConfig()
        wells = config.selected_wells
        del config
        gc.collect()
        wells[2] = True
        self.assertEqual(wells[:4], [False, False, True, False])
        multiple = kd.TarvoMultipleMeasurementConfig()
        read = multiple.sample_wavelengths
        multiple.sample_wavelengths = (450, 620)
        self.assertEqual(read, [])
        # Assigning another instance's list copies its items.
        other = kd.TarvoMultipleMeasurementConfig()
        other.sample_wavelengths = multiple.sample_wavelengths
        other.sample_wavelengths = other.sample_wavelengths + [405]
        self.assertEqual((multiple.sample_wavelengths, other.sample_wavelengths), ([450, 620], [450, 620, 405]))

    def test_no_attribute_beyond_the_properties(self):
        for cls_name in CLASSES:
            with self.subTest(cls_name), self.assertRaises(AttributeError):
                getattr(kd, cls_name)().colour = 1

    def test_texts_are_owned(self):
        module = kd.TarvoModuleData()
        text = "".join(["QT ", "MOD ", "492"])
        module.ref_number = text
        del text
        gc.collect()
        self.assertEqual(module.ref_number, "QT MOD 492")

    def test_invalid_utf8_reads_as_unicode_error(self):
        for cls_name, prop in [("Device", "sn"), ("DeviceInfo", "version"), ("TarvoModuleData", "serial_number")]:
            with self.subTest(f"{cls_name}.{prop}"):
                instance = getattr(kd, cls_name)()
                setattr(instance, prop, b"\xff\xfe")
                with self.assertRaises(UnicodeDecodeError):
                    getattr(instance, prop)

    def test_version_str(self):
        self.assertEqual(str(kd.Version()), "0.0.0")
        version = kd.Version()
        version.major, version.minor, version.patch = 4294967295, 10, 7
        self.assertEqual(str(version), "4294967295.10.7")


if __name__ == "__main__":
    unittest.main()
