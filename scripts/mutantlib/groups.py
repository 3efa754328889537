"""The test groups: which programs cover a file (from the CMake File API reply
of the build) and how their tests run (from ctest's listing)."""

import json
import os
import re
import subprocess
from dataclasses import dataclass

from . import RunFailed, UsageError
from .processes import run

@dataclass
class Target:
    id: str
    name: str
    type: str
    compiled: set
    listed: set
    dependencies: list
    artifacts: list


def read_codemodel(build_dir):
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    indexes = sorted(f for f in os.listdir(reply) if f.startswith("index-") and f.endswith(".json")) \
        if os.path.isdir(reply) else []
    if not indexes:
        raise RuntimeError("no CMake File API reply in %s" % reply)
    with open(os.path.join(reply, indexes[-1])) as f:
        index = json.load(f)
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    top_build = model["paths"]["build"]
    targets = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            t = json.load(f)
        compiled, listed = set(), set()
        for s in t.get("sources", []):
            path = os.path.normpath(s["path"])
            listed.add(path)
            if "compileGroupIndex" in s:
                compiled.add(path)
        artifacts = [os.path.realpath(a["path"] if os.path.isabs(a["path"]) else os.path.join(top_build, a["path"]))
                     for a in t.get("artifacts", [])]
        targets[t["id"]] = Target(t["id"], t["name"], t["type"], compiled, listed,
                                  [d["id"] for d in t.get("dependencies", [])], artifacts)
    return targets


def covering_targets(targets, path):
    """Targets that compile path and every target that depends on one of them."""
    direct = {i for i, t in targets.items() if path in t.compiled} or \
        {i for i, t in targets.items() if path in t.listed}
    users = {}
    for i, t in targets.items():
        for d in t.dependencies:
            users.setdefault(d, set()).add(i)
    covering, todo = set(direct), list(direct)
    while todo:
        for user in users.get(todo.pop(), ()):
            if user not in covering:
                covering.add(user)
                todo.append(user)
    return covering


@dataclass
class Group:
    name: str
    kind: str  # gtest: the program run directly; ctest: through ctest -R
    tests: list
    targets: list
    command: list
    cwd: str = None
    env: dict = None
    baseline: float = 0.0
    limit: float = 0.0


def _test_env(props):
    env = {k: v for k, v in os.environ.items()
           if k not in ("GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_REPEAT",
                        "GTEST_OUTPUT", "GTEST_BRIEF")}
    for item in _as_list(props.get("ENVIRONMENT")):
        name, _, value = item.partition("=")
        env[name] = value
    for item in _as_list(props.get("ENVIRONMENT_MODIFICATION")):
        name, _, rest = item.partition("=")
        op, _, value = rest.partition(":")
        old = env.get(name, "")
        if op == "reset" or op == "unset":
            env.pop(name, None)
        elif op == "set":
            env[name] = value
        elif op == "string_append":
            env[name] = old + value
        elif op == "string_prepend":
            env[name] = value + old
        elif op in ("path_list_append", "cmake_list_append"):
            sep = ":" if op.startswith("path") else ";"
            env[name] = old + sep + value if old else value
        elif op in ("path_list_prepend", "cmake_list_prepend"):
            sep = ":" if op.startswith("path") else ";"
            env[name] = value + sep + old if old else value
    return env


def _as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def make_groups(ctest_info, targets, covering, build_dir):
    """The covered ctest tests, one group per googletest program (and way of running
    it) and one per set of programs for the other tests."""
    by_artifact = {}
    for i, t in targets.items():
        for a in t.artifacts:
            by_artifact[a] = i

    def referenced(arg):
        found = []
        for candidate in (arg, arg.partition("=")[2]):
            if "/" in candidate:
                i = by_artifact.get(os.path.realpath(candidate))
                if i:
                    found.append(i)
        return found

    gtest, other = {}, {}
    program_cases = {}  # every enabled googletest entry per program
    for test in ctest_info.get("tests", []):
        cmd = test.get("command")
        if not cmd:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        filters = [a for a in cmd[1:] if a.startswith("--gtest_filter=")]
        is_gtest = bool(referenced(cmd[0])) and len(filters) == 1 and not any(
            p in props for p in ("WILL_FAIL", "PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION"))
        if is_gtest and "DISABLED_" not in filters[0]:
            program_cases.setdefault(cmd[0], set()).add(test["name"])
        if props.get("DISABLED") in (True, "ON", "TRUE", "1"):
            continue
        refs = [i for arg in cmd for i in referenced(arg)]
        covered = [i for i in refs if i in covering]
        if not covered:
            continue
        if is_gtest:
            extra = tuple(a for a in cmd[1:] if a not in filters and a != "--gtest_also_run_disabled_tests")
            env = _test_env(props)
            cwd = props.get("WORKING_DIRECTORY") or os.path.dirname(cmd[0])
            key = (cmd[0], cwd, extra, tuple(sorted(env.items())))
            entry = gtest.setdefault(key, {"cases": [], "names": [], "env": env, "target": referenced(cmd[0])[0]})
            entry["cases"].append(filters[0][len("--gtest_filter="):])
            entry["names"].append(test["name"])
        else:
            key = tuple(sorted({targets[i].name for i in covered}))
            entry = other.setdefault(key, {"names": [], "targets": set()})
            entry["names"].append(test["name"])
            entry["targets"].update(targets[i].name for i in refs if targets[i].type == "EXECUTABLE")

    groups = []
    names_used = {}
    for (program, cwd, extra, _), entry in gtest.items():
        command = [program] + list(extra)
        if set(entry["names"]) != program_cases.get(program, set()):
            command.append("--gtest_filter=" + ":".join(entry["cases"]))
        name = targets[entry["target"]].name
        names_used[name] = names_used.get(name, 0) + 1
        if names_used[name] > 1:
            name += "#%d" % names_used[name]
        groups.append(Group(name, "gtest", entry["names"], [targets[entry["target"]].name], command, cwd,
                            entry["env"]))
    for key, entry in other.items():
        regex = "^(" + "|".join(re.escape(n) for n in entry["names"]) + ")$"
        command = ["ctest", "--test-dir", build_dir, "--no-tests=error", "--output-on-failure", "-R", regex]
        groups.append(Group("ctest:" + "+".join(key), "ctest", entry["names"], sorted(entry["targets"]), command,
                            env=_test_env({})))
    return groups


def accepts_brief(group):
    """Whether the program takes googletest's --gtest_brief=1 (our runners refuse what they do not know)."""
    code, _, _ = run([group.command[0], "--gtest_brief=1", "--gtest_list_tests"], cwd=group.cwd, env=group.env,
                     limit=30)
    return code == 0


def build_covering_programs(build, files, programs, log):
    """Builds the programs that cover the files (only those named in programs,
    when given); returns the targets and the ids of the covering ones."""
    # The build re-runs cmake when a CMakeLists.txt changed, so the target graph
    # is read again after each build until it stays the same.
    built = None
    while True:
        targets = read_codemodel(build.dir)
        covering = set()
        for f in files:
            found = covering_targets(targets, f)
            if not found:
                raise UsageError("no target of the build compiles %s" % f)
            covering |= found
        if programs:
            wanted = {p.strip() for p in programs.split(",") if p.strip()}
            unknown = wanted - {targets[i].name for i in covering}
            if unknown:
                raise UsageError("--programs names what does not cover the files: %s" % ", ".join(sorted(unknown)))
            covering = {i for i in covering if targets[i].type != "EXECUTABLE" or targets[i].name in wanted}
        names = sorted(targets[i].name for i in covering if targets[i].type == "EXECUTABLE")
        if names == built:
            return targets, covering
        log("building the %d programs that cover the files: %s" % (len(names), " ".join(names)))
        code, out, seconds = build.build(names)
        if code != 0:
            raise RunFailed("the unmutated tree does not build", out)
        log("built in %.0f s" % seconds)
        built = names


def test_groups(build, targets, covering, files):
    """The groups of the tests that cover the files."""
    # Tests discovered at test time are listed only once their programs exist.
    listing = subprocess.run(["ctest", "--test-dir", build.dir, "--show-only=json-v1"], capture_output=True,
                             text=True, errors="replace")
    if listing.returncode != 0:
        raise RunFailed("ctest could not list the tests", listing.stdout + listing.stderr)
    groups = make_groups(json.loads(listing.stdout), targets, covering, build.dir)
    if not groups:
        raise RunFailed("no test covers %s" % ", ".join(files))
    return groups
