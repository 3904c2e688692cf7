"""Every module function without a reader: unknown handles, arguments that
do not convert, create functions that fail, and structures freed on every
path."""
import pathlib
import unittest

import harness
import kelvad_devices as kd

E = kd.ErrorCode
ZEROS = [0.0] * 96


def configs():
    return {
        "single": kd.TarvoSingleMeasurementConfig(),
        "multiple": kd.TarvoMultipleMeasurementConfig(),
        "kesta": kd.KestaMeasurementConfig(),
    }


def device_info_fields(info):
    return (info.sn, info.ref_no, info.version, info.type)


# (function, arguments after the handle, result for a handle the interface
# does not know, result when every create function fails or None when the
# function creates nothing). DeviceInfo results are compared field by field.
EMPTY_INFO = ("", "", "", kd.DeviceTypes.Other)
HANDLE_CALLS = [
    ("free_device", (), None, None),
    ("device_open", (), False, None),
    ("get_device_information", (), (E.INVALID_ARGUMENT, EMPTY_INFO), (E.NO_MEMORY, EMPTY_INFO)),
    ("get_device_status", (), (E.INVALID_ARGUMENT, kd.DeviceState.UNKNOWN), (E.NO_MEMORY, kd.DeviceState.UNKNOWN)),
    ("device_uptime_supported", (), False, None),
    ("get_device_uptime", (), (E.INVALID_ARGUMENT, 0), None),
    ("device_slot_status_supported", (), False, None),
    ("get_device_slot_status", (), (E.INVALID_ARGUMENT, kd.DeviceSlotState.UNKNOWN),
     (E.NO_MEMORY, kd.DeviceSlotState.UNKNOWN)),
    ("device_parts_aligned_supported", (), False, None),
    ("get_device_parts_aligned", (), (E.INVALID_ARGUMENT, False), None),
    ("device_readout_orientation_supported", (), False, None),
    ("get_device_readout_orientation", (), (E.INVALID_ARGUMENT, kd.DeviceReadoutOrientation.UNKNOWN),
     (E.NO_MEMORY, kd.DeviceReadoutOrientation.UNKNOWN)),
    ("device_temperature_supported", (), False, None),
    ("get_device_temperature", (), (E.INVALID_ARGUMENT, 0.0), None),
    ("device_humidity_supported", (), False, None),
    ("get_device_humidity", (), (E.INVALID_ARGUMENT, 0.0), None),
    ("tarvo_available_wavelengths_supported", (), False, None),
    ("tarvo_get_available_wavelengths", (), (E.INVALID_ARGUMENT, []), (E.NO_MEMORY, [])),
    ("tarvo_measurement_supported", (), False, None),
    ("tarvo_initialize_single_measurement", ("single",), E.INVALID_ARGUMENT, E.NO_MEMORY),
    ("tarvo_initialize_multiple_measurement", ("multiple",), E.INVALID_ARGUMENT, E.NO_MEMORY),
    ("tarvo_single_measure", ("single",), (E.INVALID_ARGUMENT, ZEROS), (E.NO_MEMORY, ZEROS)),
    ("tarvo_multiple_measure", ("multiple",), (E.INVALID_ARGUMENT, []), (E.NO_MEMORY, [])),
    ("tarvo_modules_supported", (), False, None),
    ("tarvo_get_modules", (), (E.INVALID_ARGUMENT, []), (E.NO_MEMORY, [])),
    ("tarvo_setup_modules", (), E.INVALID_ARGUMENT, None),
    ("kesta_measurement_supported", (), False, None),
    ("kesta_measure", ("kesta",), (E.INVALID_ARGUMENT, ZEROS), (E.NO_MEMORY, ZEROS)),
    ("device_update_supported", (), False, None),
    ("update_device", ("package.zip",), E.INVALID_ARGUMENT, None),
    ("update_device", (None,), E.INVALID_ARGUMENT, None),
    ("factory_reset_and_update_device", ("package.zip",), E.INVALID_ARGUMENT, None),
    ("factory_reset_and_update_device", (b"package.zip",), E.INVALID_ARGUMENT, None),
]


def call(name, handle, extra):
    made = configs()
    arguments = [made.get(a, a) if isinstance(a, str) else a for a in extra]
    result = getattr(kd, name)(handle, *arguments)
    if isinstance(result, tuple) and isinstance(result[1], kd.DeviceInfo):
        return result[0], device_info_fields(result[1])
    return result


class WithoutReader(unittest.TestCase):
    def test_unknown_handles(self):
        for name, extra, expected, _ in HANDLE_CALLS:
            for handle in (0, 7, 4294967295):
                with self.subTest(f"{name}{extra} handle {handle}"):
                    live = harness.live_structures()
                    result = call(name, handle, extra)
                    self.assertEqual(result, expected)
                    if isinstance(expected, tuple):
                        self.assertIs(result[0], expected[0])
                    self.assertEqual(harness.live_structures(), live, "a structure was left behind")

    def test_every_create_fails(self):
        for name, extra, _, expected in HANDLE_CALLS:
            if expected is None:
                continue
            with self.subTest(name):
                creates = harness.create_calls()
                with harness.CreatesFail():
                    result = call(name, 0, extra)
                self.assertEqual(result, expected)
                self.assertEqual(harness.create_calls(), creates + 1, "went on after a failed create")
                self.assertEqual(harness.live_structures(), 0)

    def test_second_create_fails_and_the_first_structure_is_freed(self):
        for name, extra in [("tarvo_single_measure", "single"), ("tarvo_multiple_measure", "multiple"),
                            ("kesta_measure", "kesta")]:
            with self.subTest(name):
                with harness.CreatesFail(successes=1):
                    code, values = call(name, 0, (extra,))
                self.assertIs(code, E.NO_MEMORY)
                self.assertEqual(values, [] if name == "tarvo_multiple_measure" else ZEROS)
                self.assertEqual(harness.live_structures(), 0)

    def test_multiple_configuration_of_any_length(self):
        config = kd.TarvoMultipleMeasurementConfig()
        for wavelengths in ([], [450], list(range(1, 5000))):
            with self.subTest(len(wavelengths)):
                config.sample_wavelengths = wavelengths
                self.assertIs(kd.tarvo_initialize_multiple_measurement(0, config), E.INVALID_ARGUMENT)
                self.assertEqual(kd.tarvo_multiple_measure(0, config), (E.INVALID_ARGUMENT, []))
                self.assertEqual(harness.live_structures(), 0)

    def test_arguments_that_do_not_convert(self):
        made = configs()
        cases = [
            ("get_device_status", (-1,)),
            ("get_device_status", (4294967296,)),
            ("get_device_status", (1.0,)),
            ("get_device_status", (None,)),
            ("get_device_status", ("1",)),
            ("get_device_status", ()),
            ("get_device_status", (1, 2)),
            ("free_device", (-1,)),
            ("device_open", (2 ** 64,)),
            ("tarvo_single_measure", (0, None)),
            ("tarvo_single_measure", (0, made["multiple"])),
            ("tarvo_multiple_measure", (0, made["single"])),
            ("kesta_measure", (0, made["single"])),
            ("tarvo_initialize_single_measurement", (0, kd.Device())),
            ("open_device", (None,)),
            ("open_device", (kd.DeviceInfo(),)),
            ("update_device", (0, pathlib.Path("package.zip"))),
            ("update_device", (0, 5)),
            ("enable_logging", ("yes",)),
        ]
        for name, arguments in cases:
            with self.subTest(f"{name}{arguments!r}"[:90]):
                creates = harness.create_calls()
                with self.assertRaises(TypeError) as raised:
                    getattr(kd, name)(*arguments)
                self.assertIn(f"{name}(): incompatible function arguments", str(raised.exception))
                self.assertEqual(harness.create_calls(), creates)
        for name, keywords in [("get_device_status", {"handle": 0}), ("get_device_status", {"arg0": 0}),
                               ("open_device", {"device": kd.Device()})]:
            with self.subTest(f"{name} {list(keywords)}"), self.assertRaises(TypeError):
                getattr(kd, name)(**keywords)

    def test_handles_convert_from_index_objects(self):
        class Index:
            def __index__(self):
                return 0
        self.assertFalse(kd.device_open(Index()))
        self.assertFalse(kd.device_open(True))

    def test_no_reader(self):
        frees = harness.list_frees()
        self.assertEqual(kd.available_devices(), [])
        self.assertEqual(harness.list_frees(), frees, "an empty device list was given back")
        self.assertEqual(kd.available_devices_count(), 0)
        device = kd.Device()
        device.type, device.sn = kd.DeviceTypes.Tarvo, "TV0001"
        self.assertEqual(kd.open_device(device), (E.DEVICE_NOT_FOUND, 0))
        self.assertIsNone(kd.enable_logging(False))


if __name__ == "__main__":
    unittest.main()
