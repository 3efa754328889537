/*
 * Hands one process-wide write lock to threads in ticket order and records which boot has claimed
 * the runtime. Waiters queue in acquire(), and unlock() wakes them all so that the one with the
 * front ticket proceeds.
 */
#include "Runtime.h"

#include "core/iNode.h"

#include <algorithm>

namespace CoreUnit {

Runtime& Runtime::instance()
{
    static Runtime* runtime = new Runtime; // never destroyed, like the updater
    return *runtime;
}

void Runtime::lock()
{
    acquire(nullptr);
}

bool Runtime::lockUnless(const std::atomic<bool>& stop)
{
    return acquire(&stop);
}

bool Runtime::acquire(const std::atomic<bool>* stop)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mMutex);
    // Relaxed order is enough because mOwner is written only under mMutex, which is held here.
    if (mHeld && mOwner.load(std::memory_order_relaxed) == self)
    {
        ++mDepth;
        return true;
    }
    const std::uint64_t ticket = mNextTicket++;
    mQueue.push_back(ticket);
    const auto myTurn = [&] { return !mHeld && mQueue.front() == ticket; };
    mTurn.wait(guard, [&] { return myTurn() || (stop && stop->load()); });
    // A turn that has come wins over the stop flag, so lockUnless() can return true with stop set.
    if (!myTurn())
    {
        // A ticket left behind would reach the front and block every later one.
        mQueue.erase(std::find(mQueue.begin(), mQueue.end(), ticket));
        guard.unlock();
        mTurn.notify_all(); // the next in line may now be first
        return false;
    }
    mQueue.pop_front();
    mHeld = true;
    mDepth = 1;
    mOwner.store(self, std::memory_order_release);
    return true;
}

void Runtime::wakeWaiters()
{
    {
        // Taken so that a waiter between its check and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(mMutex);
    }
    mTurn.notify_all();
}

void Runtime::unlock()
{
    std::vector<iNode*> detached;
    bool waiters = false;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (--mDepth > 0)
            return;
        mHeld = false;
        mOwner.store(std::thread::id(), std::memory_order_release);
        waiters = !mQueue.empty();
        // Emptied under mMutex, since the next holder may add its own nodes once the lock is free.
        detached.swap(mDetached);
    }
    if (waiters)
        mTurn.notify_all();
    for (iNode* node : detached)
        delete node;
}

void Runtime::deleteAfterUnlock(iNode* node)
{
    std::lock_guard<std::mutex> guard(mMutex);
    mDetached.push_back(node);
}

bool Runtime::heldByCurrentThread() const
{
    return mOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool Runtime::claim(const CoreBoot* boot)
{
    const CoreBoot* none = nullptr;
    // A failed exchange writes the current claimant into none, so a boot that claims twice
    // succeeds both times.
    return mClaim.compare_exchange_strong(none, boot, std::memory_order_acq_rel) || none == boot;
}

void Runtime::release(const CoreBoot* boot)
{
    const CoreBoot* expected = boot;
    mClaim.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

} // namespace CoreUnit
