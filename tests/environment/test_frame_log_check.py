#!/usr/bin/python3
"""frame_log_check.py judges the frame log alone, against small shell programs in
place of a test program, and shows the program's output when it fails."""
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import frame_log_check  # noqa: E402

WRITE_USER_LOG = 'echo "(1.0) can0 123#00" >> "$ZYSENSORS_CANDUMP"'
WRITE_TEST_LOG = 'echo "(1.0) can0 123#00" >> "$SPH_TEST_CANDUMP"'


def shell(script):
    return ["sh", "-c", "echo 'the program speaks'; " + script]


class Verdicts(unittest.TestCase):
    def test_only_the_frame_log_decides_while_the_program_ran_to_the_end(self):
        # (mode, program's script, problem expected in the verdict or None)
        cases = [
            ("untouched", "exit 0", None),
            ("untouched", "exit 1", None),  # a failed case is the program's own verdict
            ("untouched", WRITE_USER_LOG + "; exit 0", "wrote the frame log that ZYSENSORS_CANDUMP names (18 bytes)"),
            ("untouched", WRITE_USER_LOG + "; exit 1", "wrote the frame log that ZYSENSORS_CANDUMP names (18 bytes)"),
            ("untouched", "kill -SEGV $$", "did not run its cases to the end (exit code -11)"),
            ("untouched", "exit 2", "did not run its cases to the end (exit code 2)"),
            ("on-request", WRITE_TEST_LOG + "; exit 0", None),
            ("on-request", WRITE_TEST_LOG + "; exit 1", None),
            ("on-request", "exit 0", "wrote nothing to the frame log that SPH_TEST_CANDUMP names"),
            ("on-request", ': > "$SPH_TEST_CANDUMP"', "wrote nothing to the frame log that SPH_TEST_CANDUMP names"),
            ("on-request", WRITE_USER_LOG, "wrote nothing to the frame log that SPH_TEST_CANDUMP names"),
        ]
        for mode, script, expected in cases:
            with self.subTest(mode=mode, script=script), tempfile.TemporaryDirectory() as folder:
                problem, _, output = frame_log_check.judge(mode, shell(script), folder)
                self.assertEqual(problem, expected)
                self.assertIn("the program speaks", output)

    def test_a_user_frame_log_is_no_test_log(self):
        # The program under test is told about no test log, whatever the caller exported.
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.dict(os.environ, {"SPH_TEST_CANDUMP": os.path.join(folder, "exported.log")}):
            problem, _, _ = frame_log_check.judge("untouched", shell('test -z "$SPH_TEST_CANDUMP"'), folder)
        self.assertIsNone(problem)

    def test_a_hang_is_cut_short_with_what_it_printed(self):
        with tempfile.TemporaryDirectory() as folder, mock.patch.object(frame_log_check, "RUN_LIMIT_S", 1):
            problem, _, output = frame_log_check.judge("untouched", shell("sleep 30"), folder)
        self.assertEqual(problem, "did not finish within 1 s")
        self.assertIn("the program speaks", output)


class CommandLine(unittest.TestCase):
    def run_check(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "frame_log_check.py"), *args],
                              capture_output=True, text=True, timeout=30)

    def test_a_failure_prints_the_verdict_then_the_programs_output(self):
        done = self.run_check("untouched", "sh", "-c", "echo 'case X failed'; " + WRITE_USER_LOG)
        self.assertEqual(done.returncode, 1)
        lines = done.stderr.splitlines()
        self.assertEqual(lines[0], "sh wrote the frame log that ZYSENSORS_CANDUMP names (18 bytes)")
        self.assertIn("case X failed", lines)

    def test_failed_cases_pass_with_a_note(self):
        done = self.run_check("untouched", "sh", "-c", "exit 1")
        self.assertEqual(done.returncode, 0)
        self.assertIn("some cases failed (exit code 1)", done.stdout)


if __name__ == "__main__":
    unittest.main()
