"""The scratch tree: a copy of the checkout in a work folder of the tool's own,
and its build."""

import fcntl
import hashlib
import os
import shutil

from . import UsageError
from .processes import run, tail

# Marks a folder as the tool's scratch folder: only such a folder, or an empty
# one, is ever written to or cleaned up.
MARKER = "MUTANTS_SCRATCH"
MARKER_TEXT = "The scratch folder of scripts/mutants.py; everything in it may be deleted.\n"


def claim_work_dir(work, repo):
    """Makes work the tool's scratch folder, or refuses it.

    sync_tree deletes from the folder what the checkout does not have, so a
    folder of anyone else's must never become one; nor may it overlap the
    checkout, which the copy would then copy into itself."""
    real, checkout = os.path.realpath(work), os.path.realpath(repo)
    if _contains(checkout, real):
        raise UsageError("the work folder %s is inside the checkout %s; choose one outside it" % (work, repo))
    if _contains(real, checkout):
        raise UsageError("the work folder %s holds the checkout %s; choose one outside it" % (work, repo))
    marker = os.path.join(real, MARKER)
    if os.path.lexists(real) and not os.path.isdir(real):
        raise UsageError("the work folder %s is not a folder" % work)
    if os.path.isdir(real) and not os.path.isfile(marker) and os.listdir(real):
        raise UsageError("the work folder %s is neither empty nor a scratch folder of this tool (it has no %s); "
                         "choose another or remove it" % (work, MARKER))
    os.makedirs(real, exist_ok=True)
    if not os.path.isfile(marker):
        with open(marker, "w") as f:
            f.write(MARKER_TEXT)


def _contains(folder, path):
    return os.path.commonpath([folder, path]) == folder


def lock_work_dir(work):
    """An exclusive lock on the scratch folder, held while the returned file is open."""
    # Two runs in one scratch tree would build each other's mutants.
    lock = open(os.path.join(work, "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.close()
        raise UsageError("another run is using %s" % work)
    return lock


def _same_content(a, b):
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                ca, cb = fa.read(1 << 16), fb.read(1 << 16)
                if ca != cb:
                    return False
                if not ca:
                    return True
    except OSError:
        return False


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def sync_tree(source, dest, skip=()):
    """Makes dest a copy of the working tree at source (without its build/ and .git),
    copying only files whose content differs. Returns (copied, removed).

    Copies get the current time as mtime: a file put back with its old time
    would look older than an object built from a mutant of it."""
    source = os.path.realpath(source)
    skip = {os.path.realpath(s) for s in skip}
    os.makedirs(dest, exist_ok=True)
    wanted = set()
    copied = removed = 0
    for dirpath, dirnames, filenames in os.walk(source):
        rel = os.path.relpath(dirpath, source)
        rel = "" if rel == "." else rel
        keep = []
        for d in dirnames:
            full = os.path.join(dirpath, d)
            if d == ".git" or (not rel and d == "build") or os.path.realpath(full) in skip:
                continue
            if os.path.islink(full):
                filenames.append(d)
            else:
                keep.append(d)
                wanted.add(os.path.join(rel, d))
                target = os.path.join(dest, rel, d)
                if not os.path.isdir(target) or os.path.islink(target):
                    _remove(target)
                    os.makedirs(target)
        dirnames[:] = keep
        for name in filenames:
            if name == ".git":
                continue
            full = os.path.join(dirpath, name)
            relname = os.path.join(rel, name)
            target = os.path.join(dest, relname)
            wanted.add(relname)
            if os.path.islink(full):
                link = os.readlink(full)
                if not (os.path.islink(target) and os.readlink(target) == link):
                    _remove(target)
                    os.symlink(link, target)
                    copied += 1
                continue
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.islink(target):
                os.remove(target)
            if not os.path.exists(target) or not _same_content(full, target):
                shutil.copyfile(full, target)
                copied += 1
            if (os.stat(full).st_mode & 0o777) != (os.stat(target).st_mode & 0o777):
                shutil.copymode(full, target)
    for dirpath, dirnames, filenames in os.walk(dest, topdown=False):
        rel = os.path.relpath(dirpath, dest)
        rel = "" if rel == "." else rel
        for name in filenames + dirnames:
            relname = os.path.join(rel, name)
            if relname not in wanted:
                _remove(os.path.join(dirpath, name))
                removed += 1
    return copied, removed


def default_work_dir(repo):
    digest = hashlib.sha1(os.path.realpath(repo).encode()).hexdigest()[:10]
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", "sph-mutants-" + digest)


def default_jobs():
    """CMake's CMAKE_BUILD_PARALLEL_LEVEL when set, else the cores this process may
    run on: under taskset or a container's CPU set that is fewer than the machine has."""
    level = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if level.isdigit() and int(level) > 0:
        return int(level)
    return len(os.sched_getaffinity(0))


class Build:
    def __init__(self, work, jobs=None):
        self.work = work
        self.src = os.path.join(work, "src")
        self.dir = os.path.join(work, "build")
        self.jobs = jobs or default_jobs()

    def configure(self, log):
        query = os.path.join(self.dir, ".cmake", "api", "v1", "query")
        os.makedirs(query, exist_ok=True)
        open(os.path.join(query, "codemodel-v2"), "a").close()
        if os.path.exists(os.path.join(self.dir, "CMakeCache.txt")) and \
                os.path.isdir(os.path.join(self.dir, ".cmake", "api", "v1", "reply")):
            return True  # configured before; the build re-runs cmake when a CMakeLists.txt changed
        generator = ["-G", "Ninja"] if shutil.which("ninja") else ["-G", "Unix Makefiles"]
        log("configuring %s (%s)" % (self.dir, generator[1]))
        code, out, _ = run(["cmake"] + generator + ["-S", self.src, "-B", self.dir, "-DCMAKE_BUILD_TYPE=Debug",
                                                    "-DSPH_WARNINGS_AS_ERRORS=OFF"])
        if code != 0:
            log(tail(out))
        return code == 0

    def build(self, target_names):
        return run(["cmake", "--build", self.dir, "--target"] + list(target_names) + ["-j", str(self.jobs)])
