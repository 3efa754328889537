#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace SensorRig {

// The bottom of a terminal while the rig runs: the status line on a row of its
// own and, when the rig reads the keyboard itself, the line being typed under
// it. Records and other lines go above both, so that neither is ever written
// into. Each call returns the bytes to write; nothing here touches a terminal.
//
// The status and the input row are cut to the width, so that neither wraps and
// the cursor can always go back up one row to redraw them.
class TerminalScreen
{
public:
    static constexpr std::size_t kMaxInput = 4096; // as a line of piped input
    static constexpr const char* kPrompt = "> ";

    // `withInput`: the keyboard is read here (no echo from the terminal).
    explicit TerminalScreen(bool withInput, std::size_t width = 80);

    // Columns of the terminal; 0 keeps the last known width.
    void setWidth(std::size_t width);

    // Lines above the status (one or more, '\n' between them).
    std::string line(const std::string& text);
    std::string status(const std::string& text);

    // Bytes from the keyboard. Finished lines are appended to `lines`; Ctrl-D on
    // an empty line sets `endOfInput`. Editing: backspace, Ctrl-U (the line),
    // Ctrl-W (a word); escape sequences (arrows) are ignored.
    std::string type(const char* data, std::size_t size, std::vector<std::string>& lines, bool& endOfInput);

    // Leaves the status on the screen and the cursor on a fresh row under it;
    // later lines are plain until the next status.
    std::string finish();

    const std::string& input() const { return mInput; }

private:
    // From the cursor's row (the input row, or the status row without input) to the top of the region.
    std::string toRegionStart() const;
    std::string region() const;
    std::string inputRow() const;
    std::string fit(const std::string& text) const;
    void eraseWord();

    const bool mWithInput;
    std::size_t mWidth;
    bool mDrawn = false;
    std::string mStatus;
    std::string mInput;
    enum class Escape
    {
        None,
        Started,  // after ESC
        Sequence, // ESC [ ... or ESC O ...: until the final byte
    } mEscape = Escape::None;
};

} // namespace SensorRig
