#include "Runtime.h"

namespace CoreUnit {

Runtime& Runtime::instance()
{
    static Runtime* runtime = new Runtime; // never destroyed, like the updater
    return *runtime;
}

void Runtime::lock()
{
    mMutex.lock();
    if (mDepth++ == 0)
        mOwner.store(std::this_thread::get_id(), std::memory_order_release);
}

bool Runtime::tryLockFor(std::chrono::milliseconds timeout)
{
    // Polls rather than a timed lock: ThreadSanitizer does not see timed mutex acquisitions.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mMutex.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mDepth++ == 0)
        mOwner.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
}

void Runtime::unlock()
{
    if (--mDepth == 0)
        mOwner.store(std::thread::id(), std::memory_order_release);
    mMutex.unlock();
}

bool Runtime::heldByCurrentThread() const
{
    return mOwner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

} // namespace CoreUnit
