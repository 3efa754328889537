// Runs ApplicationTest against hosts on loopback that this program sets up,
// and checks its exit code, its reachability lines and where its log went.
//
//   application_run all-answer <ApplicationTest>   two listeners: exit 0, only okay pairs
//   application_run one-silent <ApplicationTest>   a bound port without listener between two
//                                                  listeners: exit 1, one failure, the rest pinged
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// This limit covers the child's whole run, not one wait: run() fixes an end time once and shortens
// each poll to what is left of it.
constexpr int kRunDeadlineSeconds = 60;
// Google Test prints these lines when colour is off, which is why both modes pass
// --gtest_color=no. The start line must match in full, while the two verdicts are compared as
// prefixes because the runner appends the elapsed time to them.
const std::string kCaseStart = "[ RUN      ] test_GenericTests.DopingTest";
const std::string kCasePassed = "[       OK ] test_GenericTests.DopingTest";
const std::string kCaseFailed = "[  FAILED  ] test_GenericTests.DopingTest";

// A TCP socket on 127.0.0.1 with an ephemeral port, listening or only bound.
// A bound socket that does not listen refuses connections and keeps its port
// from being taken by anyone else while the run lasts.
class LoopbackSocket
{
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads the choice back
    // into the same structure. A socket that cannot be set up ends the program with 2, which keeps
    // set-up trouble apart from a failed check, which gives 1.
    explicit LoopbackSocket(bool listening)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            std::perror("loopback socket");
            std::exit(2);
        }
        mHost = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        if (listening)
            listen();
    }
    ~LoopbackSocket() { ::close(mFd); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // The backlog takes the run's connections without anyone accepting them.
    void listen()
    {
        // Kept apart from the constructor so that oneSilent can bind three ports, sort them by
        // name and only then choose which ones listen.
        if (::listen(mFd, 16) != 0)
        {
            std::perror("listen");
            std::exit(2);
        }
    }
    const std::string& host() const { return mHost; }

private:
    int mFd = -1;
    std::string mHost;
};

struct RunResult
{
    // The value stays in place for a child that was killed or died from a signal. It lies outside
    // 0 to 255, so it can match no expected exit code.
    int exitCode = -1000; // not a normal exit
    std::string out;
    std::string err;
};

// Runs the program with the current environment, collecting both streams,
// and kills it when it outlives the deadline.
RunResult run(const std::string& program, std::vector<std::string> arguments)
{
    int outPipe[2];
    int errPipe[2];
    // The close-on-exec flag makes the pipes' original descriptors vanish at execv. The copies
    // that dup2 makes do not carry the flag, so the program keeps just its standard output and
    // standard error.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        std::perror("pipe");
        std::exit(2);
    }
    // Empties the buffer first, so that the child does not start with a copy of pending text.
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
    {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0)
    {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // The vector holds pointers into program and arguments, which stay alive until execv
        // replaces the process. The list must end with a null pointer, and arguments is taken by
        // value so that its strings can be passed as writable.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // Reached only when execv fails. The message goes into the error pipe and so shows up in
        // the result; _exit leaves without running the parent's exit handlers in the child.
        std::perror("execv");
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunDeadlineSeconds);
    // Both pipes are watched together. Reading one to its end first could block the child for good
    // once it had filled the other. The index ties each stream to its target string.
    pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* targets[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0)
    {
        // Recomputed in each round, so steady output cannot extend the deadline. The cast
        // truncates, so a remainder of 0.6 ms counts as 0 and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        if (::poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char buffer[4096];
            // A result of 0 means that the last writer has closed its end, and a negative one is
            // an error; both finish this stream. Each round takes at most 4096 bytes, and the rest
            // is picked up by the next poll.
            const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0)
            {
                targets[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            ::close(streams[i].fd);
            // A negative descriptor is ignored by poll, skipped by the loop above and left out of
            // the final closing, so the stream is not closed twice.
            streams[i].fd = -1;
            --open;
        }
    }
    // The kill has to come before the waitpid below, which would otherwise wait for a program that
    // may never end.
    if (timedOut)
    {
        std::cout << "FAIL: ApplicationTest still running after " << kRunDeadlineSeconds << " s, killed\n";
        ::kill(child, SIGKILL);
    }
    for (pollfd& stream : streams)
        if (stream.fd >= 0)
            ::close(stream.fd);

    // Collects the child in every case, so that no zombie process stays behind; a wait interrupted
    // by a signal is repeated.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// A final newline adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// A text shorter than the prefix compares as different, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The case's own lines, between its start and its verdict.
std::vector<std::string> caseBlock(const std::vector<std::string>& out, const std::string& verdict)
{
    // The search for the verdict begins at the start line, so an earlier line with the same prefix
    // is not taken. When the start is missing, the second search gets an empty range and the
    // result is an empty list, as it is when the verdict is missing.
    const auto start = std::find(out.begin(), out.end(), kCaseStart);
    const auto end =
        std::find_if(start, out.end(), [&](const std::string& line) { return startsWith(line, verdict); });
    if (start == out.end() || end == out.end())
        return {};
    return {start + 1, end};
}

// Failures are printed and remembered rather than ending the program, so one run shows every
// mismatch that its mode looks for.
class Checks
{
public:
    void expect(bool ok, const std::string& what)
    {
        if (!ok)
        {
            std::cout << "FAIL: " << what << "\n";
            mFailed = true;
        }
    }
    bool failed() const { return mFailed; }

private:
    bool mFailed = false;
};

class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the final name over the six X characters, so it needs a writable string,
        // and the path is taken from that string afterwards.
        std::string pattern = (fs::temp_directory_path() / "application_run_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
        {
            std::perror("mkdtemp");
            std::exit(2);
        }
        mPath = pattern;
    }
    ~TempDir()
    {
        // With an error code, remove_all reports a failed deletion there instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

void show(const RunResult& result)
{
    std::cout << "--- ApplicationTest exit code " << result.exitCode << ", standard output:\n"
              << result.out << "--- standard error:\n"
              << result.err << "---\n";
}

// Both listeners answer. APPDATA holds no logging configuration, which the
// set-up reports under the expanded path and then carries on.
int allAnswer(const std::string& program)
{
    TempDir appData;
    LoopbackSocket first(true);
    LoopbackSocket second(true);
    std::vector<std::string> hosts = {first.host(), second.host()};
    std::sort(hosts.begin(), hosts.end());
    // Listed backwards with a duplicate: the run must walk the set, not the text.
    const std::string configured = hosts[1] + ", " + hosts[0] + " " + hosts[1];
    ::setenv("MODEM_STATUS_HOSTS", configured.c_str(), 1);
    ::setenv("APPDATA", appData.path().c_str(), 1);

    const RunResult result = run(program, {"--gtest_color=no"});
    show(result);

    Checks checks;
    checks.expect(result.exitCode == 0, "exit code 0");
    const std::vector<std::string> expected = {"Pinging: " + hosts[0], "Ping okay to: " + hosts[0],
                                               "Pinging: " + hosts[1], "Ping okay to: " + hosts[1]};
    checks.expect(caseBlock(lines(result.out), kCasePassed) == expected,
                  "the passed case writes exactly the okay pairs in ascending host order");
    const std::string missingConfig = (appData.path() / "ZynteraLocal/zylog_config.ini").string();
    checks.expect(result.err.find(missingConfig) != std::string::npos,
                  "the logging set-up looked for " + missingConfig);
    return checks.failed() ? 1 : 0;
}

// The middle host (in string order) is a bound port without a listener. The
// logging configuration under APPDATA sends the records to a file.
int oneSilent(const std::string& program)
{
    TempDir appData;
    const fs::path logFile = appData.path() / "ApplicationTest.log";
    fs::create_directories(appData.path() / "ZynteraLocal");
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the program starts.
    std::ofstream(appData.path() / "ZynteraLocal/zylog_config.ini")
        << "[Logging]\nlevel=0\nfile=" << logFile.string() << "\n";

    // The sockets can be neither copied nor moved, so the sort below moves pointers to them
    // instead.
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
    for (int i = 0; i < 3; ++i)
        sockets.push_back(std::make_unique<LoopbackSocket>(false));
    // The kernel hands out the ports in no promised order. Sorting makes index 1 the host that is
    // pinged between the other two, which shows that the run goes on after a failure.
    std::sort(sockets.begin(), sockets.end(),
              [](const auto& a, const auto& b) { return a->host() < b->host(); });
    sockets[0]->listen();
    sockets[2]->listen();
    const std::string& okFirst = sockets[0]->host();
    const std::string& silent = sockets[1]->host();
    const std::string& okLast = sockets[2]->host();
    const std::string configured = okLast + "," + silent + "," + okFirst;
    ::setenv("MODEM_STATUS_HOSTS", configured.c_str(), 1);
    ::setenv("APPDATA", appData.path().c_str(), 1);

    const fs::path report = appData.path() / "report.xml";
    const RunResult result = run(program, {"--gtest_color=no", "--gtest_output=xml:" + report.string()});
    show(result);

    Checks checks;
    checks.expect(result.exitCode == 1, "exit code 1");
    // The reason must travel with the failure, not only on the log.
    const std::string why = "no answer from " + silent + ": Connection refused";
    checks.expect(result.out.find(why) != std::string::npos, "the failure message says \"" + why + "\"");
    // A report that was not written leaves the text empty, which then fails the check.
    std::ifstream xml(report);
    std::stringstream xmlText;
    xmlText << xml.rdbuf();
    checks.expect(xmlText.str().find(why) != std::string::npos, "the XML report carries \"" + why + "\"");
    const std::vector<std::string> block = caseBlock(lines(result.out), kCaseFailed);
    // Three lines before the failure report, three after it and at least two inside it make eight.
    // The guard below also keeps begin() + 3 and end() - 3 within the block.
    checks.expect(block.size() >= 8, "the failed case writes its lines");
    if (block.size() >= 8)
    {
        const std::vector<std::string> head = {"Pinging: " + okFirst, "Ping okay to: " + okFirst,
                                               "Pinging: " + silent};
        const std::vector<std::string> tail = {"Failed to ping: " + silent, "Pinging: " + okLast,
                                               "Ping okay to: " + okLast};
        checks.expect(std::equal(head.begin(), head.end(), block.begin()),
                      "the first host is pinged okay, then the silent one");
        checks.expect(std::equal(tail.begin(), tail.end(), block.end() - 3),
                      "the silent host fails after the report, and the last host is still pinged okay");
        // What remains after cutting three lines from each end: a block of 11 lines leaves the
        // five at index 3 to 7.
        const std::vector<std::string> report(block.begin() + 3, block.end() - 3);
        checks.expect(std::find(report.begin(), report.end(), "Value of: success") != report.end(),
                      "the failure report for \"success\" comes between \"Pinging: \" and \"Failed to ping: \"");
        checks.expect(std::none_of(report.begin(), report.end(),
                                   [](const std::string& line) { return startsWith(line, "Ping"); }),
                      "the failure report holds nothing but the report");
    }
    // Counted over the whole block, so an empty block gives 0 and fails here too.
    const auto failures = std::count_if(block.begin(), block.end(),
                                        [](const std::string& line) { return startsWith(line, "Failed to ping: "); });
    checks.expect(failures == 1, "\"Failed to ping: \" only for the silent host");

    std::ifstream log(logFile);
    std::stringstream logText;
    logText << log.rdbuf();
    std::cout << "--- log file " << logFile.string() << ":\n" << logText.str() << "---\n";
    checks.expect(logText.str().find("No answer from " + silent) != std::string::npos,
                  "the configuration under APPDATA sent the failure's record to the log file");
    checks.expect(result.err.find("No answer from") == std::string::npos,
                  "no record went to standard error");
    return checks.failed() ? 1 : 0;
}

} // namespace

// Exits with 0 when all checks of the mode hold, 1 when one fails, and 2 for wrong usage or a
// failed set-up.
int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: " << argv[0] << " all-answer|one-silent <ApplicationTest>\n";
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "all-answer")
        return allAnswer(argv[2]);
    if (mode == "one-silent")
        return oneSilent(argv[2]);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
