/*
 * Runs a rig on a clock that moves one millisecond per tick and only when the caller steps it, so
 * a run's timing does not depend on the machine's speed. boot() must come first, then loadLog();
 * start() performs tick 0 and step() the ones after it. Each tick sets the clock, puts the due
 * frames on the buses, steps the devices, runs the due updates, and then, under the tree's write
 * lock, steps the commands and reads the outputs. The rows and the frames seen on the buses gather
 * in members until the run ends.
 */
#include "VirtualRig.h"

#include "Rig.h"

#include "core/Core.h"

#include <algorithm>

namespace SensorRig {

VirtualRig::VirtualRig(RigOutput& output) : mOutput(output), mRig(std::make_unique<Rig>(output))
{
    mRig->useVirtualTime();
}

VirtualRig::~VirtualRig()
{
    stop();
}

bool VirtualRig::boot(const std::string& treeFile, std::string& error)
{
    if (!mRig->boot(treeFile, error))
        return false;
    // Open now, so that a caller's observers see every frame from the first tick.
    mRig->openBuses();
    mOutputs = std::make_unique<NodeOutputs>(mRig->distanceNodes(), mRig->protocolNodes());
    const auto protocol = mRig->protocolNodes();
    mRun = ProtocolCommandRun(ProtocolCommandRun::treeNode(protocol.empty() ? nullptr : protocol.front()));
    return true;
}

void VirtualRig::setUnsimulatedAdapters(std::set<int> adapters)
{
    mRig->setBridgedAdapters(std::move(adapters));
}

bool VirtualRig::loadLog(const std::string& path, std::string& error, const InterfaceMap& map, ClockSteps steps)
{
    if (!mOutputs)
    {
        // Which frames play depends on the tree's devices.
        error = "boot the tree before loading the log " + path;
        return false;
    }
    ReplayOptions options;
    options.steps = steps;
    // Set up with the same steps as the rig's own survey of the log, so that readLog() times the
    // frames by the rule the survey was given.
    mLogClock = ReplayClock(steps);
    return mRig->loadReplay(path, error, map, options);
}

void VirtualRig::addFrames(std::vector<LoggedFrame> frames)
{
    // Whole milliseconds, rounded down: a frame at 2999 us plays in tick 2.
    for (LoggedFrame& f : frames)
        mAdded.emplace(f.micros / 1000, std::move(f));
}

Sensors::CanSendResult VirtualRig::inject(int cuaId, const _TGENERIC_CAN_FRAME& frame)
{
    Peer& p = peer(cuaId);
    return p.bus ? p.bus->send(frame, p.endpoint) : Sensors::CanSendResult::NoAdapter;
}

void VirtualRig::schedule(std::vector<ScriptedCommand> commands)
{
    for (ScriptedCommand& c : commands)
    {
        // After those at the same time, and never before the next tick once running.
        const std::uint64_t ms = mStarted ? std::max(c.ms, mNow + 1) : c.ms;
        // The search begins at mScriptNext, so entries already taken stay where they are and the
        // index stays right. With 5, 10 and 20 pending, another 10 lands just before the 20.
        const auto at = std::upper_bound(mScript.begin() + std::ptrdiff_t(mScriptNext), mScript.end(), ms,
                                         [](std::uint64_t m, const ScriptedCommand& s) { return m < s.ms; });
        mScript.insert(at, {ms, std::move(c.command)});
    }
}

void VirtualRig::submit(const Command& command)
{
    schedule({{mNow + 1, command}});
}

bool VirtualRig::executeAtOnce(const Command& command)
{
    return mRig->executeAtOnce(command);
}

void VirtualRig::start()
{
    if (!mOutputs || mStarted)
        return; // not booted, or running
    mRig->start();
    for (const int cuaId : mRig->adapters())
        if (auto bus = mRig->bus(cuaId))
            mFrameWatch.push_back(bus->subscribe([this, cuaId](const Sensors::CanBusFrame& f) {
                // Delivered in the sending thread, which is this one: within the tick.
                if (isNodeFrame(mRig->devices(), cuaId, f.frame))
                    mFrames.push_back(frameRow(mNow, cuaId, f.frame.identifier, f.frame.extendedId != 0,
                                               f.frame.data, std::min<std::size_t>(f.frame.dataLength, 8)));
            }));
    const Rig::LogSurvey& survey = mRig->logSurvey();
    mRig->sortDevices(mPlayedDevices, mSimulatedDevices);
    mLogMs = survey.timing.timing().micros / 1000;
    if (std::string error; mRig->replaying() && !mRig->openReplay(mLog, error))
        mOutput.line("replay: " + error);
    else if (mRig->replaying())
        readLog();
    // Every tick time counts from this value: tick(250) sets the tick clock to mStartTick + 250.
    mStartTick = ZyClock::TickClock::now();
    // The frame log and the log records carry the log's time; a run without a log starts at the time of day.
    ZyClock::WallClock::followTicks(survey.toPlay ? survey.firstMicros : ZyClock::WallClock::nowMicros(),
                                    mStartTick);
    // Set before tick 0, so that a command scheduled from within that tick goes to tick 1 at the
    // earliest.
    mStarted = true;
    tick(0);
}

void VirtualRig::step(std::uint64_t ms)
{
    if (!mStarted)
        return;
    // The end is fixed before the first tick, because tick() moves mNow. From 0, step(100) runs
    // ticks 1 to 100, and step(0) runs none.
    for (const std::uint64_t end = mNow + ms; mNow < end;)
        tick(mNow + 1);
}

const TreeDevices& VirtualRig::devices() const
{
    return mRig->devices();
}

std::shared_ptr<Sensors::CanBus> VirtualRig::bus(int cuaId) const
{
    return mRig->bus(cuaId);
}

std::set<int> VirtualRig::adapters() const
{
    return mRig->adapters();
}

void VirtualRig::stop()
{
    if (!mRig)
        return;
    // The handlers capture this and ask mRig for its devices, so they go before either is taken
    // down.
    mFrameWatch.clear();
    // The outputs and the run point into the tree, which stop() ends.
    mRun = ProtocolCommandRun(nullptr);
    mOutputs.reset();
    mRig->stop();
    // Only start() ties the wall clock to the ticks, so a rig that never started leaves it alone.
    // The destructor's call after an explicit stop() skips this too.
    if (mStarted)
        ZyClock::WallClock::useSystem();
    mStarted = false;
}

void VirtualRig::tick(std::uint64_t t)
{
    mNow = t;
    // The clock moves first, so that the frames, devices and updates below all run at time t.
    ZyClock::TickClock::set(mStartTick + t);
    playFramesDue(t);
    mRig->stepDevices();
    CoreUnit::AutoUpdater::instance().runDueUpdates();
    const bool onInterval = t % mIntervalMs == 0;
    // Tick 0 is both on the interval and a read. Were the interval 100 and the read period 30,
    // tick 60 would read without being on the interval.
    const bool read = onInterval || t % kReadPeriodMs == 0;
    // As the live rig does at its reads.
    if (read)
        mRig->reportForeignUnits();
    if (!read && !commandDue(t))
        return;
    std::vector<OutputRow> rows;
    {
        CoreUnit::CoreLocker locker(__LINE__, __FILE__, "sensor_rig");
        // Without the lock the tick gives no rows, and a due command stays due for the next tick.
        if (!locker.Write())
            return;
        if (commandDue(t))
        {
            // Commands step before the outputs are read, so this tick's rows already carry the new
            // command state.
            stepCommands(t);
            mOutputs->setCommand(mCommandState);
        }
        rows = read ? mOutputs->observe(t, onInterval) : mOutputs->observeCommand(t);
    }
    keep(std::move(rows));
}

void VirtualRig::playFramesDue(std::uint64_t t)
{
    // A loop, since several frames can fall in one millisecond. Frames of the log go ahead of
    // added ones due in the same tick.
    while (mLogHasNext && mLogNextMs <= t)
    {
        play(mLogFrame);
        readLog();
    }
    while (!mAdded.empty() && mAdded.begin()->first <= t)
    {
        play(mAdded.begin()->second);
        mAdded.erase(mAdded.begin());
    }
}

void VirtualRig::readLog()
{
    std::string error;
    // Cleared first, so that the end of the log or a read error ends the playing.
    mLogHasNext = false;
    while (mLog.next(mLogFrame, error))
        if (mRig->playsFrame(mLogFrame))
        {
            mLogHasNext = true;
            // The clock is asked only about frames that play; those passed over never reach it. A
            // result of 12345 us means tick 12.
            mLogNextMs = mLogClock.next(mLogFrame) / 1000;
            return;
        }
    // The file was read through once already; a change since is said, not hidden.
    if (!error.empty())
        mOutput.line("replay: " + error);
}

void VirtualRig::play(const LoggedFrame& frame)
{
    if (inject(frame.cuaId, frame.frame) == Sensors::CanSendResult::Sent)
        ++mPlayed.sent;
    else
        ++mPlayed.refused;
}

// The frames play as a peer of their own on each bus, as in a real-time replay.
VirtualRig::Peer& VirtualRig::peer(int cuaId)
{
    auto it = mPeers.find(cuaId);
    // The bus is looked up once per adapter and kept with its endpoint, so later frames to that
    // adapter come from the same sender.
    if (it == mPeers.end())
        it = mPeers.emplace(cuaId, Peer{mRig->bus(cuaId), Sensors::CanBus::newEndpoint()}).first;
    return it->second;
}

bool VirtualRig::commandDue(std::uint64_t t) const
{
    // While a command runs, only its own next call counts, and script entries whose time has come
    // wait for it to end.
    return mRun.running() ? t >= mRun.nextDueMs() : mScriptNext < mScript.size() && mScript[mScriptNext].ms <= t;
}

// With the tree's write lock held.
void VirtualRig::stepCommands(std::uint64_t t)
{
    // At most one entry is taken per tick. Of two at 500 ms that both finish at once, the second
    // goes in tick 501.
    if (!mRun.running() && mScriptNext < mScript.size() && mScript[mScriptNext].ms <= t)
    {
        const Command& command = mScript[mScriptNext++].command;
        std::string error;
        // Only a command that cannot be done at once begins a run. The index has already moved on,
        // so one that fails to begin is reported and not tried again.
        if (!mRig->executeAtOnce(command) && !mRun.begin(command, t, error))
            mOutput.line(error);
    }
    // Stepped in the tick that began it too, so a first call due at t is not put off to the next
    // tick.
    if (mRun.step(t).called)
    {
        mCommandState = mRun.state();
        if (!mRun.running())
            mOutput.line(mCommandState + " at " + secondsText(t) + " s");
    }
}

void VirtualRig::keep(std::vector<OutputRow> rows)
{
    for (OutputRow& row : rows)
    {
        const auto latest = std::find_if(mLatest.begin(), mLatest.end(),
                                         [&](const OutputRow& r) { return r.node == row.node; });
        // mLatest holds one row per node, in order of first appearance, while mRows keeps them
        // all. The row is copied here because it is moved away below.
        if (latest == mLatest.end())
            mLatest.push_back(row);
        else
            *latest = row;
        mRows.push_back(std::move(row));
    }
}

} // namespace SensorRig
