#include "TerminalScreen.h"

namespace SensorRig {

namespace {

// Erase the row from the cursor on; erase from the cursor to the end of the screen.
constexpr const char* kEraseRow = "\033[K";
constexpr const char* kEraseBelow = "\033[J";
constexpr const char* kRowUp = "\033[A";

constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlU = 0x15;
constexpr char kCtrlW = 0x17;
constexpr char kEscape = 0x1b;

} // namespace

TerminalScreen::TerminalScreen(bool withInput, std::size_t width) : mWithInput(withInput), mWidth(width ? width : 80)
{
}

void TerminalScreen::setWidth(std::size_t width)
{
    if (width > 0)
        mWidth = width;
}

std::string TerminalScreen::fit(const std::string& text) const
{
    // One column is kept free: a row filled to the last column leaves the cursor
    // waiting to wrap, and the way back up would be one row short.
    const std::size_t columns = mWidth > 1 ? mWidth - 1 : 1;
    return text.size() <= columns ? text : text.substr(0, columns);
}

std::string TerminalScreen::inputRow() const
{
    const std::size_t prompt = std::string(kPrompt).size();
    const std::size_t columns = mWidth > prompt + 1 ? mWidth - prompt - 1 : 1;
    // The end of a long line is what is being typed: show that.
    const std::string shown = mInput.size() <= columns ? mInput : mInput.substr(mInput.size() - columns);
    return std::string("\r") + kEraseRow + kPrompt + shown;
}

std::string TerminalScreen::toRegionStart() const
{
    if (!mDrawn)
        return "";
    return std::string("\r") + (mWithInput ? kRowUp : "") + kEraseBelow;
}

std::string TerminalScreen::region() const
{
    std::string out = "\r" + fit(mStatus) + kEraseRow;
    if (mWithInput)
        out += "\n" + inputRow();
    return out;
}

std::string TerminalScreen::line(const std::string& text)
{
    if (!mDrawn)
        return text + "\n";
    return toRegionStart() + text + "\n" + region();
}

std::string TerminalScreen::status(const std::string& text)
{
    const std::string out = toRegionStart();
    mStatus = text;
    mDrawn = true;
    return out + region();
}

std::string TerminalScreen::type(const char* data, std::size_t size, std::vector<std::string>& lines,
                                 bool& endOfInput)
{
    std::string out;
    bool edited = false;
    for (std::size_t i = 0; i < size; ++i)
    {
        const char c = data[i];
        if (mEscape == Escape::Started)
        {
            mEscape = c == '[' || c == 'O' ? Escape::Sequence : Escape::None;
            continue;
        }
        if (mEscape == Escape::Sequence)
        {
            // Parameters and intermediates lie below '@'; the final byte ends the sequence.
            if (c >= '@' && c <= '~')
                mEscape = Escape::None;
            continue;
        }
        if (c == '\r' || c == '\n')
        {
            // The finished line stays in view above the status, as the terminal would have echoed it.
            const std::string typed = mInput;
            mInput.clear();
            out += mDrawn ? toRegionStart() + kPrompt + typed + "\n" + region() : "";
            edited = false;
            lines.push_back(typed);
            continue;
        }
        if (c == kEscape)
            mEscape = Escape::Started;
        else if (c == kBackspace || c == kDelete)
        {
            if (!mInput.empty())
                mInput.pop_back();
            edited = true;
        }
        else if (c == kCtrlU)
        {
            mInput.clear();
            edited = true;
        }
        else if (c == kCtrlW)
        {
            eraseWord();
            edited = true;
        }
        else if (c == kCtrlD && mInput.empty())
            endOfInput = true;
        else if (c >= ' ' && c <= '~')
        {
            if (mInput.size() < kMaxInput)
            {
                mInput += c;
                edited = true;
            }
            else
                out += '\a';
        }
    }
    if (edited && mWithInput)
    {
        if (!mDrawn)
        {
            // Typing before the first status: the input row starts where the cursor is.
            mDrawn = true;
            out += region();
        }
        else
            out += inputRow();
    }
    return out;
}

void TerminalScreen::eraseWord()
{
    while (!mInput.empty() && mInput.back() == ' ')
        mInput.pop_back();
    while (!mInput.empty() && mInput.back() != ' ')
        mInput.pop_back();
}

std::string TerminalScreen::finish()
{
    if (!mDrawn)
        return "";
    mDrawn = false;
    // Without input the cursor sits at the end of the status row; with it, the
    // input row is emptied and becomes the fresh row.
    return mWithInput ? std::string("\r") + kEraseRow : std::string("\n");
}

} // namespace SensorRig
