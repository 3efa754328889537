#pragma once

#include "wake_event/WakeEvent.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Plumbing {

// The queue between a bus observer, which must never wait, and the one loop
// that empties it. It holds at most `capacity` items and refuses the rest, and
// everything while it is closed; the caller counts what it refused. The loop is
// woken only when an item arrives in an empty queue, so a burst costs one wake-up.
template <typename T>
class BoundedInbox
{
public:
    BoundedInbox(std::size_t capacity, const WakeEvent& wake, bool open = true)
        : mCapacity(capacity), mWake(wake), mOpen(open)
    {
    }

    // False when the item was refused: closed or full.
    bool offer(const T& item)
    {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mOpen || mItems.size() >= mCapacity)
            {
                ++mRefused;
                return false;
            }
            wasEmpty = mItems.empty();
            mItems.push_back(item);
        }
        if (wasEmpty)
            mWake.wake();
        return true;
    }

    std::deque<T> takeAll()
    {
        std::deque<T> items;
        std::lock_guard<std::mutex> lock(mMutex);
        items.swap(mItems);
        return items;
    }

    // The oldest item without taking it (false when there is none); pop() takes it
    // once it is dealt with, so an item that must wait stays first.
    bool peek(T& item) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mItems.empty())
            return false;
        item = mItems.front();
        return true;
    }
    void pop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mItems.empty())
            mItems.pop_front();
    }

    bool empty() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.empty();
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
    }
    // Refuses from now on and throws away what it holds; returns how many items that was.
    std::size_t close()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
        const std::size_t held = mItems.size();
        mItems.clear();
        return held;
    }

    // Items refused since the start.
    std::uint64_t refused() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRefused;
    }

private:
    const std::size_t mCapacity;
    const WakeEvent& mWake;
    mutable std::mutex mMutex;
    std::deque<T> mItems;
    bool mOpen;
    std::uint64_t mRefused = 0;
};

} // namespace Plumbing
