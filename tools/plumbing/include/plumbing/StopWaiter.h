#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Plumbing {

// Ends a thread that waits on `changed` under `mutex` until `stopping` is set.
// The flag is set under the mutex: set outside it, the waiter could check it
// just before and wait just after the notification, and the join would hang.
// The flag is set even when the thread does not run, so it does not start work.
inline void stopWaiter(std::thread& thread, std::mutex& mutex, std::condition_variable& changed, bool& stopping)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

} // namespace Plumbing
