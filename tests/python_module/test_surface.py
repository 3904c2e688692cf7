"""The module's attributes: doc, version, the 36 functions, 7 classes and 7
enumerations with their docstrings and members."""
import enum
import re
import unittest

import harness  # noqa: F401  (loads the preloaded libraries first)
import kelvad_devices as kd

# (name, signature text, class standing for "%", docstring), in module order.
FUNCTIONS = [
    ("available_devices_count", "() -> int", None, "Return the number of available devices"),
    ("available_devices", "() -> list", None, "Return the available devices"),
    ("open_device", "({%}) -> tuple[ErrorCode, int]", "Device", "Open the device"),
    ("free_device", "({int}) -> None", None, "Close the device and free resources"),
    ("device_open", "({int}) -> bool", None, "Open the device"),
    ("get_device_information", "({int}) -> tuple[ErrorCode, %]", "DeviceInfo",
     "Get the device information including ref no and version"),
    ("get_device_status", "({int}) -> tuple[ErrorCode, DeviceState]", None, "Get device status"),
    ("device_uptime_supported", "({int}) -> bool", None, "Check if device uptime is supported"),
    ("get_device_uptime", "({int}) -> tuple[ErrorCode, int]", None, "Get device uptime"),
    ("device_slot_status_supported", "({int}) -> bool", None, "Check if device slot status is supported"),
    ("get_device_slot_status", "({int}) -> tuple[ErrorCode, DeviceSlotState]", None, "Get device slot status"),
    ("device_parts_aligned_supported", "({int}) -> bool", None, "Check if device parts alignment is supported"),
    ("get_device_parts_aligned", "({int}) -> tuple[ErrorCode, bool]", None, "Get device parts alignment status"),
    ("device_readout_orientation_supported", "({int}) -> bool", None,
     "Check if device readout orientation is supported"),
    ("get_device_readout_orientation", "({int}) -> tuple[ErrorCode, DeviceReadoutOrientation]", None,
     "Get device readout orientation"),
    ("device_temperature_supported", "({int}) -> bool", None, "Check if device temperature is supported"),
    ("get_device_temperature", "({int}) -> tuple[ErrorCode, float]", None, "Get device temperature"),
    ("device_humidity_supported", "({int}) -> bool", None, "Check if device humidity is supported"),
    ("get_device_humidity", "({int}) -> tuple[ErrorCode, float]", None, "Get device humidity"),
    ("tarvo_available_wavelengths_supported", "({int}) -> bool", None,
     "Check if TARVO available wavelengths are supported"),
    ("tarvo_get_available_wavelengths", "({int}) -> tuple[ErrorCode, list]", None, "Get TARVO available wavelengths"),
    ("tarvo_measurement_supported", "({int}) -> bool", None, "Check if TARVO measurement is supported"),
    ("tarvo_initialize_single_measurement", "({int}, {%}) -> ErrorCode", "TarvoSingleMeasurementConfig",
     "Initialize single wavelength measurement"),
    ("tarvo_initialize_multiple_measurement", "({int}, {%}) -> ErrorCode", "TarvoMultipleMeasurementConfig",
     "Initialize multiple wavelengths measurement"),
    ("tarvo_single_measure", "({int}, {%}) -> tuple[ErrorCode, Annotated[list[float], FixedSize(96)]]",
     "TarvoSingleMeasurementConfig", "Perform single measurement"),
    ("tarvo_multiple_measure", "({int}, {%}) -> tuple[ErrorCode, list[Annotated[list[float], FixedSize(96)]]]",
     "TarvoMultipleMeasurementConfig", "Perform multiple measurements"),
    ("tarvo_modules_supported", "({int}) -> bool", None, "Check if TARVO modules are supported"),
    ("tarvo_get_modules", "({int}) -> tuple[ErrorCode, list[%]]", "TarvoModuleData", "Get TARVO modules"),
    ("tarvo_setup_modules", "({int}) -> ErrorCode", None, "Setup TARVO modules"),
    ("kesta_measurement_supported", "({int}) -> bool", None, "Check if kesta measurement is supported"),
    ("kesta_measure", "({int}, {%}) -> tuple[ErrorCode, Annotated[list[float], FixedSize(96)]]",
     "KestaMeasurementConfig", "Perform a measurement"),
    ("device_update_supported", "({int}) -> bool", None, "Check if device update is supported"),
    ("update_device", "({int}, {str}) -> ErrorCode", None, "Function to update a device"),
    ("factory_reset_and_update_device", "({int}, {str}) -> ErrorCode", None,
     "Function to factory reset and update a device"),
    ("enable_logging", "({bool}) -> None", None, "Enable or disable logging"),
    ("library_version", "() -> %", "Version", "Get the version of this library"),
]

CLASSES = ["Device", "DeviceInfo", "TarvoSingleMeasurementConfig", "TarvoMultipleMeasurementConfig",
           "TarvoModuleData", "KestaMeasurementConfig", "Version"]

# (class, property, property type) in member order.
PROPERTIES = {
    "Device": [("type", "DeviceTypes"), ("sn", "str"), ("vid", "int"), ("pid", "int")],
    "DeviceInfo": [("sn", "str"), ("ref_no", "str"), ("version", "str"), ("type", "DeviceTypes")],
    "TarvoSingleMeasurementConfig": [("sample_wavelength", "int"), ("reference_wavelength", "int"),
                                     ("rapid_mode", "bool")],
    "TarvoMultipleMeasurementConfig": [("sample_wavelengths", "list[int]"), ("rapid_mode", "bool")],
    "TarvoModuleData": [("slot_index", "int"), ("ref_number", "str"), ("serial_number", "str"),
                        ("production_date", "str"), ("mask_supported_positions", "int"), ("wavelength", "int"),
                        ("full_width_half_maximum_100pm", "int"), ("ampacity_10mA", "int"),
                        ("num_setup_attempts", "int"), ("calibrated_slot_index", "int"),
                        ("module_state", "TarvoModuleState")],
    "KestaMeasurementConfig": [("mode", "KestaIntegrationMode"),
                               ("selected_wells", "Annotated[list[bool], FixedSize(96)]"),
                               ("custom_integration_time_ms", "int")],
    "Version": [("major", "int"), ("minor", "int"), ("patch", "int")],
}

ENUMS = {
    "DeviceTypes": [("Other", 0), ("Tarvo", 1), ("Pelto", 2), ("Kesta", 3), ("PeltoOrTarvo", 4)],
    "ErrorCode": [("NO_ERROR", 0), ("UNKNOWN_ERROR", 1), ("DEVICE_CLOSED", 2), ("INVALID_ARGUMENT", 3),
                  ("NO_MEMORY", 4), ("UNSUPPORTED_OPERATION", 5), ("DEVICE_COMMUNICATION_FAILURE", 6),
                  ("DEVICE_OPERATION_FAILED", 7), ("DEVICE_OPEN_PREFIX", 0x100), ("DEVICE_NOT_FOUND", 0x101),
                  ("DEVICE_TOO_NEW", 0x103), ("DEVICE_ALREADY_OPEN", 0x104),
                  ("FIRMWARE_UPDATE_ERROR_PREFIX", 0x200), ("FIRMWARE_UPDATE_FILE_NOT_FOUND", 0x201),
                  ("FIRMWARE_UPDATE_FILE_NOT_VALID", 0x202), ("FIRMWARE_UPDATE_FAILED", 0x203),
                  ("FIRMWARE_UPDATE_TOO_MANY_DEVICES", 0x204), ("FILE_ERROR_PREFIX", 0x400),
                  ("FILE_WRITE_ERROR", 0x401), ("MEASUREMENT_ERROR_PREFIX", 0x800),
                  ("MEASUREMENT_SLOT_NOT_EMPTY", 0x8001), ("NOT_INITIALIZED", 0x8002),
                  ("MEASUREMENT_PARTS_NOT_ALIGNED", 0x8003), ("INTERNAL", 0x10000)],
    "DeviceState": [("UNKNOWN", 0), ("OK", 1), ("BROKEN_FW", 2), ("ERROR", 3)],
    "DeviceSlotState": [("UNKNOWN", 0), ("EMPTY", 1), ("OCCUPIED", 2), ("UNDETERMINED", 3)],
    "DeviceReadoutOrientation": [("UNKNOWN", 0), ("TOP", 1), ("BOTTOM", 2)],
    "TarvoModuleState": [("NOT_CONFIGURED", 0), ("MODULE_CONFIGURED", 1), ("FAILED_LOW_INTENSITY", 2),
                         ("FAILED_EEPROM_ERROR", 3)],
    "KestaIntegrationMode": [("RAPID", 0), ("SENSITIVE", 1), ("ULTRA_SENSITIVE", 2), ("CUSTOM", 3)],
}


def expand(signature, cls, first_arg="arg0", self_name=None):
    """A stored signature text as the binding layer shows it: each {type}
    becomes a numbered positional argument, % the module-qualified class."""
    qualified = f"kelvad_devices.{cls}" if cls else None
    counter = iter(range(100))

    def argument(match):
        index = next(counter)
        name = self_name if (self_name and index == 0) else f"arg{index - (1 if self_name else 0)}"
        return f"{name}: {match.group(1)}"

    text = re.sub(r"\{([^{}]+(?:\{[^{}]*\})?[^{}]*)\}", argument, signature)
    return text.replace("%", qualified) if qualified else text


class ModuleSurface(unittest.TestCase):
    def test_doc_and_version(self):
        self.assertEqual(kd.__doc__, "Kelvad Device Library")
        self.assertEqual(kd.__version__, "2024.9.0")
        self.assertEqual(str(kd.library_version()), kd.__version__)
        version = kd.library_version()
        self.assertEqual((version.major, version.minor, version.patch), (2024, 9, 0))

    def test_exactly_the_functions_classes_and_enumerations(self):
        public = {name for name in vars(kd) if not name.startswith("__")}
        self.assertEqual(public, {f[0] for f in FUNCTIONS} | set(CLASSES) | set(ENUMS))
        self.assertEqual(len(FUNCTIONS), 36)
        # The functions in their order of definition.
        defined = [name for name, value in vars(kd).items()
                   if callable(value) and not isinstance(value, type)]
        self.assertEqual(defined, [f[0] for f in FUNCTIONS])

    def test_function_docstrings(self):
        for name, signature, cls, doc in FUNCTIONS:
            with self.subTest(name):
                self.assertEqual(getattr(kd, name).__doc__, f"{name}{expand(signature, cls)}\n\n{doc}\n")

    def test_class_constructors_properties_and_str(self):
        for cls_name in CLASSES:
            cls = getattr(kd, cls_name)
            with self.subTest(cls_name):
                self.assertIsNone(cls.__doc__)
                self.assertEqual(cls.__init__.__doc__, f"__init__(self: kelvad_devices.{cls_name}) -> None\n")
                names = [n for n, v in vars(cls).items() if isinstance(v, property)]
                self.assertEqual(names, [p for p, _ in PROPERTIES[cls_name]])
                for prop, prop_type in PROPERTIES[cls_name]:
                    getter = getattr(cls, prop).fget.__doc__
                    setter = getattr(cls, prop).fset.__doc__
                    self.assertEqual(getter, f"(self: kelvad_devices.{cls_name}) -> {prop_type}\n", prop)
                    self.assertEqual(setter, f"(self: kelvad_devices.{cls_name}, arg0: {prop_type}) -> None\n", prop)
        self.assertEqual(kd.Version.__str__.__doc__, "__str__(self: kelvad_devices.Version) -> str\n")
        self.assertNotIn("__str__", vars(kd.Device))

    def test_enumerations(self):
        for enum_name, members in ENUMS.items():
            cls = getattr(kd, enum_name)
            with self.subTest(enum_name):
                self.assertTrue(issubclass(cls, enum.Enum))
                self.assertEqual(cls.__module__, "kelvad_devices")
                self.assertEqual([(m.name, m.value) for m in cls], members)
                self.assertIs(getattr(kd, enum_name), cls)
        self.assertIs(kd.ErrorCode(32769), kd.ErrorCode.MEASUREMENT_SLOT_NOT_EMPTY)
        self.assertEqual(kd.ErrorCode.MEASUREMENT_ERROR_PREFIX.value, 2048)
        with self.assertRaises(ValueError):
            kd.ErrorCode(258)
        self.assertFalse(kd.DeviceTypes.Tarvo == 1)
        self.assertEqual(kd.DeviceTypes.Tarvo.value, 1)

    def test_rebinding_a_module_attribute_changes_nothing(self):
        error_code, device_types, device_state = kd.ErrorCode, kd.DeviceTypes, kd.DeviceState
        try:
            kd.ErrorCode = None
            kd.DeviceTypes = int
            kd.DeviceState = error_code
            code, state = kd.get_device_status(0)
            self.assertIs(code, error_code.INVALID_ARGUMENT)
            self.assertIs(state, device_state.UNKNOWN)
            device = kd.Device()
            device.type = device_types.Kesta
            self.assertIs(device.type, device_types.Kesta)
        finally:
            kd.ErrorCode, kd.DeviceTypes, kd.DeviceState = error_code, device_types, device_state


if __name__ == "__main__":
    unittest.main()
