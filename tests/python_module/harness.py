"""What the Python tests of kelvad_devices share: the guard library's
counters and a fresh interpreter per reader scenario."""
import ctypes
import os
import subprocess
import sys
import textwrap

# Both preloaded into this interpreter (run_python_test.sh): loading them
# again returns the same libraries.
_sim_path, _guard_path = os.environ["KELVAD_TEST_PRELOAD"].split(":")
sim = ctypes.CDLL(_sim_path)
guard = ctypes.CDLL(_guard_path)

SCENARIO_TIMEOUT_S = 120


class CreatesFail:
    """Within the block the kelvad_create_ functions answer NO_MEMORY, after
    the first `successes` calls, which create as usual."""

    def __init__(self, successes=0):
        self.successes = successes

    def __enter__(self):
        guard.kelvad_test_fail_creates_after(self.successes)
        return self

    def __exit__(self, *exc):
        guard.kelvad_test_fail_creates_after(-1)
        return False


def live_structures():
    return guard.kelvad_test_live_structures()


def create_calls():
    return guard.kelvad_test_create_calls()


def list_frees():
    return guard.kelvad_test_list_frees()


def run_scenario(body, devices="", env=None):
    """Runs `body` in a new interpreter with the simulated readers given as
    KELVAD_SIM_DEVICES; `kd` is the imported module and `sim` the simulator's
    control library there. Returns the finished process (text output)."""
    prologue = textwrap.dedent("""\
        import ctypes, os, sys
        import kelvad_devices as kd
        sim = ctypes.CDLL(os.environ["KELVAD_TEST_PRELOAD"].split(":")[0])
        """)
    child_env = dict(os.environ, LD_PRELOAD=os.environ["KELVAD_TEST_PRELOAD"], KELVAD_SIM_DEVICES=devices)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(body)], env=child_env,
                          capture_output=True, text=True, timeout=SCENARIO_TIMEOUT_S)
