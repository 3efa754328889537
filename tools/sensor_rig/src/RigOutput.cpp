/*
 * Writes lines and status to one stream, plain or, on a terminal, as the bytes a TerminalScreen
 * makes of them. One mutex keeps calls from different threads from mixing their output; the
 * private helpers count on the caller holding it.
 */
#include "RigOutput.h"

#include <sys/ioctl.h>

namespace SensorRig {

RigOutput::RigOutput(std::FILE* out, bool terminal, bool readsKeyboard)
    : mOut(out), mReadsKeyboard(readsKeyboard),
      mScreen(terminal ? std::make_unique<TerminalScreen>(readsKeyboard) : nullptr)
{
}

// Flushed at once, so that output appears without waiting for a full buffer.
void RigOutput::write(const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), mOut);
    std::fflush(mOut);
}

// The terminal may have been resized since the last call.
void RigOutput::followWidth()
{
    winsize size{};
    if (::ioctl(::fileno(mOut), TIOCGWINSZ, &size) == 0)
        mScreen->setWidth(size.ws_col);
}

void RigOutput::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mScreen)
        return write(text + "\n");
    followWidth();
    write(mScreen->line(text));
}

void RigOutput::status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mScreen)
        return write(text + "\n");
    followWidth();
    write(mScreen->status(text));
}

// False once the screen reports the end of typing; without a screen the data is ignored and the
// result is true.
bool RigOutput::typed(const char* data, std::size_t size, std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> lock(mMutex);
    bool ended = false;
    if (mScreen)
        write(mScreen->type(data, size, lines, ended));
    return !ended;
}

void RigOutput::finish()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mScreen)
        write(mScreen->finish());
}

} // namespace SensorRig
