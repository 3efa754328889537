#pragma once

#include <cstdint>
#include <memory>

namespace CoreUnit {

class iNode;

// Calls registered nodes' onAutoUpdate at their intervals, each call under the
// CoreLocker write lock. Deadlines are absolute (registration tick plus whole
// intervals), so the period does not drift; missed periods are skipped, not
// replayed. Ticks are the platform clock's, so a test that runs the clock by
// hand steps updates with runDueUpdates().
class AutoUpdater
{
public:
    static AutoUpdater& instance();

    void registerNode(iNode* node, double seconds);
    // After it returns the node is not called again. When another thread is
    // in the middle of calling this node it waits for that call to end,
    // unless the caller holds the write lock or is that call itself.
    void unregisterNode(iNode* node);
    bool isRegistered(const iNode* node) const;

    // Runs, in the calling thread, every update that is due at the current tick.
    // Returns the number of calls made.
    int runDueUpdates();
    // Waits until no update is running.
    void waitForIdle();

    void startThread();
    // Stops and joins the thread; registrations stay.
    void stopThread();
    bool isThreadRunning() const;

    std::uint64_t callCount() const;

    // Opt-in real-time scheduling of the thread: SCHED_FIFO at `priority`
    // (1-99; kDefaultRealTimePriority is modest, below the kernel's own
    // threads), so that on a loaded machine the calls come on time, as robot
    // control frameworks run their update loops on a real-time kernel. 0
    // returns to normal scheduling. Applies at once to a running thread and at
    // every start. Where the process may not use real-time scheduling the
    // thread keeps normal scheduling and one level-3 record says so.
    static constexpr int kDefaultRealTimePriority = 20;
    void setRealTimePriority(int priority);
    // The SCHED_FIFO priority the running thread was granted; 0 when it runs
    // with normal scheduling or does not run.
    int grantedRealTimePriority() const;

    ~AutoUpdater();

private:
    AutoUpdater();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace CoreUnit
