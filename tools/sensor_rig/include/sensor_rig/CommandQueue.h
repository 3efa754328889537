#pragma once

#include "RigCommands.h"
#include "RigOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace SensorRig {

// The commands typed into a rig, done one at a time on a thread of their own,
// and the rig's stop: other threads of the rig wait for it here.
class CommandQueue
{
public:
    using Execute = std::function<void(const Command&)>;

    CommandQueue(RigOutput& output, Execute execute);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    void start();
    // Queues a command; false (and a line) when the queue is full.
    bool submit(const Command& command);
    // Ends every wait and joins the thread; a command that runs on sees
    // stopRequested(). Idempotent.
    void stop();

    bool stopRequested();
    // Waits until the deadline or the stop; true once stopped.
    bool waitForStop(std::chrono::steady_clock::time_point deadline);

private:
    void run();

    static constexpr std::size_t kLimit = 16;
    RigOutput& mOutput;
    const Execute mExecute;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Command> mCommands;
    // Set and read only under mMutex, the mutex its waiters check it under:
    // set without it, a waiter between its check and its wait misses the wake-up.
    bool mStopping = false;
    std::thread mThread;
};

} // namespace SensorRig
