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

    ~AutoUpdater();

private:
    AutoUpdater();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace CoreUnit
