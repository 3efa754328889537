#!/usr/bin/env python3
"""sensor_rig --replay --virtual-time end to end, on the shipped field-log cases:
the same CSV byte for byte on every run while two busy loops compete for the
processors, and the verdicts of --expect (exit 0, 1, 2) with their reports.

usage: virtual_time_e2e.py SENSOR_RIG FIELD_LOGS_DIR FIELD_LOG_CASE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from field_log_options import case_options, shipped_cases

RIG = None
CASES = None
CASE_TOOL = None
RUNS = 10


def case_args(case, *extra):
    args = [RIG, "--replay", os.path.join(CASES, case, "frames.log"), "--virtual-time"]
    options, commands = case_options(os.path.join(CASES, case))
    args += options
    if commands:
        args += ["--commands", commands]
    return args + list(extra)


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


class VirtualTime(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="virtual_time_e2e_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cases(self):
        return shipped_cases(CASES)

    def test_every_run_writes_the_same_csv_while_the_machine_is_busy(self):
        """Ten runs of each case give the same bytes, with two busy loops beside them."""
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        try:
            for case in self.cases():
                outputs = set()
                for i in range(RUNS):
                    out = self.path("%s_%d.csv" % (case, i))
                    result = run(case_args(case, "--record", out))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    with open(out, "rb") as f:
                        outputs.add(f.read())
                self.assertEqual(len(outputs), 1, "%s: %d different outputs in %d runs" % (case, len(outputs), RUNS))
                self.assertGreater(len(next(iter(outputs))), 1000, case)
        finally:
            for p in busy:
                p.kill()
                p.wait()

    def expected_copy(self, case, change):
        with open(os.path.join(CASES, case, "expected.csv")) as f:
            text = f.read()
        path = self.path(case + "_expected.csv")
        with open(path, "w") as f:
            f.write(change(text))
        return path

    def test_a_difference_gives_exit_1_with_the_first_differences(self):
        """One flipped flag is named by time, node and column; a lasting one is a range, the ranges bounded."""
        case = "unit_recovery"
        # The slave's dropout shows as a lost position from 5.41 s: expect it 2 s early instead.
        def flip(text):
            return re.sub(r"^3\.4,(/Core/Sensors/Boom),1,0\.315,", r"3.4,\1,0,,", text, count=1, flags=re.M)
        junit = self.path("junit.xml")
        result = run(case_args(case, "--expect", self.expected_copy(case, flip), "--junit", junit))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("differences from", result.stdout)
        self.assertRegex(result.stdout, r"\n  3\.4 s /Core/Sensors/Boom has_position: expected 0, got 1\n")
        self.assertRegex(result.stdout, r"\n  3\.4 s /Core/Sensors/Boom position_m: expected \(empty\), got 0\.315\n")
        with open(junit) as f:
            report = f.read()
        self.assertIn('failures="1"', report)
        self.assertIn('<failure message="2 differences from ', report)

        # A difference that lasts is one line a range of rows, up to a bound that --max-ranges sets.
        shifted = self.expected_copy(case, lambda text: text.replace(",0.315,", ",0.316,"))
        many = run(case_args(case, "--expect", shifted))
        self.assertEqual(many.returncode, 1)
        lines = [l for l in many.stdout.splitlines() if l.startswith("  ")]
        self.assertEqual(lines, ["  0.01\u20135.4 s /Core/Sensors/Boom position_m: expected 0.316, got 0.315 (55 rows)",
                                 "  6.11\u201321.9 s /Core/Sensors/Boom position_m: expected 0.316, got 0.315 (161 rows)"],
                         many.stdout)
        bounded = run(case_args(case, "--expect", shifted, "--max-ranges", "1"))
        lines = [l for l in bounded.stdout.splitlines() if l.startswith("  ")]
        self.assertEqual(len(lines), 2, bounded.stdout)
        self.assertEqual(lines[-1], "  ... and 1 more ranges")
        # A tolerance on the command line accepts the shift.
        wide = run(case_args(case, "--expect", shifted, "--tolerance", "position_m=0.002"))
        self.assertEqual(wide.returncode, 0, wide.stdout)
        self.assertIn("expect: the outputs agree with", wide.stdout)

    def test_a_missing_or_malformed_expected_file_gives_exit_2_with_its_line(self):
        """The expected file is read before the replay; its faults name the line."""
        case = "drilling_session"
        missing = run(case_args(case, "--expect", self.path("none.csv")))
        self.assertEqual(missing.returncode, 2)
        self.assertIn("none.csv: cannot open the expected outputs", missing.stderr)

        def break_row(text):
            lines = text.splitlines(True)
            lines[9] = lines[9].replace(",", ";", 1)
            return "".join(lines)
        junit = self.path("junit.xml")
        bad = run(case_args(case, "--expect", self.expected_copy(case, break_row), "--junit", junit))
        self.assertEqual(bad.returncode, 2, bad.stdout + bad.stderr)
        self.assertRegex(bad.stderr, r"^sensor_rig: .*_expected\.csv:10: ")
        self.assertNotIn("replay: done", bad.stdout)
        with open(junit) as f:
            self.assertIn('errors="1"', f.read())

        unknown = run(case_args(case, "--expect", os.path.join(CASES, case, "expected.csv"), "--tolerance",
                                "status=1"))
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("'status' is not a number column", unknown.stderr)

    def test_a_log_that_plays_nothing_or_leaves_a_device_simulated_unsaid_is_refused(self):
        """--record and --expect refuse with one line and exit 2; the record file stays as it was."""
        units = os.path.join(CASES, "distance_edges", "frames.log")
        with open(units) as f:
            unit_log = f.read()
        logs = {"empty": "", "can0": unit_log.replace(" can1 ", " can0 "),
                "units 7 and 8": re.sub(r" can1 (70|18)([56])#", lambda m: " can1 %s%d#" % (m.group(1), int(m.group(2)) + 2),
                                        unit_log)}
        for name, text in logs.items():
            with open(self.path(name), "w") as f:
                f.write(text)
        tree = ["--tree", os.path.join(CASES, "distance_edges", "tree.xml")]
        everything = ["--simulated", "can1:unit5,can1:unit6,can2:controller91"]
        cases = [
            ("empty log", [self.path("empty")] + tree + everything, "plays none of the tree's devices"),
            ("units on an unmapped can0", [self.path("can0")] + tree + everything, "plays none of the tree's devices"),
            ("units the tree lacks", [self.path("units 7 and 8")] + tree + everything,
             "plays none of the tree's devices"),
            ("a simulated device unsaid", [units] + tree, "does not play can2:controller91, which would run simulated"),
            ("a played device said simulated", [units] + tree + ["--simulated", "can2:controller91,can1:unit5"],
             "--simulated can1:unit5, but "),
            ("no such device", [units] + tree + ["--simulated", "can2:controller91,can3:unit9"],
             "--simulated can3:unit9: the tree has no such device"),
            ("not a device", [units] + tree + ["--simulated", "can2:drill"], "--simulated needs canN:unitID"),
        ]
        record = self.path("kept.csv")
        for name, args, why in cases:
            for verdict in (["--record", record], ["--expect", os.path.join(CASES, "distance_edges", "expected.csv")]):
                with open(record, "w") as f:
                    f.write("kept\n")
                result = run([RIG, "--replay", args[0], "--virtual-time"] + args[1:] + verdict)
                self.assertEqual(result.returncode, 2, "%s %s: %s" % (name, verdict[0], result.stdout + result.stderr))
                self.assertEqual(len(result.stderr.splitlines()), 1, name + ": " + result.stderr)
                self.assertIn(why, result.stderr, name)
                with open(record) as f:
                    self.assertEqual(f.read(), "kept\n", name)

        # Without a record, virtual time says what real time says of such logs.
        for name, said in (("can0", "frames on can0, an adapter the tree does not have, are not played"),
                           ("units 7 and 8", "can1: node 7 is no unit of the tree on this adapter")):
            plain = run([RIG, "--replay", self.path(name), "--virtual-time"])
            self.assertEqual(plain.returncode, 0, plain.stderr)
            self.assertIn(said, plain.stdout, name)

        # The record's header says which devices the log played, and the verdict checks it.
        case = "distance_edges"
        other = self.expected_copy(case, lambda text: text.replace(
            "# played=can1:unit5,can1:unit6\n# simulated=can2:controller91\n",
            "# played=can1:unit5,can1:unit6,can2:controller91\n# simulated=\n"))
        moved = run(case_args(case, "--expect", other))
        self.assertEqual(moved.returncode, 1, moved.stdout + moved.stderr)
        self.assertIn("  0 s devices played: expected can1:unit5,can1:unit6,can2:controller91, got can1:unit5,can1:unit6\n",
                      moved.stdout)
        self.assertIn("  0 s devices simulated: expected (empty), got can2:controller91\n", moved.stdout)

    def test_one_command_adds_a_case_from_a_log_and_updates_it_keeping_its_options(self):
        """field_log_case --record copies the log in and records with the case's options file."""
        case = os.path.join(self.dir, "new_case")
        os.makedirs(case)
        shutil.copy(os.path.join(CASES, "drilling_session", "commands.txt"), case)
        with open(os.path.join(case, "options.txt"), "w") as f:
            f.write("simulated can1:unit5,can1:unit6\ncommands commands.txt\ninterval_ms 50\n"
                    "tolerance position_m=0.001\n")
        log = os.path.join(CASES, "drilling_session", "frames.log")
        added = run([CASE_TOOL, "--record", RIG, case, log])
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        with open(os.path.join(case, "expected.csv")) as f:
            self.assertIn("# interval_ms=50\n", f.read())
        verdict = run([CASE_TOOL, RIG, case])
        self.assertEqual(verdict.returncode, 0, verdict.stdout)
        self.assertIn("--tolerance position_m=0.001", verdict.stdout)
        # Recorded again over its file: the interval stays the case's.
        again = run([CASE_TOOL, "--record", RIG, case])
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(os.path.join(case, "expected.csv")) as f:
            self.assertIn("# interval_ms=50\n", f.read())
        with open(os.path.join(case, "options.txt"), "a") as f:
            f.write("intervall_ms 100\n")
        bad = run([CASE_TOOL, RIG, case])
        self.assertEqual(bad.returncode, 2)
        self.assertIn("options.txt:5: unknown option 'intervall_ms'", bad.stderr)

    def test_a_killed_run_leaves_no_passing_report_behind(self):
        """The JUnit file says "did not finish" from the start of a run until its verdict."""
        case = "controller_silence"
        expected = os.path.join(CASES, case, "expected.csv")
        junit = self.path("junit.xml")
        passed = run(case_args(case, "--expect", expected, "--junit", junit))
        self.assertEqual(passed.returncode, 0, passed.stdout)
        with open(junit) as f:
            self.assertIn('failures="0" errors="0"', f.read())
        # An hour of log time runs for seconds; killed once it has started.
        long_run = subprocess.Popen(case_args(case, "--expect", expected, "--junit", junit, "--seconds", "3600"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            report = ""
            while "did not finish" not in report and time.monotonic() < deadline and long_run.poll() is None:
                time.sleep(0.01)
                with open(junit) as f:
                    report = f.read()
        finally:
            long_run.kill()
            long_run.wait()
        with open(junit) as f:
            report = f.read()
        self.assertIn('<error message="did not finish">', report)
        self.assertIn('errors="1"', report)

    def test_scripted_commands_run_at_their_log_times_and_a_bad_script_names_its_line(self):
        """The drilling session's commands complete against the controller's logged answers."""
        case = "drilling_session"
        result = run(case_args(case))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"(?m)^start COMMAND_SENT_OK_FINISHED at 3\.0\d+ s$")
        self.assertRegex(result.stdout, r"(?m)^calibrate COMMAND_SENT_ACK_OK at 9\.0\d+ s$")
        self.assertRegex(result.stdout, r"(?m)^finished COMMAND_SENT_OK_FINISHED at 17\.0\d+ s$")
        for lines, why in [("1 start 1 2 3\n0.5 calibrate\n", ":2: the commands are not in time order"),
                           ("# a comment\n\nsoon calibrate\n", ":3: 'soon' is not a time"),
                           ("1 quit\n", ":1: quit is not a command"),
                           ("1 start 1 2\n", ":1: "),
                           ("2.5\n", ":1: a time without a command")]:
            script = self.path("commands.txt")
            with open(script, "w") as f:
                f.write(lines)
            bad = run([RIG, "--replay", os.path.join(CASES, case, "frames.log"), "--virtual-time", "--commands",
                       script])
            self.assertEqual(bad.returncode, 2, lines)
            self.assertIn("commands.txt" + why, bad.stderr, lines)

    def test_a_scripted_run_needs_no_log_and_names_its_simulated_devices_to_record(self):
        """--seconds without --replay runs the commands on the devices all simulated; a record names them."""
        script = self.path("commands.txt")
        with open(script, "w") as f:
            f.write("0.5 start 1.57 0.05 12\n2 calibrate\n")
        scripted = [RIG, "--virtual-time", "--seconds", "4", "--commands", script]
        result = run(scripted)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"(?m)^start COMMAND_SENT_OK_FINISHED at 0\.5\d+ s$")
        self.assertRegex(result.stdout, r"(?m)^calibrate COMMAND_SENT_ACK_OK at 2\.0\d+ s$")
        self.assertIn("virtual time: 4.000 s of log", result.stdout)
        record = self.path("scripted.csv")
        unnamed = run(scripted + ["--record", record, "--simulated", "can1:unit5,can1:unit6"])
        self.assertEqual(unnamed.returncode, 2)
        self.assertIn("without --replay, can2:controller91 would run simulated", unnamed.stderr)
        self.assertFalse(os.path.exists(record))
        every = ["--simulated", "can1:unit5,can1:unit6,can2:controller91"]
        self.assertEqual(run(scripted + ["--record", record] + every).returncode, 0)
        with open(record) as f:
            text = f.read()
        self.assertIn("# played=\n# simulated=can1:unit5,can1:unit6,can2:controller91\n", text)
        self.assertIn("calibrate COMMAND_SENT_ACK_OK", text)
        self.assertRegex(text, r"(?m)^3\.9,/Core/Sensors/Boom,1,")
        verdict = run(scripted + ["--expect", record] + every)
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)
        alone = run([RIG, "--virtual-time"])
        self.assertEqual(alone.returncode, 2)
        self.assertIn("--virtual-time needs --replay or --seconds", alone.stderr)

    def test_the_frame_log_and_the_log_records_carry_the_log_time(self):
        """In virtual time the --candump stamps and the nodes' records span the log's own time, not the run's."""
        case = "unit_recovery"

        def stamps(path):
            with open(path) as f:
                return [float(line[1:line.index(")")]) for line in f if line.startswith("(")]
        logged = stamps(os.path.join(CASES, case, "frames.log"))
        dump = self.path("frames.log")
        result = run(case_args(case, "--candump", dump))
        self.assertEqual(result.returncode, 0, result.stderr)
        written = stamps(dump)
        self.assertGreater(len(written), 1000)
        self.assertEqual(written, sorted(written))
        self.assertAlmostEqual(written[0], logged[0], delta=0.001)
        self.assertAlmostEqual(written[-1], logged[-1], delta=0.011)
        records = re.findall(r"(?m)^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) \[", result.stdout + result.stderr)
        self.assertTrue(records)
        for day, millis in records:
            at = time.mktime(time.strptime(day, "%Y-%m-%d %H:%M:%S")) + int(millis) / 1000
            self.assertTrue(logged[0] - 0.001 <= at <= logged[-1] + 0.001, (day, millis))

    def test_a_clock_step_back_collapses_or_starts_a_segment_and_the_moved_frames_are_counted(self):
        """Ten seconds of units with the clock 5 s back after the first: collapsed by default, kept with segment."""
        log = self.path("stepped.log")
        with open(os.path.join(CASES, "unit_recovery", "frames.log")) as f:
            lines = [line for line in f if " can1 " in line][:2000]
        start = float(lines[0][1:lines[0].index(")")])
        with open(log, "w") as f:
            for line in lines:
                stamp = float(line[1:line.index(")")])
                f.write("(%.6f)%s" % (stamp - (5 if stamp - start >= 1 else 0), line[line.index(")") + 1:]))
        span = float(lines[-1][1:lines[-1].index(")")]) - start
        for steps, seconds, moved in [("collapse", span - 5, "earlier than their stamps say"),
                                      ("segment", span, "later than their stamps say, after a step back")]:
            result = run([RIG, "--replay", log, "--virtual-time", "--clock-steps", steps])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, r"(?m)^replay: 1 frames are stamped earlier than the frame before them")
            self.assertRegex(result.stdout, r"(?m)^replay: \d+ frames play " + moved)
            played = float(re.search(r"(?m)^virtual time: (\d+\.\d+) s of log", result.stdout).group(1))
            # The step itself plays at once, a gap of the log short of its place.
            self.assertAlmostEqual(played, seconds, delta=0.2, msg=steps)

    def test_a_failed_case_draws_its_picture_and_the_report_names_it(self):
        """field_log_case on a changed expected file: exit 1, a PNG beside the report, its name in the failure."""
        case = self.path("case")
        shutil.copytree(os.path.join(CASES, "unit_recovery"), case)
        junit = self.path("case.junit.xml")
        picture = self.path("case.png")
        passed = subprocess.run([CASE_TOOL, RIG, case, junit], capture_output=True, text=True, timeout=300)
        self.assertEqual(passed.returncode, 0, passed.stderr)
        self.assertFalse(os.path.exists(picture), "a passing case draws nothing")
        with open(os.path.join(case, "expected.csv")) as f:
            lines = f.read().splitlines(True)
        with open(os.path.join(case, "expected.csv"), "w") as f:
            for line in lines:
                cells = line.split(",")
                if line[0].isdigit() and cells[1] == "/Core/Sensors/Boom" and 6.0 <= float(cells[0]) <= 7.0:
                    cells[6] = "Distance bad"
                f.write(",".join(cells))
        failed = subprocess.run([CASE_TOOL, RIG, case, junit], capture_output=True, text=True, timeout=300)
        self.assertEqual(failed.returncode, 1, failed.stdout + failed.stderr)
        with open(picture, "rb") as f:
            png = f.read()
        self.assertTrue(png.startswith(b"\x89PNG"))
        self.assertGreater(len(png), 20000)
        with open(junit) as f:
            report = f.read()
        self.assertIn("status: expected Distance bad", report)
        self.assertIn("picture: %s\n</failure>" % picture, report)

    def write_unit_log(self, name, frames):
        """The example tree's two units, heartbeats and readings, ten frames a millisecond."""
        path = self.path(name)
        pattern = ["can1 705#05"] + ["can1 185#8813005014005A01", "can1 186#8913005114005F01"] * 2 + \
                  ["can1 706#05"] + ["can1 185#8813005014005A01", "can1 186#8913005114005F01"] * 2
        with open(path, "w") as f:
            start = 1797603079000000
            f.writelines("(%d.%06d) %s\n" % (*divmod(start + 100 * i, 1000000), pattern[i % 10])
                         for i in range(frames))
        return path

    def max_resident_kb(self, args):
        # Under AddressSanitizer freed memory waits in a quarantine, which would look like growth.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                                   "thread_local_quarantine_size_kb=0") if o)
        process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(process.returncode, 0, args)
        return usage.ru_maxrss

    def test_the_memory_of_a_replay_does_not_grow_with_its_log(self):
        """A log twenty times longer (40 MB) replays in about the same memory: the log is streamed."""
        sizes = {}
        for frames in (50000, 1000000):
            log = self.write_unit_log("units_%d.log" % frames, frames)
            sizes[frames] = self.max_resident_kb([RIG, "--replay", log, "--virtual-time"])
            os.remove(log)
        # All frames in memory would take some 50 MB more.
        self.assertLess(sizes[1000000] - sizes[50000], 8 * 1024, sizes)


if __name__ == "__main__":
    RIG, CASES, CASE_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
