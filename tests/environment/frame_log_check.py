#!/usr/bin/python3
"""Runs a test program that puts frames on the buses and judges only its frame log.

    frame_log_check.py untouched PROGRAM [ARG...]
    frame_log_check.py on-request PROGRAM [ARG...]

untouched:  with ZYSENSORS_CANDUMP naming a file, the program leaves it alone.
on-request: with SPH_TEST_CANDUMP naming a file (and ZYSENSORS_CANDUMP an
            unwritable one), the program writes its frames there.

The program's own verdict on its cases is not ours: a failed case (exit 1) still
puts its frames on the buses. A program that does not run to the end (a signal,
a refusal, a hang) is a failure, since its frames were never all sent. On a
failure the program's output is printed.
"""
import os
import subprocess
import sys
import tempfile

RUN_LIMIT_S = 50  # under the ctest entry's 60 s, so that the output is still printed
GOOGLETEST_VERDICTS = (0, 1)  # all cases passed, some failed


def run(program, env):
    try:
        done = subprocess.run(program, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=RUN_LIMIT_S)
        return done.returncode, done.stdout + done.stderr
    except subprocess.TimeoutExpired as expired:
        output = "".join(part.decode(errors="replace") if isinstance(part, bytes) else part
                         for part in (expired.stdout, expired.stderr) if part)
        return None, output


def judge(mode, program, folder):
    """The problem with the frame log, or None when there is none."""
    env = dict(os.environ)
    env.pop("SPH_TEST_CANDUMP", None)
    log = os.path.join(folder, "frames.log")
    if mode == "untouched":
        env["ZYSENSORS_CANDUMP"] = log
    else:
        env["SPH_TEST_CANDUMP"] = log
        env["ZYSENSORS_CANDUMP"] = "/dev/full"
    code, output = run(program, env)

    if code is None:
        problem = f"did not finish within {RUN_LIMIT_S} s"
    elif code not in GOOGLETEST_VERDICTS:
        problem = f"did not run its cases to the end (exit code {code})"
    elif mode == "untouched" and os.path.exists(log):
        problem = f"wrote the frame log that ZYSENSORS_CANDUMP names ({os.path.getsize(log)} bytes)"
    elif mode == "on-request" and (not os.path.exists(log) or os.path.getsize(log) == 0):
        problem = "wrote nothing to the frame log that SPH_TEST_CANDUMP names"
    else:
        return None, code, output
    return problem, code, output


def main(argv):
    if len(argv) < 3 or argv[1] not in ("untouched", "on-request"):
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="sph_frame_log_") as folder:
        problem, code, output = judge(argv[1], argv[2:], folder)
    name = os.path.basename(argv[2])
    if problem is None:
        if code != 0:
            print(f"{name}: some cases failed (exit code {code}); not this check's concern")
        return 0
    print(f"{name} {problem}", file=sys.stderr)
    print(f"--- output of {' '.join(argv[2:])} ---", file=sys.stderr)
    print(output, file=sys.stderr, end="" if output.endswith("\n") else "\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
