"""Child processes: each runs in a process group of its own, under a time
limit, and an interrupted run kills what it started."""

import contextlib
import os
import signal
import subprocess
import time

_children = set()


class Interrupted(BaseException):
    pass


def on_sigterm(signum, frame):
    raise Interrupted()


@contextlib.contextmanager
def signals_blocked():
    """Keeps Ctrl-C and SIGTERM out while a source file is being written."""
    mask = {signal.SIGINT, signal.SIGTERM}
    old = signal.pthread_sigmask(signal.SIG_BLOCK, mask)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(cmd, cwd=None, env=None, limit=None):
    """Runs cmd in a process group of its own. Returns (exit code or None on timeout,
    output, seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    _children.add(proc)
    try:
        try:
            out, _ = proc.communicate(timeout=limit)
            code = proc.returncode
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            try:
                out, _ = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out = b""
            code = None
    finally:
        if proc.poll() is None:
            _kill_group(proc)
            proc.wait()
        _children.discard(proc)
    return code, out.decode("utf-8", "replace"), time.monotonic() - start


def kill_children():
    for proc in list(_children):
        _kill_group(proc)


def tail(text, lines=30):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])
