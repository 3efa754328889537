#include "core/AutoUpdater.h"

#include "Runtime.h"
#include "core/Convert.h"
#include "core/iNode.h"
#include "zyclock/TickClock.h"
#include "zylog/Streamer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace CoreUnit {

namespace {

struct Registration
{
    std::uint64_t intervalMs = 0;
    std::uint64_t nextDeadline = 0;
    std::uint64_t lastCall = 0;
    std::uint64_t generation = 0; // tells a re-registration from the one a run started with
};

} // namespace

struct AutoUpdater::Impl
{
    mutable std::mutex mutex; // guards everything below; never held while waiting for the write lock
    std::condition_variable changed;
    std::map<iNode*, Registration> nodes;
    std::uint64_t nextGeneration = 1;
    iNode* running = nullptr;            // node whose onAutoUpdate runs now
    std::thread::id runningThread;
    int activeRuns = 0;
    std::uint64_t calls = 0;
    int requestedPriority = 0; // SCHED_FIFO priority asked for, 0 for normal scheduling
    int grantedPriority = 0;
    std::thread thread;
    bool stopRequested = false;
    std::atomic<bool> stopFlag{false}; // stopRequested for a thread waiting for the write lock

    // Due registrations at `now`, earliest deadline first.
    std::vector<std::pair<iNode*, std::uint64_t>> due(std::uint64_t now) const
    {
        std::vector<std::pair<std::uint64_t, std::pair<iNode*, std::uint64_t>>> found;
        for (const auto& [node, reg] : nodes)
            if (reg.nextDeadline <= now)
                found.push_back({reg.nextDeadline, {node, reg.generation}});
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<iNode*, std::uint64_t>> result;
        for (const auto& f : found)
            result.push_back(f.second);
        return result;
    }

    // One call, made with the write lock held by the caller.
    bool callIfStillDue(iNode* node, std::uint64_t generation)
    {
        double elapsed = 0.0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            const auto it = nodes.find(node);
            const std::uint64_t now = Convert::GetTickCount();
            if (it == nodes.end() || it->second.generation != generation || it->second.nextDeadline > now)
                return false;
            Registration& reg = it->second;
            // Next deadline on the fixed grid; periods missed while busy are skipped.
            const std::uint64_t behind = (now - reg.nextDeadline) / reg.intervalMs;
            reg.nextDeadline += (behind + 1) * reg.intervalMs;
            elapsed = reg.lastCall ? static_cast<double>(now - reg.lastCall) * 0.001
                                   : static_cast<double>(reg.intervalMs) * 0.001;
            reg.lastCall = now;
            running = node;
            runningThread = std::this_thread::get_id();
            ++activeRuns;
        }
        node->onAutoUpdate(elapsed);
        {
            std::lock_guard<std::mutex> guard(mutex);
            running = nullptr;
            runningThread = std::thread::id();
            --activeRuns;
            ++calls;
        }
        changed.notify_all();
        return true;
    }

    // Gives `handle` the requested scheduling; call with `mutex` held. Returns
    // the text of the record to write (after releasing the mutex) when the
    // request was refused, else an empty text.
    std::string applyScheduling(pthread_t handle)
    {
        sched_param param{};
        param.sched_priority = requestedPriority;
        const int policy = requestedPriority > 0 ? SCHED_FIFO : SCHED_OTHER;
        const int rc = ::pthread_setschedparam(handle, policy, &param);
        if (rc == 0)
        {
            grantedPriority = requestedPriority;
            return std::string();
        }
        grantedPriority = 0;
        if (requestedPriority > 0)
        {
            sched_param normal{};
            ::pthread_setschedparam(handle, SCHED_OTHER, &normal);
        }
        return "Real-time scheduling (SCHED_FIFO priority " + std::to_string(requestedPriority) +
               ") of the updater thread refused: " + std::strerror(rc) + "; it runs with normal scheduling";
    }

    // Sleeps until the earliest deadline (or a change of the registrations), then
    // waits its turn for the write lock; a stop request ends either wait.
    void threadLoop()
    {
        // The kernel may otherwise defer a timed wake-up by up to 50 us to batch timers.
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        // Named, so that top -H and the benchmarks can tell it apart.
        ::prctl(PR_SET_NAME, "core-updater", 0UL, 0UL, 0UL);
        std::unique_lock<std::mutex> guard(mutex);
        while (!stopRequested)
        {
            const std::uint64_t now = Convert::GetTickCount();
            std::uint64_t earliest = UINT64_MAX;
            for (const auto& entry : nodes)
                earliest = std::min(earliest, entry.second.nextDeadline);
            if (earliest > now)
            {
                if (earliest == UINT64_MAX)
                    changed.wait(guard);
                else if (ZyClock::TickClock::isManual())
                    // A hand-run clock moves without telling anyone: look again now and then.
                    changed.wait_for(guard, std::chrono::milliseconds(10));
                else
                    changed.wait_until(guard, wakeTime(earliest, now));
                continue;
            }
            const auto dueNodes = due(now);
            guard.unlock();
            Runtime& runtime = Runtime::instance();
            if (!runtime.lockUnless(stopFlag))
                return;
            if (stopFlag.load())
            {
                runtime.unlock();
                return;
            }
            for (const auto& [node, generation] : dueNodes)
                callIfStillDue(node, generation);
            runtime.unlock();
            guard.lock();
        }
    }

    // The steady-clock time at which the tick `deadline` begins. The real tick clock
    // and the steady clock both count CLOCK_MONOTONIC, so the wake-up lands on the
    // tick's first microsecond rather than up to a tick late.
    static std::chrono::steady_clock::time_point wakeTime(std::uint64_t deadline, std::uint64_t now)
    {
        using namespace std::chrono;
        const auto current = steady_clock::now();
        const auto aligned = steady_clock::time_point(duration_cast<steady_clock::duration>(milliseconds(deadline)));
        const auto ahead = milliseconds(deadline - now);
        // Should the two clocks ever differ, wait by the tick difference instead.
        if (aligned > current + ahead + milliseconds(1) || aligned + milliseconds(1) < current)
            return current + ahead;
        return aligned;
    }
};

AutoUpdater& AutoUpdater::instance()
{
    // Never destroyed: nodes that outlive static destruction still unregister safely.
    static AutoUpdater* updater = new AutoUpdater;
    return *updater;
}

AutoUpdater::AutoUpdater() : mImpl(std::make_unique<Impl>()) {}

AutoUpdater::~AutoUpdater()
{
    stopThread();
}

void AutoUpdater::registerNode(iNode* node, double seconds)
{
    if (!node)
        return;
    if (!std::isfinite(seconds) || seconds <= 0.0)
    {
        ZyLog::Streamer(3, __LINE__, __FILE__, "registerAutoUpdater")
            << "Refused update interval " << seconds << " s of " << node->getFullPath()
            << ": it must be a positive number";
        return;
    }
    // Huge intervals saturate well below the point where deadline arithmetic could overflow.
    constexpr double kLongestMs = 4.0e18;
    const double ms = std::min(std::round(seconds * 1000.0), kLongestMs);
    Registration reg;
    reg.intervalMs = ms < 1.0 ? 1 : static_cast<std::uint64_t>(ms);
    reg.nextDeadline = Convert::GetTickCount() + reg.intervalMs;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        // Put the grid in phase with the registration it shares the longest common
        // period with, so that a 10 ms and a 20 ms node wake the thread 100 times a
        // second, not 150. The first call comes at most that period later.
        std::uint64_t phasePeriod = 1;
        std::uint64_t phaseDeadline = 0;
        for (const auto& [other, otherReg] : mImpl->nodes)
        {
            const std::uint64_t period = std::gcd(reg.intervalMs, otherReg.intervalMs);
            if (other != node && period > phasePeriod)
            {
                phasePeriod = period;
                phaseDeadline = otherReg.nextDeadline;
            }
        }
        if (phasePeriod > 1)
            reg.nextDeadline += (phaseDeadline % phasePeriod + phasePeriod - reg.nextDeadline % phasePeriod) % phasePeriod;
        reg.generation = mImpl->nextGeneration++;
        mImpl->nodes[node] = reg;
    }
    mImpl->changed.notify_all();
}

void AutoUpdater::unregisterNode(iNode* node)
{
    std::unique_lock<std::mutex> guard(mImpl->mutex);
    mImpl->nodes.erase(node);
    // A call of this node in another thread must end before the node may go.
    // The write lock's holder cannot be racing a call (calls hold that lock),
    // and a node unregistering itself from inside its call must not wait.
    if (!Runtime::instance().heldByCurrentThread())
        mImpl->changed.wait(guard, [&] {
            return mImpl->running != node || mImpl->runningThread == std::this_thread::get_id();
        });
    guard.unlock();
    mImpl->changed.notify_all();
}

bool AutoUpdater::isRegistered(const iNode* node) const
{
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    return mImpl->nodes.count(const_cast<iNode*>(node)) != 0;
}

int AutoUpdater::runDueUpdates()
{
    std::vector<std::pair<iNode*, std::uint64_t>> dueNodes;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        dueNodes = mImpl->due(Convert::GetTickCount());
    }
    if (dueNodes.empty())
        return 0;
    Runtime& runtime = Runtime::instance();
    runtime.lock();
    int made = 0;
    for (const auto& [node, generation] : dueNodes)
        made += mImpl->callIfStillDue(node, generation) ? 1 : 0;
    runtime.unlock();
    return made;
}

void AutoUpdater::waitForIdle()
{
    std::unique_lock<std::mutex> guard(mImpl->mutex);
    mImpl->changed.wait(guard, [&] { return mImpl->activeRuns == 0; });
}

void AutoUpdater::startThread()
{
    std::string refusal;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        if (mImpl->thread.joinable())
            return;
        mImpl->stopRequested = false;
        mImpl->stopFlag = false;
        mImpl->thread = std::thread([impl = mImpl.get()] { impl->threadLoop(); });
        mImpl->grantedPriority = 0;
        if (mImpl->requestedPriority > 0)
            refusal = mImpl->applyScheduling(mImpl->thread.native_handle());
    }
    // Outside the mutex: the record may block on its output.
    if (!refusal.empty())
        ZyLog::Streamer(3, __LINE__, __FILE__, "startThread") << refusal;
}

void AutoUpdater::stopThread()
{
    std::thread toJoin;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        if (!mImpl->thread.joinable())
            return;
        mImpl->stopRequested = true;
        mImpl->stopFlag = true;
        toJoin = std::move(mImpl->thread);
    }
    mImpl->changed.notify_all();
    Runtime::instance().wakeWaiters();
    if (toJoin.get_id() != std::this_thread::get_id())
        toJoin.join();
    else
        toJoin.detach();
}

bool AutoUpdater::isThreadRunning() const
{
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    return mImpl->thread.joinable();
}

std::uint64_t AutoUpdater::callCount() const
{
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    return mImpl->calls;
}

void AutoUpdater::setRealTimePriority(int priority)
{
    std::string refusal;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        mImpl->requestedPriority = std::clamp(priority, 0, 99);
        if (mImpl->thread.joinable())
            refusal = mImpl->applyScheduling(mImpl->thread.native_handle());
    }
    if (!refusal.empty())
        ZyLog::Streamer(3, __LINE__, __FILE__, "setRealTimePriority") << refusal;
}

int AutoUpdater::grantedRealTimePriority() const
{
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    return mImpl->thread.joinable() ? mImpl->grantedPriority : 0;
}

} // namespace CoreUnit
