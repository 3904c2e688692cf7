"""The seven plain-data classes: defaults and what each property takes."""
import gc
import unittest

import harness  # noqa: F401
import kelvad_devices as kd

REFUSED = TypeError

# What a property of each kind refuses; ints in range and the right members
# are accepted and read back as stored.
UINT8_CASES = [(0, 0), (255, 255), (256, REFUSED), (-1, REFUSED), (1.0, REFUSED), (None, REFUSED), ("1", REFUSED)]
UINT16_CASES = [(450, 450), (65535, 65535), (65536, REFUSED), (-1, REFUSED), (450.0, REFUSED), (None, REFUSED)]
UINT32_CASES = [(4294967295, 4294967295), (4294967296, REFUSED), (-1, REFUSED), (2.5, REFUSED)]
BOOL_CASES = [(True, True), (False, False), (1, True), (0, False), (None, False), (1.5, True), ("yes", REFUSED),
              (b"", REFUSED)]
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
          ("450", REFUSED), (b"\x01", REFUSED), ([450, 65536], REFUSED), ([450.0], REFUSED), (None, REFUSED)]),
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

    def test_lists_read_are_copies(self):
        config = kd.KestaMeasurementConfig()
        config.selected_wells[3] = True
        self.assertEqual(config.selected_wells, [False] * 96)
        multiple = kd.TarvoMultipleMeasurementConfig()
        multiple.sample_wavelengths = [450]
        multiple.sample_wavelengths.append(620)
        self.assertEqual(multiple.sample_wavelengths, [450])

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
