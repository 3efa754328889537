// sensor_rig: the plug-in's nodes on a booted tree against simulated units and
// a simulated controller, live, watched and driven by hand or with CAN tools.
#include "LiveRecord.h"
#include "RigLoop.h"
#include "TerminalSession.h"
#include "VirtualReplay.h"

#include "sensor_rig/BusBackends.h"
#include "sensor_rig/DeviceRig.h"
#include "sensor_rig/Rig.h"
#include "sensor_rig/RigOptions.h"
#include "sensor_rig/RigOutput.h"

#include "zysensors/CanDumpLog.h"

#include "wake_event/WakeEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

// Written by the signal handler and polled by the main loop; a global, because the handler gets no
// context. Both ends are opened before the handler is installed.
int gSignalPipe[2] = {-1, -1};

// Does only what is allowed in a signal handler, one write(). errno is put back, since the
// interrupted code may be about to read it. The pipe is non-blocking, so a full one drops the byte
// instead of hanging, and the loop wakes anyway because the pipe is already readable.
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
    // The link gives the program's real path even when it was found through PATH, where argv[0]
    // may be a bare name without a directory.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = argv0;
    return (self.parent_path() / "sensor_rig_tree.xml").string();
}

// Returns the exit code, so that main can report and leave in one statement; 2 marks a run that
// failed before its loop.
int fail(const std::string& line)
{
    std::fprintf(stderr, "sensor_rig: %s\n", line.c_str());
    return 2;
}

// The signals end the loop through a pipe; a reader that went away must not kill
// the rig (writes report it instead).
bool catchSignals(std::string& error)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = std::string("cannot create the signal pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

// Ctrl-C while a bridge waits for its bench ends that start rather than leave it
// to its time-out. Asked again every 100 ms, since a start may begin only after
// the first request.
class StartInterrupter
{
public:
    explicit StartInterrupter(SensorRig::BusBackends& backends) : mBackends(backends)
    {
        std::string error;
        if (mDone.open(error))
            mThread = std::thread([this] { watch(); });
    }
    ~StartInterrupter()
    {
        if (!mThread.joinable())
            return;
        mDone.wake();
        mThread.join();
    }
    StartInterrupter(const StartInterrupter&) = delete;
    StartInterrupter& operator=(const StartInterrupter&) = delete;

private:
    void watch()
    {
        bool signalled = false;
        for (;;)
        {
            pollfd fds[2] = {{gSignalPipe[0], short(signalled ? 0 : POLLIN), 0}, {mDone.fd(), POLLIN, 0}};
            const int n = ::poll(fds, 2, signalled ? 100 : -1);
            if (n < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
            signalled = signalled || (fds[0].revents & POLLIN);
            if (signalled)
                mBackends.interruptStart();
        }
    }

    SensorRig::BusBackends& mBackends;
    WakeEvent mDone;
    std::thread mThread;
};

// The rig with nodes, or, with --devices-only, the tree's devices alone for the
// nodes of another rig; booted, with its replay loaded.
std::unique_ptr<SensorRig::LiveRig> bootRig(const SensorRig::RigOptions& options, const std::string& tree,
                                            SensorRig::RigOutput& output, std::string& error)
{
    std::unique_ptr<SensorRig::LiveRig> rig;
    if (options.devicesOnly)
        rig = std::make_unique<SensorRig::DeviceRig>(output);
    else
        rig = std::make_unique<SensorRig::Rig>(output);
    if (!rig->boot(tree, error))
        return nullptr;
    SensorRig::ReplayOptions replay;
    replay.speed = options.replaySpeed;
    replay.loop = options.replayLoop;
    replay.steps = options.clockStepSegments ? SensorRig::ClockSteps::Segment : SensorRig::ClockSteps::Collapse;
    // The options refuse --replay beside --devices-only.
    if (!options.replayFile.empty() &&
        !static_cast<SensorRig::Rig&>(*rig).loadReplay(options.replayFile, error, options.interfaceMap, replay))
        return nullptr;
    return rig;
}

// On the real clock until the end, then the shutdown in order.
int runLive(const SensorRig::RigOptions& options, const std::string& tree, SensorRig::BusBackends& backends,
            SensorRig::RigOutput& output)
{
    std::string error;
    const std::unique_ptr<SensorRig::LiveRig> live = bootRig(options, tree, output, error);
    if (!live)
        return fail(error);
    SensorRig::LiveRig& rig = *live;
    std::set<int> bridged;
    bool started = false;
    {
        const StartInterrupter interrupter(backends);
        started = backends.startBridges(rig.adapters(), bridged, error);
    }
    if (!started)
        return fail(error);
    rig.setBridgedAdapters(bridged);
    rig.start();
    // The options allow --record only beside --replay, which runs the rig with nodes.
    std::unique_ptr<SensorRig::LiveRecorder> recorder;
    if (!options.recordFile.empty())
    {
        recorder = std::make_unique<SensorRig::LiveRecorder>(static_cast<SensorRig::Rig&>(rig));
        if (!recorder->start(options.recordFile,
                             options.recordIntervalMs ? options.recordIntervalMs : SensorRig::kDefaultRecordIntervalMs,
                             error))
        {
            rig.stop();
            return fail(error);
        }
    }
    if (!backends.startServers([&rig](int cua) { return rig.bus(cua); }, error))
    {
        recorder.reset();
        rig.stop();
        return fail(error);
    }
    if (options.devicesOnly)
        output.line("sensor_rig: only the devices of " + tree + " run here, no node");
    output.line("sensor_rig: running with " + tree + (options.seconds > 0 ? "" : "; \"quit\" or Ctrl-C ends") +
                ", \"help\" lists the commands");

    using Clock = SensorRig::RigLoop::Clock;
    const auto begin = Clock::now();
    SensorRig::RigLoop(rig, backends, output, gSignalPipe[0]).run(begin, options.seconds, !options.keepRunning);
    output.finish();
    backends.stop();
    const bool recorded = !recorder || recorder->stop(error);
    rig.stop();
    // Closing the frame log flushes it.
    if (!options.candumpFile.empty())
        Sensors::CanDumpLog::configure("");
    output.line("sensor_rig: stopped after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()) +
                " ms");
    return recorded ? 0 : fail(error);
}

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
    // At a terminal the rig reads the keyboard itself, so that it can keep the typed line under the status.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const bool keyboard = terminal && !options.virtualTime && ::isatty(STDIN_FILENO) == 1;
    SensorRig::RigOutput output(stdout, terminal, keyboard);
    SensorRig::BusBackends backends(output);
    if (!backends.make(options, error))
        return fail(error);

    if (!wxInitialize())
        return fail("the wxWidgets runtime did not start");
    struct WxCleanup
    {
        ~WxCleanup() { wxUninitialize(); }
    } wxCleanup;
    if (!catchSignals(error))
        return fail(error);
    if (!options.candumpFile.empty() &&
        !Sensors::CanDumpLog::configure(options.candumpFile, options.candumpMaxBytes, SensorRig::kCandumpOlderFiles))
        return fail("cannot open the frame log " + options.candumpFile);

    const std::string tree = options.treeFile.empty() ? exampleTree(argv[0]) : options.treeFile;
    if (options.virtualTime)
        return SensorRig::runVirtualReplay(options, tree, output, [] {
            pollfd signal = {gSignalPipe[0], POLLIN, 0};
            return ::poll(&signal, 1, 0) > 0;
        });
    // Records on a terminal go above the status, not into it.
    SensorRig::TerminalSession session(output);
    if (!session.start(keyboard, terminal && ::isatty(STDERR_FILENO) == 1, error))
        return fail(error);
    return runLive(options, tree, backends, output);
}
