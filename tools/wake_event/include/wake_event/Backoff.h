#pragma once

#include <algorithm>
#include <chrono>

// The wait before the next attempt to reach a peer that went away: it doubles
// from `first` up to `cap` with each failed attempt, so a bench that is gone
// for long is not hammered, and starts again at `first` once a connection held,
// so a short drop later is retried soon. Plain arithmetic, no clock: the caller
// does the waiting, which lets tests check the sequence without sleeping.
class Backoff
{
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
        : mFirst(std::max(first, std::chrono::milliseconds(1))), mCap(std::max(cap, mFirst)), mNext(mFirst)
    {
    }

    // The wait to use now; the one after it is twice as long, up to the cap.
    std::chrono::milliseconds next()
    {
        const auto wait = mNext;
        mNext = mNext >= mCap / 2 ? mCap : mNext * 2;
        return wait;
    }

    // The wait that next() would give, without taking it.
    std::chrono::milliseconds peek() const { return mNext; }

    // After a connection that held: the next loss is retried after `first` again.
    void reset() { mNext = mFirst; }

    std::chrono::milliseconds first() const { return mFirst; }
    std::chrono::milliseconds cap() const { return mCap; }

private:
    std::chrono::milliseconds mFirst;
    std::chrono::milliseconds mCap;
    std::chrono::milliseconds mNext;
};
