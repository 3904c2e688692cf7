"""The module against simulated readers, a fresh interpreter per scenario.
Each scenario asserts inside its interpreter; it passes when that
interpreter ends with code 0 and writes nothing on its standard error."""
import re
import unittest

import harness


class Readers(unittest.TestCase):
    maxDiff = None

    def run_ok(self, body, devices="", env=None):
        finished = harness.run_scenario(body, devices, env)
        self.assertEqual(finished.stderr, "")
        self.assertEqual(finished.returncode, 0)
        return finished.stdout

    def test_import_without_reader(self):
        self.run_ok("""
            assert kd.available_devices() == []
            assert kd.available_devices_count() == 0
            """)

    def test_tarvo(self):
        self.run_ok("""
            E = kd.ErrorCode
            guard = ctypes.CDLL(os.environ["KELVAD_TEST_PRELOAD"].split(":")[1])
            listed = kd.available_devices()
            assert guard.kelvad_test_list_frees() == 1
            assert len(listed) == 1 and kd.available_devices_count() == 1, listed
            tarvo = listed[0]
            assert (tarvo.type, tarvo.sn, tarvo.vid, tarvo.pid) == (kd.DeviceTypes.Tarvo, "TV0001", 0x16D0, 0x7A52)

            # The C interface would stop reading the serial at the NUL and
            # open TV0001.
            for serial in ("TV0001\\0", "TV0001\\0x", "\\0"):
                prefixed = kd.Device()
                prefixed.type, prefixed.sn = tarvo.type, serial
                assert kd.open_device(prefixed) == (E.DEVICE_NOT_FOUND, 0), serial
            assert sim.kelvad_sim_open_handles() == 0

            assert kd.open_device(tarvo) == (E.NO_ERROR, 1)
            assert kd.open_device(tarvo) == (E.DEVICE_ALREADY_OPEN, 0)
            assert kd.device_open(1) is True

            code, info = kd.get_device_information(1)
            assert code is E.NO_ERROR
            assert (info.sn, info.ref_no, info.version, info.type) == \\
                ("TV0001", "QT RVN 204", "240901", kd.DeviceTypes.Tarvo), (info.sn, info.ref_no, info.version)
            assert kd.get_device_status(1) == (E.NO_ERROR, kd.DeviceState.OK)
            assert kd.device_slot_status_supported(1)
            assert kd.get_device_slot_status(1) == (E.NO_ERROR, kd.DeviceSlotState.EMPTY)
            assert kd.device_temperature_supported(1)
            code, temperature = kd.get_device_temperature(1)
            assert code is E.NO_ERROR and abs(temperature - 23.5) < 1e-4, temperature
            assert kd.device_uptime_supported(1)
            assert sim.kelvad_sim_set_uptime(b"TV0001", ctypes.c_longlong(86400)) == 0
            assert kd.get_device_uptime(1) == (E.NO_ERROR, 86400)
            assert kd.device_parts_aligned_supported(1)
            assert kd.get_device_parts_aligned(1) == (E.NO_ERROR, True)
            assert not kd.device_humidity_supported(1) and not kd.device_readout_orientation_supported(1)
            assert kd.get_device_readout_orientation(1) == (E.UNSUPPORTED_OPERATION,
                                                            kd.DeviceReadoutOrientation.UNKNOWN)

            kd.free_device(1)
            assert kd.device_open(1) is False
            assert kd.get_device_status(1) == (E.INVALID_ARGUMENT, kd.DeviceState.UNKNOWN)
            assert kd.open_device(tarvo) == (E.NO_ERROR, 2)
            kd.free_device(2)
            """, devices="tarvo:TV0001")

    def test_kesta_humidity_and_orientation(self):
        self.run_ok("""
            E = kd.ErrorCode
            kesta = kd.available_devices()[0]
            assert kesta.type is kd.DeviceTypes.Kesta
            assert kd.open_device(kesta) == (E.NO_ERROR, 1)
            assert kd.device_humidity_supported(1) and kd.device_readout_orientation_supported(1)
            code, humidity = kd.get_device_humidity(1)
            assert code is E.NO_ERROR and abs(humidity - 4.512) < 1e-4, humidity
            assert kd.get_device_readout_orientation(1) == (E.NO_ERROR, kd.DeviceReadoutOrientation.TOP)
            assert sim.kelvad_sim_set_environment(b"KS0001", 2100, 6000, 0, 0, -1000) == 0
            assert kd.get_device_readout_orientation(1) == (E.NO_ERROR, kd.DeviceReadoutOrientation.BOTTOM)
            assert not kd.device_parts_aligned_supported(1)
            kd.free_device(1)
            """, devices="kesta:KS0001")

    def test_pelto_listed_as_pelto_or_tarvo(self):
        self.run_ok("""
            E = kd.ErrorCode
            pelto = kd.available_devices()[0]
            assert (pelto.type, pelto.pid) == (kd.DeviceTypes.PeltoOrTarvo, 0x7A51), (pelto.type, pelto.pid)
            assert kd.open_device(pelto) == (E.NO_ERROR, 1)
            code, info = kd.get_device_information(1)
            assert code is E.NO_ERROR and info.type is kd.DeviceTypes.Pelto, info.type
            assert not kd.tarvo_measurement_supported(1)
            kd.free_device(1)
            """, devices="pelto:PL0001")

    def test_too_new_reader_logs_to_the_process_standard_output(self):
        output = self.run_ok("""
            import io
            assert sim.kelvad_sim_set_api_version(None, 4) == 0
            kd.enable_logging(True)
            # The library writes to the process's standard output, not
            # through the interpreter's sys.stdout.
            sys.stdout = captured = io.StringIO()
            assert kd.open_device(kd.available_devices()[0]) == (kd.ErrorCode.DEVICE_TOO_NEW, 0)
            sys.stdout = sys.__stdout__
            assert "Opening the device" not in captured.getvalue()
            """, devices="tarvo:TV0001")
        line = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d kvd\.devices\.kelvad\.hiddevice: "
                          r"Opening the device failed because the api of the device is too new\.$", re.M)
        self.assertRegex(output, line)

    def test_exit_with_a_reader_still_open(self):
        # Module values are still alive while the interpreter shuts down,
        # and the library closes the reader only after it has.
        output = self.run_ok("""
            import atexit
            assert kd.open_device(kd.available_devices()[0]) == (kd.ErrorCode.NO_ERROR, 1)
            kept = (kd.get_device_information(1), kd.ErrorCode.NO_ERROR, kd.KestaMeasurementConfig())
            atexit.register(lambda: print(kd.get_device_status(1), flush=True))
            """, devices="tarvo:TV0001")
        self.assertEqual(output, "(<ErrorCode.NO_ERROR: 0>, <DeviceState.OK: 1>)\n")


if __name__ == "__main__":
    unittest.main()
