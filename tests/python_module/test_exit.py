"""A script ends while its daemon threads are calling module functions. At
exit the interpreter ends every daemon thread that waits for the interpreter
lock; a module function that let another thread run while it still owned
Python objects would then crash the process. Each run must exit with 0."""
import textwrap
import unittest

import harness

# Threads that call in a loop and, once each has returned from its first
# call, the script's end. Among the calls: results with enumeration members,
# class instances and lists, properties of classes, lists of properties built
# from generators, edited, compared and assigned, and arguments that run the
# caller's own Python code (an __index__, a refused argument whose error text
# shows the enumeration member's repr).
DAEMON_CALLERS = """
import json
import threading

E = kd.ErrorCode
assert kd.open_device(kd.available_devices()[0]) == (E.NO_ERROR, 1)


class Handle:
    def __index__(self):
        return 1


def refused_argument():
    try:
        kd.get_device_temperature(E.NO_ERROR)
    except TypeError:
        pass


def module_states():
    for module in kd.tarvo_get_modules(1)[1]:
        module.module_state


def configure():
    config = kd.KestaMeasurementConfig()
    config.selected_wells[3] = True
    config.mode = kd.KestaIntegrationMode.CUSTOM
    return config.mode, config.selected_wells == [False] * 96


def wavelengths():
    text = "405 450 492 620"
    config = kd.TarvoMultipleMeasurementConfig()
    config.sample_wavelengths = [int(t) for t in text.split()]
    config.sample_wavelengths.extend(int(t) for t in text.split())
    config.sample_wavelengths = config.sample_wavelengths + list(int(t) for t in text.split())
    same = config.sample_wavelengths == [int(t) for t in text.split() * 2]
    config.sample_wavelengths = (Handle(), Handle())
    return same


def wells():
    config = kd.KestaMeasurementConfig()
    config.selected_wells = tuple(well % 2 == 0 for well in range(96))
    return json.dumps(config.selected_wells), config.selected_wells != list(well < 3 for well in range(96))


CALLS = [
    lambda: kd.get_device_temperature(1),
    lambda: kd.get_device_temperature(1),
    lambda: kd.get_device_humidity(1),
    lambda: kd.get_device_status(1),
    lambda: kd.tarvo_setup_modules(1),
    lambda: kd.get_device_information(1),
    lambda: kd.get_device_temperature(Handle()),
    module_states,
    refused_argument,
    configure,
    wavelengths,
    wells,
]


def call_forever(call, running):
    call()
    running.set()
    while True:
        call()


started = [threading.Event() for _ in CALLS]
for call, running in zip(CALLS, started):
    threading.Thread(target=call_forever, args=(call, running), daemon=True).start()
assert all(running.wait(60) for running in started)
"""

# Before the fault was mended every run of this script crashed; a few runs
# per way of ending show it.
RUNS_PER_ENDING = 4


class ExitWithDaemonThreads(unittest.TestCase):
    def test_script_ends_with_status_0(self):
        for ending, last_lines in [("last line", ""), ("sys.exit", "sys.exit(0)\n")]:
            for run in range(RUNS_PER_ENDING):
                with self.subTest(ending=ending, run=run):
                    finished = harness.run_scenario(textwrap.dedent(DAEMON_CALLERS) + last_lines, "tarvo:TV0001")
                    self.assertEqual((finished.returncode, finished.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
