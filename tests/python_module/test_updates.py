"""Firmware update calls through the module against a simulated reader, a
fresh interpreter per scenario (see test_readers)."""
import unittest

import harness


class Updates(unittest.TestCase):
    maxDiff = None

    def test_update_arguments_reach_the_c_interface(self):
        finished = harness.run_scenario("""
            import pathlib, tempfile
            E = kd.ErrorCode
            assert kd.open_device(kd.available_devices()[0]) == (E.NO_ERROR, 1)
            assert kd.device_update_supported(1)
            missing = str(pathlib.Path(tempfile.mkdtemp()) / "missing.zip")
            for update in (kd.update_device, kd.factory_reset_and_update_device):
                # None passes a null path, which the interface answers for an open reader.
                assert update(1, None) is E.UNKNOWN_ERROR
                assert update(1, missing) is E.FIRMWARE_UPDATE_FILE_NOT_FOUND
                assert update(1, missing.encode()) is E.FIRMWARE_UPDATE_FILE_NOT_FOUND
            assert kd.device_open(1)
            """, "tarvo:TV0001")
        self.assertEqual(finished.stderr, "")
        self.assertEqual(finished.returncode, 0)

    def test_a_path_with_a_nul_inside_is_refused_before_anything_is_read_or_sent(self):
        finished = harness.run_scenario("""
            import pathlib, tempfile
            E = kd.ErrorCode
            VERSIONS = 0x0080  # asked by an update before it reads the package
            assert kd.open_device(kd.available_devices()[0]) == (E.NO_ERROR, 1)
            folder = pathlib.Path(tempfile.mkdtemp())
            # The text before the NUL names a file that is there: cut at the
            # NUL, that file would be taken for the package.
            (folder / "bad.zip").write_bytes(b"not a package")
            cut = str(folder / "bad.zip") + "\\x00/../other.zip"
            asked = sim.kelvad_sim_received_count(VERSIONS)
            for update in (kd.update_device, kd.factory_reset_and_update_device):
                for path in (cut, cut.encode(), bytearray(cut.encode())):
                    code = update(1, path)
                    assert code is E.FIRMWARE_UPDATE_FILE_NOT_FOUND, (update.__name__, type(path), code)
            assert sim.kelvad_sim_received_count(VERSIONS) == asked
            assert kd.device_open(1)
            """, "tarvo:TV0001")
        self.assertEqual(finished.stderr, "")
        self.assertEqual(finished.returncode, 0)


if __name__ == "__main__":
    unittest.main()
