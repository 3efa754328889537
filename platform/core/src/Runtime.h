#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace CoreUnit {

class CoreBase;

// Process-wide state of the running tree: its root and its write lock.
class Runtime
{
public:
    static Runtime& instance();

    void lock();
    // Gives up after the timeout so that a waiting updater can notice a stop.
    bool tryLockFor(std::chrono::milliseconds timeout);
    void unlock();
    bool heldByCurrentThread() const;

    CoreBase* root() const { return mRoot.load(std::memory_order_acquire); }
    void setRoot(CoreBase* root) { mRoot.store(root, std::memory_order_release); }

private:
    std::recursive_mutex mMutex;
    std::atomic<std::thread::id> mOwner{};
    int mDepth = 0; // guarded by mMutex
    std::atomic<CoreBase*> mRoot{nullptr};
};

} // namespace CoreUnit
