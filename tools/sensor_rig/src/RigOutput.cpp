/*
 * Prints whole lines and status updates from concurrent callers without mixing them, by holding
 * mMutex for each write and flushing before it is released.
 */
#include "RigOutput.h"

namespace SensorRig {

RigOutput::RigOutput(std::FILE* out, bool terminal) : mOut(out), mTerminal(terminal)
{
}

void RigOutput::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Erases the status line, prints the text in its place and draws the status again below it.
    if (mTerminal && !mStatus.empty())
        std::fprintf(mOut, "\r\033[K%s\n%s", text.c_str(), mStatus.c_str());
    else
        std::fprintf(mOut, "%s\n", text.c_str());
    std::fflush(mOut);
}

void RigOutput::status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTerminal)
    {
        mStatus = text;
        std::fprintf(mOut, "\r\033[K%s", text.c_str());
    }
    else
        std::fprintf(mOut, "%s\n", text.c_str());
    std::fflush(mOut);
}

void RigOutput::finish()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTerminal && !mStatus.empty())
        std::fprintf(mOut, "\n");
    mStatus.clear();
    std::fflush(mOut);
}

} // namespace SensorRig
