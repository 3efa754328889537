#!/usr/bin/python3
"""Tests of scripts/mutants.py and its parts in scripts/mutantlib on small C++ snippets and
scratch folders; no build needed."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from mutantlib import UsageError, cli, runner  # noqa: E402
from mutantlib.groups import Target, covering_targets, make_groups  # noqa: E402
from mutantlib.lexer import find_functions  # noqa: E402
from mutantlib.processes import run  # noqa: E402
from mutantlib.runner import apply_mutant  # noqa: E402
from mutantlib.scratch import MARKER, Build, claim_work_dir, default_jobs, sync_tree  # noqa: E402
from mutantlib.selection import (EQUIVALENTS_HEADER, changed_lines, load_equivalents, mark_equivalents,  # noqa: E402
                                 parse_diff_lines, parse_line_ranges, select_sites)
from mutantlib.sites import find_sites, mutate_number  # noqa: E402


def sites(code, kinds=None, path="a.cpp"):
    return [s for s in find_sites(textwrap.dedent(code), path) if kinds is None or s.kind in kinds]


def changes(code, kinds):
    return [(s.kind, s.original, s.replacement) for s in sites(code, kinds)]


def in_body(statement):
    return "int f(int a, int b)\n{\n    %s\n}\n" % statement


class OperatorSites(unittest.TestCase):
    KINDS = ("relational", "logical", "arithmetic")

    def test_only_binary_operators_between_blanks_are_taken(self):
        cases = [
            ("return a < b;", [("relational", "<", "<=")]),
            ("return a <= b;", [("relational", "<=", "<")]),
            ("return a > b;", [("relational", ">", ">=")]),
            ("return a >= b;", [("relational", ">=", ">")]),
            ("return a == b;", [("relational", "==", "!=")]),
            ("return a != b;", [("relational", "!=", "==")]),
            ("return static_cast<int>(a) > b;", [("relational", ">", ">=")]),
            ("return std::min<std::uint64_t>(a, b);", []),
            ("return std::clamp<long long>(a, 0, b);", []),
            ("Type* p = q; const Foo& r = *p; auto&& s = g();", []),
            ("std::cout << a << b; return a >> b;", []),
            ("return p->x >= a;", [("relational", ">=", ">")]),
            ("return a && b || c;", [("logical", "&&", "||"), ("logical", "||", "&&")]),
            ("return -a + b * c / d - e;", [("arithmetic", "+", "-"), ("arithmetic", "*", "/"),
                                          ("arithmetic", "/", "*"), ("arithmetic", "-", "+")]),
            ("a += b; a -= b;", [("arithmetic", "+=", "-="), ("arithmetic", "-=", "+=")]),
            ("++a; b--;", [("arithmetic", "++", "--"), ("arithmetic", "--", "++")]),
            ("return a\n        && b;", [("logical", "&&", "||")]),
        ]
        for statement, expected in cases:
            with self.subTest(statement):
                self.assertEqual(changes(in_body(statement), self.KINDS), expected)

    def test_literals_and_booleans(self):
        found = changes(in_body("return g(0x7Fu, 2.5f, 'x', L'1', __LINE__, int32_t(1), true) ? false : 10;"),
                        ("constant", "boolean"))
        self.assertEqual(found, [("constant", "0x7Fu", "0x80u"), ("constant", "2.5f", "3.5f"),
                                 ("constant", "1", "0"), ("boolean", "true", "false"),
                                 ("boolean", "false", "true"), ("constant", "10", "11")])


class SkippedText(unittest.TestCase):
    def test_comments_literals_directives_asserts_and_log_records_have_no_sites(self):
        code = r'''
            void f(int a, int b)
            {
                // a < b
                /* a > b
                   && 1 */
                const char* s = "a < b && 1";
                const wchar_t* w = L"a == b";
                const char* r = R"x(a < b) "quoted" )x";
                wchar_t c = L'<';
            #define OPEN "/*"
            #if A > 1 && \
                B < 2
            #endif
                assert(a < b + 1);
                static_assert(1 < 2, "");
                ZyLog::Streamer record(3, __LINE__, __FILE__, "f");
                record << a + 1;
                std::printf("%d", a - 1);
                printf("%d", a * 2);
                logCommand(3, __LINE__, L"x %d", a + 1);
                use(s, w, r, c);
            }
        '''
        found = [(s.kind, s.original) for s in sites(code)]
        self.assertEqual(found, [("early-return", "{"), ("delete-call", "use(s, w, r, c);")])

    def test_statements_after_a_skipped_one_are_still_mutated(self):
        code = in_body('ZyLog::Streamer record(2, __LINE__, __FILE__, "f");\n    return a > b;')
        self.assertEqual(changes(code, ("relational",)), [("relational", ">", ">=")])


class Functions(unittest.TestCase):
    CODE = '''
        namespace CoreUnit {
        namespace {
        constexpr int kTable[] = {1, 2, 3};
        constexpr int kLimit = 20;
        int hexToInt(const wxString& digits)
        {
            return digits.empty() ? 0 : 5;
        }
        } // namespace

        std::atomic<int> Node::sNext{10};

        Node::Node(iNode* parent, String const& name)
            : Base(parent, name), mValue{7}, mOther(8)
        {
            mX = 3;
        }

        Node::~Node() = default;

        const String& Node::name() const
        {
            return mName;
        }

        QuiloProtocol::ReturnValue Node::SendCommand(int c) noexcept
        {
            return c > 4 ? A : B;
        }

        void Node::ParsedInteger::parse() {}

        Other::~Other()
        {
            unregisterAutoUpdater();
        }

        struct Local
        {
            int get() const { return 6; }
        };
        } // namespace CoreUnit
    '''

    def test_names_return_types_and_kinds(self):
        code = textwrap.dedent(self.CODE)
        found = [(f.name, f.return_type, f.kind) for f in find_functions(code)]
        self.assertEqual(found, [
            ("hexToInt", "int", "function"),
            ("Node::Node", "", "constructor"),
            ("Node::name", "const String&", "function"),
            ("Node::SendCommand", "QuiloProtocol::ReturnValue", "function"),
            ("Node::ParsedInteger::parse", "void", "function"),
            ("Other::~Other", "", "destructor"),
            ("Local::get", "int", "function"),
        ])

    def test_namespace_data_and_initialisers_are_not_bodies(self):
        constants = [s.original for s in sites(self.CODE, ("constant",))]
        self.assertEqual(constants, ["0", "5", "3", "4", "6"])

    def test_early_return_forms(self):
        found = [(s.function, s.replacement) for s in sites(self.CODE, ("early-return",))]
        self.assertEqual(found, [
            ("hexToInt", "{ return {};"),
            ("Node::Node", "{ return;"),
            ("Node::SendCommand", "{ return {};"),
            ("Other::~Other", "{ return;"),
        ])  # Local::get only returns a constant: its early return would repeat the constant's mutants

    def test_no_early_return_where_the_body_only_returns_a_constant(self):
        code = textwrap.dedent('''
            Vector3d Node::getScale(ValueKey key) { (void)key; return Vector3d(1.0, 1.0, 1.0, false); }
            bool Node::hasHeading(ValueKey) { return false; }
            String Node::header() const { return String("none"); }
            int Node::getId() const { return mId; }
            int Node::kind() const { return QUILO::KIND; }
            bool Node::ok() { (void)key; return isOk(); }
        ''')
        found = [s.function for s in sites(code, ("early-return",))]
        self.assertEqual(found, ["Node::getId", "Node::kind", "Node::ok"])


class Constants(unittest.TestCase):
    def test_forms(self):
        cases = [
            ("0", "1"), ("1", "0"), ("7", "8"), ("0u", "1u"), ("10ULL", "11ULL"), ("1'000", "1001"),
            ("0x7Fu", "0x80u"), ("0xff", "0x100"), ("0x000", "0x001"), ("0x01", "0x00"), ("010", "011"),
            ("0b101", "0b110"), ("0.0", "1.0"), ("1.0", "0.0"), ("0.001", "1.001"), ("2.5f", "3.5f"),
            ("1.", "0."), (".5", "1.5"), ("1e7", "10000001.0"), ("2e-1", "1.2"),
            ("18446744073709551616.0", "18446744073709551617.0"), ("0x1p3", None), ("09", None),
        ]
        for literal, expected in cases:
            with self.subTest(literal):
                self.assertEqual(mutate_number(literal), expected)


class NegateAndDeleteCall(unittest.TestCase):
    def test_negated_conditions(self):
        code = '''
            void f(int a, int b)
            {
                if (a > b)
                    g();
                else if (ready)
                    h();
                while (more()) {}
                if (auto* p = find()) {}
                if (int n = g(); n > 0) {}
                for (int i = 0; i < 3; ++i) {}
                do { a++; } while (again);
            }
        '''
        found = [(s.original, s.replacement) for s in sites(code, ("negate",))]
        self.assertEqual(found, [("a > b", "!(a > b)"), ("ready", "!(ready)"), ("more()", "!(more())"),
                                 ("n > 0", "!(n > 0)"), ("again", "!(again)")])

    def test_only_plain_call_statements_are_deleted(self):
        code = '''
            void f(Manager* manager, Frame f)
            {
                unregisterAutoUpdater();
                out->SetValue(1.0);
                std::fill(a, b, 0);
                manager->sendGenCanMsg(x, &f, false);
                mValues[k].Reset();
                int n = count();
                x = count();
                String s(text());
                (void)k;
                delete p;
                return done();
            }
        '''
        found = [s.original for s in sites(code, ("delete-call",))]
        self.assertEqual(found, ["unregisterAutoUpdater();", "out->SetValue(1.0);", "std::fill(a, b, 0);",
                                 "manager->sendGenCanMsg(x, &f, false);", "mValues[k].Reset();"])

    def test_a_deleted_call_keeps_the_line_count(self):
        [site] = sites("void f()\n{\n    report(a,\n           b);\n}\n", ("delete-call",))
        self.assertEqual(site.replacement, ";\n")
        self.assertEqual(site.change, "report(a, b); \u2192 ;")


class Positions(unittest.TestCase):
    def test_mutant_is_a_byte_exact_replace_and_columns_count_characters(self):
        source = 'int f(int a)\n{\n    g("\u00e9\u00e9"); return a > 1;\n}\n'.encode("utf-8")
        [site] = [s for s in find_sites(source.decode("latin-1"), "a.cpp") if s.kind == "relational"]
        self.assertEqual((site.line, site.column), (3, 23))
        self.assertEqual(apply_mutant(source, site), source.replace(b"a > 1", b"a >= 1"))


class Equivalents(unittest.TestCase):
    CODE = '''
        int f(int a)
        {
            int x = 0;
            int y = 0;
            return a || x;
        }
        int g() { return 0; }
    '''

    def load(self, lines):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "eq.txt")
            with open(path, "w", encoding="utf-8") as out:
                out.write(EQUIVALENTS_HEADER + "\n" + lines)
            return load_equivalents(path)

    def marked(self, lines):
        found = sites(self.CODE)
        mark_equivalents(found, self.load(lines))
        return [(s.function, s.line, s.change) for s in found if s.equivalent]

    def test_matching_by_file_function_change_and_occurrence(self):
        cases = [
            ("a.cpp | f | 0 \u2192 1 | never read", [("f", 4, "0 \u2192 1"), ("f", 5, "0 \u2192 1")]),
            ("a.cpp | f#2 | 0 \u2192 1 | never read", [("f", 5, "0 \u2192 1")]),
            ("a.cpp | f | || \u2192 && | x is 0", [("f", 6, "|| \u2192 &&")]),
            ("a.cpp | g | 0  \u2192  1 | blanks do not count", [("g", 8, "0 \u2192 1")]),
            ("b.cpp | f | 0 \u2192 1 | another file", []),
            ("a.cpp | f#3 | 0 \u2192 1 | no third site", []),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(self.marked(line), expected)

    def test_malformed_entry_is_refused(self):
        with self.assertRaises(UsageError):
            self.load("a.cpp | f | 0 to 1 | no arrow\n")


class LineSelection(unittest.TestCase):
    CODE = "int f(int a)\n{\n    a = 1;\n    a = 2;\n    a = 3;\n    return a;\n}\n"

    def test_diff_hunks(self):
        diff = ("@@ -3 +3 @@\n-x\n+y\n"
                "@@ -10,0 +11,2 @@\n+a\n+b\n"
                "@@ -20,3 +22,0 @@\n-gone\n")
        self.assertEqual(parse_diff_lines(diff), {3, 11, 12})

    def test_lines_and_changed_filters(self):
        found = sites(self.CODE, ("constant",))
        ranges = parse_line_ranges(["a.cpp:4-5", "b.cpp:3"])
        self.assertEqual([s.line for s in select_sites(found, line_ranges=ranges)], [4, 5])
        self.assertEqual([s.line for s in select_sites(found, changed={"a.cpp": {3, 5}})], [3, 5])
        with self.assertRaises(UsageError):
            parse_line_ranges(["a.cpp:5-4"])

    def test_changed_lines_from_git(self):
        with tempfile.TemporaryDirectory() as repo:
            def git(*args):
                subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"] + list(args),
                               check=True, capture_output=True)
            git("init", "-q")
            with open(os.path.join(repo, "a.cpp"), "w") as f:
                f.write(self.CODE)
            git("add", "a.cpp")
            git("commit", "-q", "-m", "start")
            with open(os.path.join(repo, "a.cpp"), "w") as f:
                f.write(self.CODE.replace("a = 2;", "a = 9;"))
            with open(os.path.join(repo, "new.cpp"), "w") as f:
                f.write("x\ny\n")
            self.assertEqual(changed_lines(repo, "HEAD", "a.cpp"), {4})
            self.assertEqual(changed_lines(repo, "HEAD", "new.cpp"), {1, 2, 3})
            with self.assertRaises(UsageError):
                changed_lines(repo, "no-such-rev", "a.cpp")


class ScratchSync(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.source = os.path.join(self.tmp.name, "checkout")
        self.dest = os.path.join(self.tmp.name, "scratch", "src")
        for rel, text in [("src/a.cpp", "int a = 1;\n"), ("CMakeLists.txt", "project(x)\n"),
                          ("build/obj.o", "object"), (".git/HEAD", "ref"), ("docs/build/page.md", "kept"),
                          ("work/mutants.json", "{}")]:
            path = os.path.join(self.source, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def files(self, root):
        return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)

    def sync(self):
        return sync_tree(self.source, self.dest, skip=[os.path.join(self.source, "work")])

    def test_copies_the_tree_without_build_git_and_work_dir(self):
        self.assertEqual(self.sync(), (3, 0))
        self.assertEqual(self.files(self.dest), ["CMakeLists.txt", "docs/build/page.md", "src/a.cpp"])
        self.assertEqual(self.sync(), (0, 0))

    def test_puts_back_a_mutated_file_with_a_new_time_and_drops_vanished_ones(self):
        self.sync()
        scratch = os.path.join(self.dest, "src", "a.cpp")
        with open(scratch, "w") as f:
            f.write("int a = 0;\n")  # same size: only the content tells
        os.utime(os.path.join(self.source, "src", "a.cpp"), (1000, 1000))
        os.remove(os.path.join(self.source, "CMakeLists.txt"))
        self.assertEqual(self.sync(), (1, 1))
        with open(scratch) as f:
            self.assertEqual(f.read(), "int a = 1;\n")
        # An old time would let the build keep the object compiled from the mutant.
        self.assertGreater(os.stat(scratch).st_mtime, 1000)
        self.assertEqual(self.files(self.dest), ["docs/build/page.md", "src/a.cpp"])


class WorkFolder(unittest.TestCase):
    """The scratch folder, which the sync cleans up: only the tool's own, never in or around the checkout."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        self.checkout = os.path.join(self.root, "checkout")
        os.makedirs(os.path.join(self.checkout, "src"))
        self.write(os.path.join(self.checkout, "src", "a.cpp"))

    def write(self, path):
        with open(path, "w") as f:
            f.write("kept\n")

    def tree(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.root) for d, ds, fs in os.walk(self.root)
                      for f in fs + ds)

    def test_overlapping_the_checkout_is_refused(self):
        os.symlink(os.path.join(self.checkout, "src"), os.path.join(self.root, "link"))
        before = self.tree()
        for work in [self.checkout, os.path.join(self.checkout, "src"), os.path.join(self.checkout, "work"),
                     os.path.join(self.checkout, "build", "mutants"), os.path.join(self.root, "link", "w"),
                     self.root]:
            with self.subTest(work), self.assertRaisesRegex(UsageError, "(inside|holds) the checkout"):
                claim_work_dir(work, self.checkout)
        self.assertEqual(self.tree(), before)

    def test_a_folder_of_someone_elses_is_refused_and_left_alone(self):
        other = os.path.join(self.root, "other")
        os.makedirs(os.path.join(other, "src"))
        self.write(os.path.join(other, "notes.txt"))
        self.write(os.path.join(self.root, "file"))
        before = self.tree()
        for work in (other, os.path.join(self.root, "file")):
            with self.subTest(work), self.assertRaises(UsageError):
                claim_work_dir(work, self.checkout)
        self.assertEqual(self.tree(), before)

    def test_a_missing_or_empty_folder_is_marked_and_then_reused(self):
        os.makedirs(os.path.join(self.root, "empty"))
        for work in (os.path.join(self.root, "new", "deep"), os.path.join(self.root, "empty")):
            with self.subTest(work):
                claim_work_dir(work, self.checkout)
                self.assertTrue(os.path.isfile(os.path.join(work, MARKER)))
                self.write(os.path.join(work, "lock"))
                claim_work_dir(work, self.checkout)

    def test_the_command_refuses_before_it_copies_anything(self):
        node = "src/core/plug/sensors/core/sensors/node/SensorNode.cpp"
        other = os.path.join(self.root, "other")
        os.makedirs(other)
        self.write(os.path.join(other, "notes.txt"))
        inside = os.path.join(cli.REPO, "mutants-work-test")
        self.addCleanup(lambda: os.path.isdir(inside) and shutil.rmtree(inside))
        for work in (other, inside):
            with self.subTest(work), redirect_stderr(io.StringIO()) as err, redirect_stdout(io.StringIO()), \
                    mock.patch("mutantlib.scratch.sync_tree", side_effect=AssertionError("the checkout was copied")):
                self.assertEqual(cli.main(["--work", work, node]), 2)
                self.assertIn("work folder", err.getvalue())
        self.assertEqual(os.listdir(other), ["notes.txt"])
        self.assertFalse(os.path.exists(inside))


class Groups(unittest.TestCase):
    """Which tests cover a file, and how they are run."""

    def test_covering_programs_and_their_tests(self):
        T = Target
        targets = {
            "lib": T("lib", "nodes", "STATIC_LIBRARY", {"n.cpp"}, {"n.cpp"}, [], ["/b/libnodes.a"]),
            "fac": T("fac", "factory", "STATIC_LIBRARY", {"f.cpp"}, {"f.cpp"}, ["lib"], ["/b/libfac.a"]),
            "e2e": T("e2e", "e2e_tests", "EXECUTABLE", {"e.cpp"}, {"e.cpp"}, ["fac"], ["/b/e2e_tests"]),
            "run": T("run", "Runner", "EXECUTABLE", {"m.cpp"}, {"m.cpp"}, ["lib"], ["/b/Runner"]),
            "other": T("other", "other_tests", "EXECUTABLE", {"o.cpp"}, {"o.cpp"}, [], ["/b/other_tests"]),
        }
        covering = covering_targets(targets, "n.cpp")
        self.assertEqual(covering, {"lib", "fac", "e2e", "run"})

        def gtest(name, program, case, disabled=False):
            props = [{"name": "WORKING_DIRECTORY", "value": "/b/run"}]
            if disabled:
                props.append({"name": "DISABLED", "value": True})
            return {"name": name, "command": [program, "--gtest_filter=" + case, "--gtest_also_run_disabled_tests"],
                    "properties": props}
        info = {"tests": [
            gtest("e2e_tests.S.A", "/b/e2e_tests", "S.A"),
            gtest("e2e_tests.S.B", "/b/e2e_tests", "S.B"),
            gtest("Runner.S.A", "/b/Runner", "S.A"),
            gtest("Runner.S.Off", "/b/Runner", "S.Off", disabled=True),
            gtest("other_tests.S.A", "/b/other_tests", "S.A"),
            {"name": "runner.refuses", "command": ["/usr/bin/cmake", "-DPROGRAM=/b/Runner", "-P", "/s/Run.cmake"]},
            {"name": "script", "command": ["/usr/bin/python3", "/s/check.py", "/b"]},
        ]}
        groups = {g.name: g for g in make_groups(info, targets, covering, "/b")}
        self.assertEqual(sorted(groups), ["Runner", "ctest:Runner", "e2e_tests"])
        self.assertEqual(groups["e2e_tests"].command, ["/b/e2e_tests"])
        self.assertEqual(groups["e2e_tests"].cwd, "/b/run")
        self.assertEqual(groups["Runner"].command, ["/b/Runner", "--gtest_filter=S.A"])
        self.assertEqual(groups["ctest:Runner"].targets, ["Runner"])
        self.assertEqual(groups["ctest:Runner"].command[-2:], ["-R", r"^(runner\.refuses)$"])


class TimeLimit(unittest.TestCase):
    def test_a_run_over_its_limit_is_killed_with_its_whole_process_group(self):
        with tempfile.TemporaryDirectory() as tmp:
            pid_file = os.path.join(tmp, "pid")
            start = time.monotonic()
            # The background child keeps the output pipe open unless it is killed too.
            code, _, _ = run(["sh", "-c", "sleep 60 & echo $! > %s; wait" % pid_file], limit=0.5)
            self.assertIsNone(code)
            self.assertLess(time.monotonic() - start, 5)
            with open(pid_file) as f:
                stat = "/proc/%s/stat" % f.read().strip()
        for _ in range(50):
            try:
                with open(stat) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.1)
        else:
            self.fail("the background child still runs")


class FakeSite:
    function = "f"
    equivalent = None

    def __init__(self, n):
        self.n = n
        self.location = "a.cpp:%d:1" % n

    def describe(self, width=None):
        return "< → <="


class Progress(unittest.TestCase):
    """What a run says while it goes, and when it stops, on a clock of the test's own."""

    def run_with(self, seconds, budget_end=None):
        clock = [0.0]

        def run_mutant(site, build, groups, log_build_failure=None):
            clock[0] += seconds[site.n]
            return runner.Result(site, "survived", seconds[site.n])
        lines = []
        with mock.patch("mutantlib.runner.run_mutant", side_effect=run_mutant), \
                mock.patch("mutantlib.runner.time", mock.Mock(monotonic=lambda: clock[0])):
            results = runner.run_mutants([FakeSite(n) for n in range(len(seconds))], None, [], lines.append,
                                         lambda results, finished: None, budget_end)
        return results, lines

    def test_the_eta_counts_every_mutant_run_so_far(self):
        # A slow survivor raises the estimate in its own line.
        _, lines = self.run_with([2, 2, 100, 2])
        self.assertEqual([line.split("ETA ")[1][:5] for line in lines], ["0m06s", "0m04s", "0m35s", "0m00s"])

    def test_no_mutant_starts_once_the_budget_is_spent(self):
        for budget_end, run in ((None, 4), (10, 2), (10.5, 3), (0, 0)):
            with self.subTest(budget_end=budget_end):
                results, _ = self.run_with([5, 5, 5, 5], budget_end)
                self.assertEqual(len(results), run)

    def test_the_baseline_says_what_it_builds_before_it_does(self):
        group = mock.Mock(kind="ctest", command=["t"], targets=["t"], tests=["a", "b"], cwd=None, env=None)
        group.name = "quilo_node_tests"
        lines = []
        build = mock.Mock()
        build.build.side_effect = lambda targets: lines.append("built") or (0, "", 0)
        with mock.patch("mutantlib.runner.run", return_value=(0, "", 1.0)):
            runner.measure_baseline([group], build, lines.append)
        self.assertEqual(lines[:2], ["baseline 1/1: building and running quilo_node_tests (2 tests) ...", "built"])


class Jobs(unittest.TestCase):
    def test_cores_allowed_or_cmakes_level_or_the_option(self):
        cases = [({0, 1, 2, 3}, None, 4), ({5}, None, 1), ({0, 1}, "6", 6), ({0, 1}, "", 2), ({0, 1}, "0", 2)]
        for cores, level, expected in cases:
            with self.subTest(cores=cores, level=level):
                env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
                if level is not None:
                    env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
                with mock.patch.dict(os.environ, env, clear=True), \
                        mock.patch("os.sched_getaffinity", return_value=cores):
                    self.assertEqual(default_jobs(), expected)
                    self.assertEqual(Build("/w").jobs, expected)
                    self.assertEqual(Build("/w", 3).jobs, 3)


class CommandLine(unittest.TestCase):
    def test_help_is_printed_once(self):
        with redirect_stdout(io.StringIO()) as out:
            self.assertEqual(cli.main(["--help"]), 0)
        self.assertEqual(out.getvalue().count("Options:"), 1)
        self.assertIn("--budget-minutes", out.getvalue())
        self.assertNotIn("show this help message", out.getvalue())

    def test_usage_errors_exit_2(self):
        node = "src/core/plug/sensors/core/sensors/node/SensorNode.cpp"
        for args in (["--kinds", "relational,bogus", node], ["no/such/file.cpp"], [],
                     ["--lines", "other.cpp:1-2", node], ["--jobs", "0", node], ["--budget-minutes", "0", node],
                     ["--jobs", "x", node]):
            with self.subTest(args), redirect_stderr(io.StringIO()):
                self.assertEqual(cli.main(args), 2)


if __name__ == "__main__":
    unittest.main()
