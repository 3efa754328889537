#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace CoreUnit {

class CoreBase;
class CoreBoot;
class iNode;

// Process-wide state of the running tree: its root, the boot that runs it and
// its write lock.
class Runtime
{
public:
    static Runtime& instance();

    // The write lock: recursive within a thread, and handed over in the order the
    // threads asked for it, so that a thread re-taking it in a loop cannot starve
    // another. Built on a plain mutex and condition variable, which the thread
    // sanitizer understands.
    void lock();
    // As lock(), but gives up (false) once `stop` is set and wakeWaiters() runs.
    bool lockUnless(const std::atomic<bool>& stop);
    // Makes waiters look at their stop flag again.
    void wakeWaiters();
    void unlock();
    bool heldByCurrentThread() const;
    // Takes a node that the lock's holder has detached from the tree and
    // deletes it once that thread releases the lock completely, outside the
    // lock: a node's destructor may wait for a thread that waits for the lock.
    void deleteAfterUnlock(iNode* node);

    CoreBase* root() const { return mRoot.load(std::memory_order_acquire); }
    void setRoot(CoreBase* root) { mRoot.store(root, std::memory_order_release); }

    // One tree per process: a boot claims the runtime before it builds anything,
    // so "no tree runs yet" and "this tree runs" are one step. False when
    // another boot holds the claim.
    bool claim(const CoreBoot* boot);
    void release(const CoreBoot* boot);

private:
    bool acquire(const std::atomic<bool>* stop);

    mutable std::mutex mMutex;
    std::condition_variable mTurn;
    std::deque<std::uint64_t> mQueue; // tickets of the waiting threads, oldest first
    std::uint64_t mNextTicket = 0;
    bool mHeld = false;
    int mDepth = 0;
    std::atomic<std::thread::id> mOwner{};
    std::vector<iNode*> mDetached; // of the current holder, see deleteAfterUnlock
    std::atomic<CoreBase*> mRoot{nullptr};
    std::atomic<const CoreBoot*> mClaim{nullptr};
};

} // namespace CoreUnit
