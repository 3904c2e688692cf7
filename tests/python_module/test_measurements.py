"""Measurements, wavelengths and modules through the module against the
simulated readers, a fresh interpreter per scenario (see test_readers)."""
import textwrap
import unittest

import harness

# Loads the guard library in the scenario too, to count structures there.
GUARD = """
guard = ctypes.CDLL(os.environ["KELVAD_TEST_PRELOAD"].split(":")[1])
E = kd.ErrorCode
assert kd.open_device(kd.available_devices()[0]) == (E.NO_ERROR, 1)
"""

# triggers(): the absorbance triggers (0x0320) the reader received since the
# last call, as (wavelength, whether it was a calibration), in order.
TRIGGERS = """
class Traffic(ctypes.Structure):
    _fields_ = [("direction", ctypes.c_int), ("device", ctypes.c_int), ("time_us", ctypes.c_uint64),
                ("data", ctypes.c_uint8 * 64)]
sim.kelvad_sim_traffic_count.restype = ctypes.c_size_t

def triggers():
    entry, found = Traffic(), []
    for index in range(sim.kelvad_sim_traffic_count()):
        assert sim.kelvad_sim_traffic_entry(ctypes.c_size_t(index), ctypes.byref(entry)) == 0
        report = entry.data
        if entry.direction == 0 and report[0] | report[1] << 8 == 0x0320:
            found.append((report[2] | report[3] << 8, report[6] != 0))
    sim.kelvad_sim_clear_traffic()
    return found
"""


class Measurements(unittest.TestCase):
    maxDiff = None

    def run_ok(self, body, devices):
        finished = harness.run_scenario(GUARD + textwrap.dedent(body), devices)
        self.assertEqual(finished.stderr, "")
        self.assertEqual(finished.returncode, 0)
        return finished.stdout

    def test_tarvo_single_and_multiple_measurements(self):
        self.run_ok("""
            plate = [0.25 + 0.5 * i for i in range(96)]
            assert sim.kelvad_sim_set_tarvo_plate(None, (ctypes.c_float * 96)(*plate)) == 0
            assert kd.tarvo_available_wavelengths_supported(1) and kd.tarvo_measurement_supported(1)
            assert kd.tarvo_get_available_wavelengths(1) == (E.NO_ERROR, [405, 450, 492, 620])

            single = kd.TarvoSingleMeasurementConfig()
            single.sample_wavelength = 450
            # Not initialised yet.
            assert kd.tarvo_single_measure(1, single) == (E.NOT_INITIALIZED, [0.0] * 96)
            assert kd.tarvo_initialize_single_measurement(1, single) is E.NO_ERROR
            code, values = kd.tarvo_single_measure(1, single)
            assert code is E.NO_ERROR and values == plate, values[:3]

            multiple = kd.TarvoMultipleMeasurementConfig()
            multiple.sample_wavelengths = [450, 620]
            assert kd.tarvo_initialize_multiple_measurement(1, multiple) is E.NO_ERROR
            assert kd.tarvo_multiple_measure(1, multiple) == (E.NO_ERROR, [plate, plate])
            multiple.sample_wavelengths = [405]
            assert kd.tarvo_multiple_measure(1, multiple) == (E.NOT_INITIALIZED, [])
            assert guard.kelvad_test_live_structures() == 0
            """, "tarvo:TV0001")

    def test_wavelengths_left_out_when_zero(self):
        self.run_ok("""
            assert sim.kelvad_sim_set_wavelengths(None, (ctypes.c_int * 3)(450, 0, 620), 3) == 0
            assert kd.tarvo_get_available_wavelengths(1) == (E.NO_ERROR, [450, 620])
            """, "tarvo:TV0001")

    def test_tarvo_modules(self):
        self.run_ok("""
            assert kd.tarvo_modules_supported(1)
            assert kd.tarvo_setup_modules(1) is E.NO_ERROR
            code, modules = kd.tarvo_get_modules(1)
            assert code is E.NO_ERROR and len(modules) == 4, (code, len(modules))
            first = modules[0]
            assert (first.slot_index, first.ref_number, first.serial_number, first.production_date) == \\
                (0, "QT MOD 405", "M405-000001", "2023-04-12"), first.ref_number
            assert (first.wavelength, first.full_width_half_maximum_100pm, first.ampacity_10mA) == (405, 85, 25)
            assert first.module_state is kd.TarvoModuleState.MODULE_CONFIGURED
            assert [m.wavelength for m in modules] == [405, 450, 492, 620]
            kd.free_device(1)
            # The records own their texts.
            assert modules[3].serial_number == "M620-000004"
            assert guard.kelvad_test_live_structures() == 0
            """, "tarvo:TV0001")

    def test_module_read_errors_raise_value_error_after_freeing(self):
        self.run_ok("""
            # The reader's error code 4 comes back as 0x8004, which ErrorCode has no member for.
            assert sim.kelvad_sim_set_ack(None, 0x0371, 4, b"broken") == 0
            # The text the class itself gives.
            def value_error(read):
                try:
                    read()
                except ValueError as error:
                    return str(error)
                raise AssertionError("no ValueError")

            assert value_error(lambda: kd.tarvo_get_modules(1)) == value_error(lambda: E(0x8004)) == \
                "32772 is not a valid ErrorCode"
            assert guard.kelvad_test_live_structures() == 0
            assert sim.kelvad_sim_clear_behaviour(None, 0x0371) == 0

            class Module(ctypes.Structure):
                _fields_ = [("slot_index", ctypes.c_uint8), ("ref_number", ctypes.c_char_p),
                            ("serial_number", ctypes.c_char_p), ("production_date", ctypes.c_char_p),
                            ("mask", ctypes.c_uint8), ("wavelength", ctypes.c_uint16), ("fwhm", ctypes.c_uint16),
                            ("ampacity", ctypes.c_uint8), ("attempts", ctypes.c_uint32),
                            ("calibrated_slot_index", ctypes.c_uint8), ("module_state", ctypes.c_uint8)]
            odd = Module(0, b"QT MOD 405", None, b"2023-04-12", 15, 405, 85, 25, 1, 0, 7)
            assert sim.kelvad_sim_set_modules(None, ctypes.byref(odd), 1) == 0
            code, modules = kd.tarvo_get_modules(1)
            assert code is E.NO_ERROR and len(modules) == 1
            assert modules[0].ref_number == "QT MOD 405"
            assert value_error(lambda: modules[0].module_state) == "7 is not a valid TarvoModuleState"
            assert guard.kelvad_test_live_structures() == 0
            """, "tarvo:TV0001")

    def test_kesta_measurement(self):
        self.run_ok("""
            assert kd.kesta_measurement_supported(1) and not kd.tarvo_measurement_supported(1)
            config = kd.KestaMeasurementConfig()
            config.mode = kd.KestaIntegrationMode.RAPID
            config.selected_wells = [well % 2 == 0 for well in range(96)]
            code, values = kd.kesta_measure(1, config)
            assert code is E.NO_ERROR, code
            assert values == [1000.0 + 7.25 * well if well % 2 == 0 else 0.0 for well in range(96)], values[:4]
            config.mode = kd.KestaIntegrationMode.CUSTOM
            config.custom_integration_time_ms = 10
            assert kd.kesta_measure(1, config) == (E.INVALID_ARGUMENT, [0.0] * 96)
            assert guard.kelvad_test_live_structures() == 0
            """, "kesta:KS0001")

    def test_assigned_sample_wavelengths_reach_the_reader(self):
        # Each step a statement and the wavelengths the reader then gets.
        self.run_ok(TRIGGERS + textwrap.dedent("""
            multiple = kd.TarvoMultipleMeasurementConfig()
            triggers()
            for step, expected in [("multiple.sample_wavelengths = [450]", [450]),
                                   ("multiple.sample_wavelengths.append(620)", [450]),
                                   ("multiple.sample_wavelengths = multiple.sample_wavelengths + [620]", [450, 620]),
                                   ("wavelengths = multiple.sample_wavelengths; wavelengths[1] = 492; "
                                    "multiple.sample_wavelengths = wavelengths", [450, 492]),
                                   ("multiple.sample_wavelengths = (405, 620, 492)", [405, 620, 492])]:
                exec(step)
                assert kd.tarvo_initialize_multiple_measurement(1, multiple) is E.NO_ERROR, step
                calibrated = triggers()
                assert calibrated == [(nm, True) for nm in expected], (step, calibrated)
                code, plates = kd.tarvo_multiple_measure(1, multiple)
                assert code is E.NO_ERROR and len(plates) == len(expected), (step, code, len(plates))
                measured = triggers()
                assert measured == [(nm, False) for nm in expected], (step, measured)
            assert guard.kelvad_test_live_structures() == 0
            """), "tarvo:TV0001")

    def test_assigned_selected_wells_reach_the_reader(self):
        self.run_ok("""
            config = kd.KestaMeasurementConfig()
            config.mode = kd.KestaIntegrationMode.RAPID

            def measured():
                code, values = kd.kesta_measure(1, config)
                assert code is E.NO_ERROR, code
                return {well for well, value in enumerate(values) if value == 1000.0 + 7.25 * well}

            def selecting(*wells):
                return [well in wells for well in range(96)]

            for step, selected in [("config.selected_wells = selecting(5, 95)", {5, 95}),
                                   ("config.selected_wells[5] = False", {5, 95}),
                                   ("wells = config.selected_wells; wells[10:13] = [True] * 3; "
                                    "config.selected_wells = wells", {5, 10, 11, 12, 95}),
                                   ("config.selected_wells = tuple(selecting(20, 24))", {20, 24})]:
                exec(step)
                assert measured() == selected, (step, measured())
            # A list that is not 96 wells is refused, and the reader measures
            # the wells as they were.
            for step in ["config.selected_wells = selecting(1)[:95]", "config.selected_wells = selecting(1) + [True]"]:
                try:
                    exec(step)
                    raise AssertionError("no TypeError: " + step)
                except TypeError:
                    pass
                assert measured() == {20, 24}, step
            assert guard.kelvad_test_live_structures() == 0
            """, "kesta:KS0001")


if __name__ == "__main__":
    unittest.main()
