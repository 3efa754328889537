/*
 * Runs submitted commands one at a time, in order, on a thread of its own. submit() and that
 * thread share a bounded list under one mutex, and the same condition variable also serves other
 * threads that sleep in waitForStop().
 */
#include "CommandQueue.h"

#include "plumbing/StopWaiter.h"

#include <sys/prctl.h>

namespace SensorRig {

CommandQueue::CommandQueue(RigOutput& output, Execute execute) : mOutput(output), mExecute(std::move(execute))
{
}

CommandQueue::~CommandQueue()
{
    stop();
}

void CommandQueue::start()
{
    mThread = std::thread([this] { run(); });
}

bool CommandQueue::submit(const Command& command)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCommands.size() >= kLimit)
        {
            mOutput.line("error: " + std::string(commandName(command.kind)) + ": refused, " + std::to_string(kLimit) +
                         " commands are waiting already");
            return false;
        }
        mCommands.push_back(command);
    }
    // Wakes all, since a single wake-up could go to a thread in waitForStop(), which would sleep
    // on and leave the command waiting.
    mWake.notify_all();
    return true;
}

void CommandQueue::stop()
{
    Plumbing::stopWaiter(mThread, mMutex, mWake, mStopping);
}

bool CommandQueue::stopRequested()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopping;
}

bool CommandQueue::waitForStop(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_until(lock, deadline, [this] { return mStopping; });
}

void CommandQueue::run()
{
    prctl(PR_SET_NAME, "rig-commands");
    for (;;)
    {
        Command command;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStopping || !mCommands.empty(); });
            // Checked before the list, so commands still waiting at a stop are dropped.
            if (mStopping)
                return;
            command = mCommands.front();
            mCommands.pop_front();
        }
        // Runs without the lock, so a slow command does not block submit().
        mExecute(command);
    }
}

} // namespace SensorRig
