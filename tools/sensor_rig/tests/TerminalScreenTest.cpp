// The terminal's bottom rows as a person sees them: the screen's bytes played on
// a small terminal that knows what TerminalScreen uses (CR, LF, erase row,
// erase below, one row up), without a terminal.
#include "sensor_rig/TerminalScreen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using SensorRig::TerminalScreen;

namespace {

// Rows as they stand, trailing blanks cut; a row that fills its last column wraps.
class TinyTerminal
{
public:
    // One empty row exists from the start and newRow() appends before the cursor can pass the last
    // row, so mRows[mRow] is a valid index for every byte played.
    explicit TinyTerminal(std::size_t width) : mWidth(width), mRows(1) {}

    // The cursor and rows outlive the call, so a test can play the screen's output piece by piece.
    // An escape sequence is not carried over: it must lie whole within one call.
    void play(const std::string& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            const char c = bytes[i];
            if (c == '\033')
            {
                ASSERT_LT(i + 2, bytes.size() + 1) << "a cut escape sequence";
                const std::string sequence = bytes.substr(i, 3);
                // With the loop's own ++i this skips the three bytes of the sequence.
                i += 2;
                if (sequence == "\033[K")
                    mRows[mRow].resize(std::min(mRows[mRow].size(), mColumn));
                else if (sequence == "\033[J")
                {
                    // Erasing only ever shortens a row. With the cursor beyond the row's end the
                    // min() keeps the size, so no blanks are added.
                    mRows[mRow].resize(std::min(mRows[mRow].size(), mColumn));
                    mRows.resize(mRow + 1);
                }
                else if (sequence == "\033[A")
                    mRow = mRow > 0 ? mRow - 1 : 0;
                else
                    ADD_FAILURE() << "unknown sequence";
            }
            else if (c == '\r')
                mColumn = 0;
            else if (c == '\n')
                newRow();
            else if (c != '\a')
            {
                // The wrap waits for the next character: at width 20 the twentieth leaves mColumn
                // at 20 on the same row, and the twenty-first opens a new one. Text that is too
                // wide thus shows up in a test as an extra row.
                if (mColumn == mWidth)
                    newRow();
                std::string& row = mRows[mRow];
                // Characters right of the cursor stay as they are, so a shorter text written over
                // a longer one leaves its tail visible unless the screen erases it.
                if (row.size() <= mColumn)
                    row.resize(mColumn + 1, ' ');
                row[mColumn++] = c;
            }
        }
    }
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out = mRows;
        // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
        // is erased. The row itself stays in the result as "".
        for (std::string& row : out)
            row.erase(row.find_last_not_of(' ') + 1);
        return out;
    }
    std::size_t cursorRow() const { return mRow; }
    std::size_t cursorColumn() const { return mColumn; }

private:
    // A line feed also returns to the first column. After a move up it enters the row already
    // there, contents kept; a row is added only below the last one.
    void newRow()
    {
        mColumn = 0;
        if (++mRow == mRows.size())
            mRows.emplace_back();
    }

    std::size_t mWidth;
    std::vector<std::string> mRows;
    std::size_t mRow = 0;
    std::size_t mColumn = 0;
};

struct Fixture
{
    explicit Fixture(bool withInput = true, std::size_t width = 60) : screen(withInput, width), terminal(width) {}

    void status(const std::string& text) { terminal.play(screen.status(text)); }
    void line(const std::string& text) { terminal.play(screen.line(text)); }
    // Entered lines collect in `lines` over all calls, and endOfInput stays true once any call has
    // reported the end.
    void type(const std::string& keys)
    {
        bool ended = false;
        terminal.play(screen.type(keys.data(), keys.size(), lines, ended));
        endOfInput = endOfInput || ended;
    }

    TerminalScreen screen;
    TinyTerminal terminal;
    std::vector<std::string> lines;
    bool endOfInput = false;
};

using Rows = std::vector<std::string>;

} // namespace

TEST(TerminalScreen, ARefreshedStatusLeavesThePartlyTypedLineIntactUnderIt)
{
    Fixture f;
    f.line("sensor_rig: running");
    f.status("1.0 s | can2 42/s");
    f.type("set len");
    f.status("2.0 s | can2 43/s");
    EXPECT_EQ(f.terminal.rows(), (Rows{"sensor_rig: running", "2.0 s | can2 43/s", "> set len"}));
    EXPECT_EQ(f.terminal.cursorColumn(), std::string("> set len").size()) << "typing goes on at the end";
    f.type("gth 3.5\r");
    EXPECT_EQ(f.lines, (Rows{"set length 3.5"}));
    // Enter leaves the typed line as a lasting row above the status and opens an empty prompt. The
    // prompt is "> ", shown here as ">" because rows() cuts trailing blanks.
    EXPECT_EQ(f.terminal.rows(), (Rows{"sensor_rig: running", "> set length 3.5", "2.0 s | can2 43/s", ">"}));
}

TEST(TerminalScreen, RecordsAndMultiLineTextGoAboveTheStatusAndTheInput)
{
    Fixture f;
    f.status("1.0 s | can2 42/s");
    f.type("fail mas");
    f.line("2027-01-03 04:46:02.339 [2] a record");
    f.line("commands:\n  start\n  quit");
    EXPECT_EQ(f.terminal.rows(), (Rows{"2027-01-03 04:46:02.339 [2] a record", "commands:", "  start", "  quit",
                                       "1.0 s | can2 42/s", "> fail mas"}));
    // Six rows stand before this call: four of records and text, the status and the input.
    f.line("");
    EXPECT_EQ(f.terminal.rows().size(), 7u) << "an empty line is a row of its own";
}

TEST(TerminalScreen, EditingKeys)
{
    const struct
    {
        // The literal is split after \x7f because a hex escape takes every hex digit that follows,
        // and would swallow the "e" of "en".
        const char* keys;
        const char* shown;
    } cases[] = {
        {"set lx\x7f" "en", "set len"},
        {"set lx\b", "set l"},
        {"\x7f\x7f", ""},
        {"set length\x15" "quit", "quit"},
        {"set length  \x17", "set "},
        {"\x17", ""},
        {"st\033[Datus", "status"},  // an arrow key is no text
        {"st\033OAatus", "status"},  // nor in its other form
        {"st\033[1;5Catus", "status"}, // nor with parameters
        {"ta\tb", "tab"},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.status("s");
        f.type(c.keys);
        EXPECT_EQ(f.screen.input(), c.shown) << c.keys;
        // The row is compared without trailing blanks but the cursor with them: for "set " the row
        // reads "> set" while the cursor stands at column 6.
        const std::string row = std::string("> ") + c.shown;
        EXPECT_EQ(f.terminal.rows().back(), row.substr(0, row.find_last_not_of(' ') + 1)) << c.keys;
        EXPECT_EQ(f.terminal.cursorColumn(), row.size()) << c.keys;
        EXPECT_TRUE(f.lines.empty());
    }
}

// The parser's state has to survive between calls. Without it "[" and "B" would count as typed,
// giving "a[Bb".
TEST(TerminalScreen, AnEscapeSequenceSplitOverTwoReadsIsStillNoText)
{
    Fixture f;
    f.status("s");
    f.type("a\033");
    f.type("[");
    f.type("Bb\n");
    EXPECT_EQ(f.lines, (Rows{"ab"}));
}

TEST(TerminalScreen, CtrlDEndsTheInputOnlyOnAnEmptyLine)
{
    Fixture f;
    f.status("s");
    f.type("quit\x04");
    EXPECT_FALSE(f.endOfInput);
    EXPECT_EQ(f.screen.input(), "quit");
    // Both keys come in one read: 0x15 empties the line first, so 0x04 then meets an empty one.
    f.type("\x15\x04");
    EXPECT_TRUE(f.endOfInput);
}

// Both rows use 19 of the 20 columns. The status loses its end from "j" on, and the input shows ">
// " with the last 17 of its 23 characters.
TEST(TerminalScreen, NeitherTheStatusNorTheInputWrapsAtTheWidth)
{
    Fixture f(true, 20);
    f.status("0123456789abcdefghijKLMN");
    f.type("send can2 1F20005B#0102");
    // The status keeps its start, the input its end (where the typing is).
    EXPECT_EQ(f.terminal.rows(), (Rows{"0123456789abcdefghi", "> an2 1F20005B#0102"}));
    f.status("1");
    // Records may wrap: these 39 characters take two rows, so only the bottom two rows are
    // compared.
    f.line("a record longer than the twenty columns");
    const Rows rows = f.terminal.rows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(Rows(rows.end() - 2, rows.end()), (Rows{"1", "> an2 1F20005B#0102"}));
    EXPECT_EQ(f.lines, Rows{});
}

TEST(TerminalScreen, ALineTooLongIsCutAtTheLimitWithABell)
{
    Fixture f;
    f.status("s");
    const std::string full(TerminalScreen::kMaxInput, 'x');
    f.type(full);
    bool ended = false;
    // Called directly, not through Fixture::type(), because TinyTerminal ignores the bell. The
    // exact match also shows that a refused key redraws nothing.
    const std::string more = f.screen.type("y", 1, f.lines, ended);
    EXPECT_EQ(more, "\a");
    f.type("\n");
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], full);
}

TEST(TerminalScreen, WithoutTheKeyboardTheStatusIsTheBottomRowAndRecordsGoAboveIt)
{
    Fixture f(false);
    f.line("before any status");
    f.status("1.0 s");
    f.line("a record");
    f.status("2.0 s");
    EXPECT_EQ(f.terminal.rows(), (Rows{"before any status", "a record", "2.0 s"}));
    // After finish() a line ends with a plain line feed, so the cursor rests on a new empty row,
    // the "" at the end of the expected rows.
    f.terminal.play(f.screen.finish());
    f.line("sensor_rig: stopped");
    EXPECT_EQ(f.terminal.rows(), (Rows{"before any status", "a record", "2.0 s", "sensor_rig: stopped", ""}));
}

TEST(TerminalScreen, FinishKeepsTheStatusAndLaterLinesFollowPlainly)
{
    Fixture f;
    f.status("9.0 s");
    f.type("qu");
    // The unfinished "> qu" is dropped: the next line takes its row.
    f.terminal.play(f.screen.finish());
    f.line("bus: summary");
    f.line("sensor_rig: stopped");
    EXPECT_EQ(f.terminal.rows(), (Rows{"9.0 s", "bus: summary", "sensor_rig: stopped", ""}));
}

TEST(TerminalScreen, TypingBeforeTheFirstStatusOpensTheInputRowWhereTheCursorIs)
{
    Fixture f;
    f.line("sensor_rig: running");
    f.type("he");
    // The first status goes in above an input row that is already open, and "he" must survive that
    // for "lp" to complete it.
    f.status("1.0 s");
    f.type("lp\r");
    EXPECT_EQ(f.lines, (Rows{"help"}));
    EXPECT_EQ(f.terminal.rows(), (Rows{"sensor_rig: running", "> help", "1.0 s", ">"}));
}
