"""The README's Python section as a reader follows it, read from the README
at test time: its commands after the build, which made this tree, run from
a folder whose build/ is this build and whose example.py is the section's
example, and print what the section says they print."""
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import harness

SECTION = "## The Python module"
BUILD = "cmake "
# What the shell the commands run in must not carry into them from this test.
OWN_VARIABLES = ("LD_PRELOAD", "PYTHONPATH", "KELVAD_SIM_DEVICES")
FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_section():
    readme = pathlib.Path(os.environ["KELVAD_TEST_README"]).read_text()
    return readme.split(f"\n{SECTION}\n", 1)[1].split("\n## ", 1)[0]


class Readme(unittest.TestCase):
    maxDiff = None

    def test_python_section_runs_as_written(self):
        section = python_section()
        fenced = FENCED.findall(section)
        example = "".join(code for language, code in fenced if language == "python")
        printed = "".join(code for language, code in fenced if language == "text")
        # Indented lines outside the fenced blocks are the commands.
        commands = [line.strip() for line in FENCED.sub("", section).splitlines()
                    if line.startswith("    ") and not line.strip().startswith(BUILD)]
        self.assertTrue(example and printed and commands, (example, printed, commands))

        with tempfile.TemporaryDirectory() as scratch:
            folder = pathlib.Path(scratch)
            (folder / "build").symlink_to(os.environ["KELVAD_TEST_BUILD_DIR"], target_is_directory=True)
            (folder / "example.py").write_text(example)
            # `python3.12` on the PATH as a pyenv shim of another version answers.
            shims = folder / "shims"
            shims.mkdir()
            shim = shims / "python3.12"
            shim.write_text("#!/bin/sh\necho 'pyenv: python3.12: command not found' >&2\nexit 127\n")
            shim.chmod(0o755)
            env = {name: value for name, value in os.environ.items() if name not in OWN_VARIABLES}
            env["PATH"] = f"{shims}:{env['PATH']}"

            output = ""
            for command in commands:
                with self.subTest(command):
                    finished = subprocess.run(["bash", "-c", command], cwd=folder, env=env, capture_output=True,
                                              text=True, timeout=harness.SCENARIO_TIMEOUT_S)
                    self.assertEqual((finished.returncode, finished.stderr), (0, ""))
                    output += finished.stdout
            self.assertEqual(output, printed)


if __name__ == "__main__":
    unittest.main()
