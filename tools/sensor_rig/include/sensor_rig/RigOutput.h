#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace SensorRig {

// Standard output shared by the status, the commands and the replay. On a
// terminal the status is one line refreshed in place and other lines print
// above it; otherwise every status is a plain line of its own.
class RigOutput
{
public:
    RigOutput(std::FILE* out, bool terminal);

    void line(const std::string& text);
    void status(const std::string& text);
    // Ends a refreshed status line, so that what follows starts on a fresh one.
    void finish();

private:
    std::mutex mMutex;
    std::FILE* mOut;
    const bool mTerminal;
    std::string mStatus; // the refreshed line on a terminal
};

} // namespace SensorRig
