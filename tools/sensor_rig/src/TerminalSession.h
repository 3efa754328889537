#pragma once

#include "sensor_rig/RigOutput.h"

#include <termios.h>

#include <string>
#include <thread>

namespace SensorRig {

// The live rig at a terminal: the keyboard read a byte at a time without the
// terminal's echo (the screen draws the typed line), and the records written to
// standard error passed through the output, so that they land above the status
// instead of inside it. Everything is put back when it ends, also after an error.
class TerminalSession
{
public:
    explicit TerminalSession(RigOutput& output) : mOutput(output) {}
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Either part may be off (standard input or error is no terminal). False with a
    // one-line reason; what was changed is put back by the destructor.
    bool start(bool keyboard, bool records, std::string& error);

private:
    void forwardRecords(int fd);

    RigOutput& mOutput;
    bool mKeyboard = false;
    termios mSavedMode{};
    int mSavedStderr = -1;
    std::thread mRecords;
};

} // namespace SensorRig
