#pragma once

#include "TerminalScreen.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SensorRig {

// Standard output shared by the status, the commands, the replay and (on a
// terminal) the records of standard error. On a terminal the status is one row
// refreshed in place, the line being typed stays under it and other lines print
// above both (TerminalScreen); otherwise every status is a plain line of its own.
class RigOutput
{
public:
    // `readsKeyboard`: on a terminal, the keyboard's bytes come through typed().
    RigOutput(std::FILE* out, bool terminal, bool readsKeyboard = false);

    void line(const std::string& text);
    void status(const std::string& text);
    // Bytes read from the keyboard; appends the finished lines. False once the
    // input ended (Ctrl-D on an empty line).
    bool typed(const char* data, std::size_t size, std::vector<std::string>& lines);
    bool readsKeyboard() const { return mScreen && mReadsKeyboard; }
    // Ends a refreshed status line, so that what follows starts on a fresh one.
    void finish();

private:
    void write(const std::string& bytes);
    void followWidth();

    std::mutex mMutex;
    std::FILE* mOut;
    const bool mReadsKeyboard;
    std::unique_ptr<TerminalScreen> mScreen; // on a terminal
};

} // namespace SensorRig
