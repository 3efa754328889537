/*
 * Runs the rig's foreground loop on one thread: it reads positions and prints the status at fixed
 * periods, and in between sleeps in poll() until the next due time, a signal or typed input.
 * Finished lines go to onLine(), which answers some commands itself and hands the others to the
 * rig. The loop ends on quit, at the deadline, on a signal, when poll() fails or, if asked for,
 * when the rig has finished. Partly typed lines are kept in members between reads.
 */
#include "RigLoop.h"

#include "RigCommands.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <vector>

namespace SensorRig {

namespace {

// The application's side reads the positions this often.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr auto kStatusPeriod = std::chrono::seconds(1);
// Longer input lines are reported once and dropped.
constexpr std::size_t kMaxLine = 4096;

// The next time on the grid of `period`; after a stall, a period from now rather than a burst.
void advance(RigLoop::Clock::time_point& next, RigLoop::Clock::duration period, RigLoop::Clock::time_point now)
{
    // With a period of 100 ms and `next` at 300, a call at 320 gives 400. A call at 950 gives
    // 1050, so the missed times are dropped.
    next += period;
    if (next <= now)
        next = now + period;
}

} // namespace

void RigLoop::run(Clock::time_point begin, double seconds, bool untilFinished)
{
    mBegin = begin;
    // Zero or negative seconds mean no time limit.
    const auto deadline =
        seconds > 0 ? begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                    : Clock::time_point::max();
    auto nextPoll = begin + kPollPeriod;
    auto nextStatus = begin + kStatusPeriod;
    while (!mQuit)
    {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (untilFinished && mRig.finished())
        {
            // A last status shows the final state, which the periodic one could miss by up to a
            // second.
            printStatus();
            break;
        }
        if (now >= nextPoll)
        {
            mRig.pollPositions();
            advance(nextPoll, kPollPeriod, now);
        }
        if (now >= nextStatus)
        {
            printStatus();
            advance(nextStatus, kStatusPeriod, now);
        }
        if (!waitAndRead(std::min({nextPoll, nextStatus, deadline})))
            break;
    }
}

// Sleeps until `wake` at the latest and handles what has arrived. Returns false only when the run
// has to end, on a signal or a failed poll(); a timeout, an interruption and closed input all
// return true.
bool RigLoop::waitAndRead(Clock::time_point wake)
{
    // The cast cuts off fractions: 4.7 ms would become 4, and the loop would wake early and spin
    // until the due time. One more millisecond makes it 5.
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
    // The signal entry comes first, so that polling one entry leaves out the input. Closed input
    // is reported as ready at once, which would keep the loop from sleeping.
    pollfd fds[2] = {{mSignalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, mInputOpen ? 2 : 1, static_cast<int>(std::clamp<long long>(waitMs, 0, INT_MAX)));
    if (ready < 0 && errno != EINTR)
        return false;
    if (ready <= 0)
        return true;
    // A signal goes before input that arrived with it.
    if (fds[0].revents & POLLIN)
        return false;
    if (mInputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
    {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            mInputOpen = false; // closed input, as in CI: run on until the time or a signal
        if (mOutput.readsKeyboard())
        {
            // The screen edits and echoes what is typed; it gives the finished lines.
            std::vector<std::string> lines;
            if (n > 0 && !mOutput.typed(buffer, static_cast<std::size_t>(n), lines))
                mInputOpen = false;
            for (const std::string& line : lines)
                onLine(line, false);
            return true;
        }
        // A read may end in the middle of a line, so mLine carries the rest over to the next call.
        // After a failed read n is negative and the loop does not run.
        for (ssize_t i = 0; i < n; ++i)
        {
            if (buffer[i] == '\n')
            {
                // The stored part of an overlong line is not passed on, so a cut-off command
                // cannot be carried out.
                onLine(mOverlong ? std::string() : mLine, mOverlong);
                mLine.clear();
                mOverlong = false;
            }
            else if (mLine.size() < kMaxLine)
                mLine += buffer[i];
            else
                mOverlong = true;
        }
    }
    return true;
}

void RigLoop::printStatus()
{
    mOutput.status(mRig.statusLine(std::chrono::duration<double>(Clock::now() - mBegin).count()) +
                   mBackends.statusParts());
}

void RigLoop::sendFrame(const Command& command)
{
    const std::string bus = "can" + std::to_string(command.cuaId);
    const std::set<int> adapters = mRig.adapters();
    // The bus is looked up only for adapters of the tree; any other number leaves the pointer null
    // and ends in the error below.
    const std::shared_ptr<Sensors::CanBus> target = adapters.count(command.cuaId) ? mRig.bus(command.cuaId) : nullptr;
    if (!target)
    {
        mOutput.line("error: send: the tree has no bus " + bus);
        return;
    }
    // Quiet when sent, as cansend is.
    switch (target->send(command.frame, mTypedFrames))
    {
    case Sensors::CanSendResult::Sent: return;
    // The same result covers an offline bus and a full queue, so the bus is asked which of them to
    // name.
    case Sensors::CanSendResult::QueueFull:
        mOutput.line("error: send: " + bus + (target->isOffline() ? " is offline" : " is full") +
                     ", the frame was refused");
        return;
    default: mOutput.line("error: send: " + bus + " refused the frame"); return;
    }
}

void RigLoop::onLine(const std::string& line, bool overlong)
{
    if (overlong)
    {
        mOutput.line("error: line longer than " + std::to_string(kMaxLine) + " characters");
        return;
    }
    Command command;
    std::string why;
    switch (parseCommand(line, command, why))
    {
    case ParseResult::Empty: return;
    case ParseResult::Error: mOutput.line("error: " + why); return;
    case ParseResult::Command: break;
    }
    // Only sets a flag that run() tests on its next round, so further lines from the same read are
    // still handled.
    if (command.kind == CommandKind::Quit)
        mQuit = true;
    else if (command.kind == CommandKind::Help)
    {
        std::string help = commandHelp();
        // Drops the final line break of the help text, as the output is given lines without one.
        help.pop_back();
        mOutput.line(help);
    }
    else if (command.kind == CommandKind::Status)
        printStatus();
    else if (command.kind == CommandKind::SendFrame)
        sendFrame(command);
    else if (command.kind == CommandKind::Reconnect)
    {
        for (const std::string& line : mBackends.retryNow())
            mOutput.line(line);
    }
    else
        mRig.submit(command);
}

} // namespace SensorRig
