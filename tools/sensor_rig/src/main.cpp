// sensor_rig: the plug-in's nodes on a booted tree against simulated units and
// a simulated controller, live, watched and driven by hand or with CAN tools.
#include "BusBackend.h"
#include "DeviceRig.h"
#include "Rig.h"
#include "RigCommands.h"
#include "RigOptions.h"
#include "RigOutput.h"
#include "VirtualReplay.h"

#include "zysensors/CanDumpLog.h"
#include "zysensors/SensorManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <set>
#include <string>

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// The example tree sits beside the program; a build tree copies it there.
std::string exampleTree(const char* argv0)
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = argv0;
    return (self.parent_path() / "sensor_rig_tree.xml").string();
}

int fail(const std::string& line)
{
    std::fprintf(stderr, "sensor_rig: %s\n", line.c_str());
    return 2;
}

// Splits what standard input delivers into lines; an overlong line is reported once.
class LineReader
{
public:
    static constexpr std::size_t kMaxLine = 4096;

    template <typename OnLine>
    void feed(const char* data, std::size_t size, OnLine onLine)
    {
        for (std::size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\n')
            {
                onLine(mOverlong ? std::string() : mLine, mOverlong);
                mLine.clear();
                mOverlong = false;
            }
            else if (mLine.size() < kMaxLine)
                mLine += data[i];
            else
                mOverlong = true;
        }
    }

private:
    std::string mLine;
    bool mOverlong = false;
};

} // namespace

int main(int argc, char** argv)
{
    SensorRig::RigOptions options;
    std::string error;
    if (!SensorRig::parseRigOptions(argc, argv, options, error))
        return fail(error + " (try --help)");
    if (options.help)
    {
        std::fputs(SensorRig::usageText(), stdout);
        return 0;
    }
    // Every backend is made here, before anything runs, so that a bad URL ends the run at once.
    std::vector<std::unique_ptr<SensorRig::BusBackend>> backends;
    for (const auto& [cua, url] : options.buses)
    {
        backends.push_back(SensorRig::makeBusBackend(cua, url, options.busSettings, error));
        if (!backends.back())
            return fail("--bus " + std::to_string(cua) + ": " + error);
    }
    if (!options.socketcandAddress.empty())
    {
        backends.push_back(SensorRig::makeSocketcandServer(options.socketcandAddress, options.allowRemote,
                                                         options.maxClients, error));
        if (!backends.back())
            return fail(error);
    }

    if (!wxInitialize())
        return fail("the wxWidgets runtime did not start");
    struct WxCleanup
    {
        ~WxCleanup() { wxUninitialize(); }
    } wxCleanup;

    // A reader that went away must not kill the rig; writes report it instead.
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("cannot create the signal pipe: ") + std::strerror(errno));
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    if (!options.candumpFile.empty() &&
        !Sensors::CanDumpLog::configure(options.candumpFile, options.candumpMaxBytes, SensorRig::kCandumpOlderFiles))
        return fail("cannot open the frame log " + options.candumpFile);

    SensorRig::RigOutput output(stdout, ::isatty(STDOUT_FILENO) == 1);
    const std::string tree = options.treeFile.empty() ? exampleTree(argv[0]) : options.treeFile;
    if (options.virtualTime)
        return SensorRig::runVirtualReplay(options, tree, output, [] {
            pollfd signal = {gSignalPipe[0], POLLIN, 0};
            return ::poll(&signal, 1, 0) > 0;
        });
    // A devices-only rig runs the tree's devices alone, for the nodes of another rig.
    std::unique_ptr<SensorRig::LiveRig> liveRig;
    SensorRig::Rig* withNodes = nullptr;
    if (options.devicesOnly)
        liveRig = std::make_unique<SensorRig::DeviceRig>(output);
    else
    {
        auto nodes = std::make_unique<SensorRig::Rig>(output);
        withNodes = nodes.get();
        liveRig = std::move(nodes);
    }
    SensorRig::LiveRig& rig = *liveRig;
    if (!rig.boot(tree, error))
        return fail(error);
    SensorRig::ReplayOptions replayOptions;
    replayOptions.speed = options.replaySpeed;
    replayOptions.loop = options.replayLoop;
    // The options refuse --replay beside --devices-only.
    if (!options.replayFile.empty() && withNodes &&
        !withNodes->loadReplay(options.replayFile, error, options.interfaceMap, replayOptions))
        return fail(error);

    // Bridges connect before the nodes run, so that a bench that cannot be reached
    // ends the run at once instead of showing silent devices.
    std::set<int> bridged;
    const std::set<int> adapters = rig.adapters();
    const SensorRig::BusLookup openBus = [](int cua) { return Sensors::SensorManager::getInstance()->openBus(cua); };
    for (const auto& backend : backends)
    {
        const int cua = backend->adapter();
        if (cua < 0)
            continue;
        if (!adapters.count(cua))
            return fail("--bus " + std::to_string(cua) + ": the tree has no node on adapter " + std::to_string(cua));
        if (!backend->start(openBus, error))
            return fail("--bus " + std::to_string(cua) + ": " + error);
        bridged.insert(cua);
        output.line(backend->startLine());
    }
    rig.setBridgedAdapters(bridged);
    rig.start();
    // Servers come after the nodes, so that a client sees the buses as they run.
    for (const auto& backend : backends)
    {
        if (backend->adapter() >= 0)
            continue;
        if (!backend->start([&rig](int cua) { return rig.bus(cua); }, error))
        {
            rig.stop();
            return fail(error);
        }
        output.line(backend->startLine());
    }
    if (options.devicesOnly)
        output.line("sensor_rig: only the devices of " + tree + " run here, no node");
    output.line("sensor_rig: running with " + tree + (options.seconds > 0 ? "" : "; \"quit\" or Ctrl-C ends") +
                ", \"help\" lists the commands");

    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto deadline = options.seconds > 0
                              ? begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds))
                              : Clock::time_point::max();
    // The application's side reads the positions ten times a second; the status goes out once a second.
    constexpr auto kPollPeriod = std::chrono::milliseconds(100);
    auto nextPoll = begin + kPollPeriod;
    auto nextStatus = begin + std::chrono::seconds(1);
    bool inputOpen = true;
    bool quit = false;
    LineReader reader;

    const auto printStatus = [&] {
        std::string status = rig.statusLine(std::chrono::duration<double>(Clock::now() - begin).count());
        for (const auto& backend : backends)
        {
            const std::string part = backend->status();
            if (!part.empty())
                status += " | " + part;
        }
        output.status(status);
    };
    const auto onLine = [&](const std::string& line, bool overlong) {
        if (overlong)
        {
            output.line("error: line longer than " + std::to_string(LineReader::kMaxLine) + " characters");
            return;
        }
        SensorRig::Command command;
        std::string why;
        switch (SensorRig::parseCommand(line, command, why))
        {
        case SensorRig::ParseResult::Empty: return;
        case SensorRig::ParseResult::Error: output.line("error: " + why); return;
        case SensorRig::ParseResult::Command: break;
        }
        if (command.kind == SensorRig::CommandKind::Quit)
            quit = true;
        else if (command.kind == SensorRig::CommandKind::Help)
        {
            std::string help = SensorRig::commandHelp();
            help.pop_back();
            output.line(help);
        }
        else if (command.kind == SensorRig::CommandKind::Status)
            printStatus();
        else
            rig.submit(command);
    };

    while (!quit)
    {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (now >= nextPoll)
        {
            rig.pollPositions();
            nextPoll += kPollPeriod;
            if (nextPoll <= now)
                nextPoll = now + kPollPeriod;
        }
        if (now >= nextStatus)
        {
            printStatus();
            nextStatus += std::chrono::seconds(1);
            if (nextStatus <= now)
                nextStatus = now + std::chrono::seconds(1);
        }
        const auto wake = std::min({nextPoll, nextStatus, deadline});
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
        pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, inputOpen ? 2 : 1, static_cast<int>(std::clamp<long long>(waitMs, 0, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            break;
        if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                reader.feed(buffer, static_cast<std::size_t>(n), onLine);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                inputOpen = false; // closed input, as in CI: run on until the time or a signal
        }
    }

    output.finish();
    // Servers first, so that no client drives a bus whose bridge is gone.
    std::stable_partition(backends.begin(), backends.end(), [](const auto& backend) { return backend->adapter() < 0; });
    for (const auto& backend : backends)
    {
        backend->stop();
        output.line(backend->summary());
    }
    backends.clear();
    rig.stop();
    // Closing the frame log flushes it.
    if (!options.candumpFile.empty())
        Sensors::CanDumpLog::configure("");
    output.line("sensor_rig: stopped after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()) +
                " ms");
    return 0;
}
