/*
 * Defines the CSV form of a recording and handles both directions: NodeOutputs samples nodes into
 * rows, OutputWriter writes rows and frames, and readOutputFile parses such a file back together
 * with its settings. outputColumns fixes the column order shared by the header, the parser and
 * NodeOutputs::read, which fills values by index, so a change there must be matched in read. A
 * file runs from '#' settings through the header to the rows, and the header decides whether frame
 * cells are expected. The writer remembers a failed write and reports it in close, so callers have
 * to check that result.
 */
#include "OutputRecord.h"

#include "LKS70SensorNode.h"
#include "QuiloCommProtocolNode.h"

#include "core/Convert.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace SensorRig {

namespace {

// A line of an output file longer than this is refused before it fills memory.
constexpr std::size_t kMaxOutputLine = 4096;

std::string flag(bool value)
{
    return value ? "1" : "0";
}

std::string text(const CoreUnit::String& s)
{
    return CoreUnit::Convert::ToStdString(s);
}

// RFC 4180: a cell with a comma, a quote or a line break goes in quotes.
std::string csvCell(const std::string& cell)
{
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    // Inner quotes are doubled, so a"b becomes "a""b"; splitCsv turns each pair back into one.
    std::string quoted = "\"";
    for (char c : cell)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Undoes csvCell for one line. `"a,""b""",c` gives the two cells `a,"b"` and `c`: the comma inside
// quotes is kept, and a doubled quote stands for one. A line has at least one cell, and empty
// cells between commas are kept, so readRow can count them.
bool splitCsv(const std::string& line, std::vector<std::string>& cells, std::string& error)
{
    cells.assign(1, std::string());
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (quoted)
        {
            if (c != '"')
                cells.back() += c;
            else if (i + 1 < line.size() && line[i + 1] == '"')
                cells.back() += line[++i];
            else
                quoted = false;
        }
        else if (c == '"' && cells.back().empty())
            quoted = true;
        else if (c == ',')
            cells.emplace_back();
        else
            cells.back() += c;
    }
    if (quoted)
    {
        error = "a quoted cell does not end";
        return false;
    }
    return true;
}

bool parseDouble(const std::string& cell, double& value)
{
    // strtod would skip leading blanks, so cells with a space or tab are refused beforehand.
    if (cell.empty() || cell.find_first_of(" \t") != std::string::npos)
        return false;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good number. "nan" and "inf" do parse here; a caller that needs a finite value
    // checks for it.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(cell.c_str(), &end);
    return end == cell.c_str() + cell.size() && errno != ERANGE;
}

// "12.345" -> 12345: seconds with at most three decimals, as they are written.
bool parseMilliseconds(const std::string& cell, std::uint64_t& ms)
{
    const std::size_t dot = cell.find('.');
    const std::string whole = cell.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : cell.substr(dot + 1);
    const auto digits = [](const std::string& s) {
        return s.find_first_not_of("0123456789") == std::string::npos;
    };
    // Both sides of the point need digits, so ".5" and "7." are refused. Twelve digits of seconds
    // times 1000 stay well inside 64 bits.
    if (whole.empty() || whole.size() > 12 || !digits(whole) || fraction.size() > 3 || !digits(fraction) ||
        (dot != std::string::npos && fraction.empty()))
        return false;
    // The fraction is padded on the right, because its first digit is tenths: "1.5" gives "500"
    // and so 1500 ms, while "1.005" gives 1005 ms.
    std::string millis = fraction;
    millis.append(3 - millis.size(), '0');
    ms = std::strtoull(whole.c_str(), nullptr, 10) * 1000 + std::strtoull(millis.c_str(), nullptr, 10);
    return true;
}

} // namespace

// Joins the names unquoted. readSetting splits the list at commas and ends it at the first space,
// so a name must contain neither to be read back whole.
std::string deviceListText(const std::vector<std::string>& devices)
{
    std::string text;
    for (const std::string& d : devices)
        text += (text.empty() ? "" : ",") + d;
    return text;
}

// The inverse of parseMilliseconds, with trailing zeros dropped: 12500 gives "12.5", 1005 gives
// "1.005" and 12000 gives "12".
std::string secondsText(std::uint64_t ms)
{
    std::string s = std::to_string(ms / 1000);
    const std::uint64_t rest = ms % 1000;
    if (rest != 0)
    {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(rest));
        std::string f = fraction;
        // This stops before the point, since `rest` is not 0 and so one of the three digits is not
        // '0'.
        while (f.back() == '0')
            f.pop_back();
        s += f;
    }
    return s;
}

// The list is built on the first call and lives until the program ends, so references and the
// `name` pointers taken from it stay valid.
const std::vector<OutputColumn>& outputColumns()
{
    // Values that are computed the same way on every run agree exactly; the
    // small tolerance only spares a reviewer a difference in the last bit.
    static const std::vector<OutputColumn> columns = {
        {"has_position", ColumnKind::Flag, 0.0},       {"position_m", ColumnKind::Number, 1e-9},
        {"health", ColumnKind::Flag, 0.0},             {"quality", ColumnKind::Number, 0.0},
        {"status", ColumnKind::Text, 0.0},             {"drilling_length_m", ColumnKind::Number, 1e-9},
        {"length_valid", ColumnKind::Flag, 0.0},       {"command", ColumnKind::Text, 0.0},
    };
    return columns;
}

namespace {

// After the value columns; only frame rows fill them.
const char* const kFrameColumns[] = {"bus", "id", "data"};
constexpr std::size_t kFrameColumnCount = sizeof kFrameColumns / sizeof kFrameColumns[0];

// Uses the low four bits only, so frameRow can pass a whole byte for its second digit: 0xA7 gives
// 'A' from the shifted value and '7' from the byte itself.
char hexDigit(unsigned v)
{
    return "0123456789ABCDEF"[v & 0xFu];
}

// candump's: three hex digits, eight for a 29-bit identifier.
std::string idText(std::uint32_t id, bool extended)
{
    // The zero padding carries information: 0x12 is "012" as a standard identifier and "00000012"
    // as an extended one, and readFrame tells the two apart by length alone.
    char text[16];
    std::snprintf(text, sizeof text, extended ? "%08X" : "%03X", static_cast<unsigned>(id));
    return text;
}

} // namespace

// Gives for example "can0 123#AABB". compareFrames uses this text as the identity of a frame and
// cuts it at the first space, so the bus part must not contain one.
std::string FrameRow::text() const
{
    return "can" + std::to_string(bus) + " " + idText(id, extended) + "#" + data;
}

// Copies the bytes as two hex digits each, so the row does not depend on `data` afterwards. A
// length of 0 gives empty data. The time is stored as passed in.
FrameRow frameRow(std::uint64_t ms, int bus, std::uint32_t id, bool extended, const unsigned char* data,
                  std::size_t length)
{
    FrameRow f{ms, bus, id, extended, {}};
    for (std::size_t i = 0; i < length; ++i)
    {
        f.data += hexDigit(data[i] >> 4);
        f.data += hexDigit(data[i]);
    }
    return f;
}

// Returns -1 for an unknown name, which readSetting uses to refuse a tolerance for a column that
// does not exist.
int outputColumnIndex(const std::string& name)
{
    const auto& columns = outputColumns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (name == columns[i].name)
            return static_cast<int>(i);
    return -1;
}

// to_chars without a precision gives the shortest text that reads back as the same double,
// whatever the locale: 0.1 is written as "0.1". The buffer is larger than any double needs in that
// form.
std::string exactNumber(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

namespace {

// The longest interval a file may give: an interval is one read of the
// application's, and a window of more than this would let any change pass.
constexpr std::uint64_t kMaxIntervalMs = 10000;

// One "# KEY=VALUE" or "# tolerance COLUMN=VALUE" line before the header; other
// comments are free text, but a first word with '=' must be a setting we know,
// so that a misspelt one is not silently ignored.
bool readSetting(const std::string& comment, OutputFile& file, std::string& why)
{
    // `comment` comes without its '#'. The first word decides: "sensor_rig outputs: ..." has no
    // '=' in "sensor_rig" and passes as free text, while "intervall_ms=100" is refused as an
    // unknown key.
    const std::size_t start = comment.find_first_not_of(' ');
    const std::string setting = start == std::string::npos ? "" : comment.substr(start);
    const std::string word = setting.substr(0, setting.find(' '));
    if (setting.rfind("tolerance ", 0) == 0)
    {
        // Skips the ten characters of "tolerance ", so "tolerance position_m=0.01" leaves
        // "position_m=0.01". The value runs to the end of the line, so trailing words make it
        // invalid. Writing the test as !(tolerance >= 0) catches NaN as well.
        const std::string assignment = setting.substr(10);
        const std::size_t equals = assignment.find('=');
        double tolerance = 0;
        if (equals == std::string::npos || !parseDouble(assignment.substr(equals + 1), tolerance) ||
            !(tolerance >= 0) || !std::isfinite(tolerance))
        {
            why = "a tolerance is COLUMN=VALUE with a finite value of 0 or more: '" + setting + "'";
            return false;
        }
        const std::string column = assignment.substr(0, equals);
        const int index = outputColumnIndex(column);
        if (index < 0 || outputColumns()[std::size_t(index)].kind != ColumnKind::Number)
        {
            why = "'" + column + "' is not a number column; only those have a tolerance";
            return false;
        }
        file.tolerances[column] = tolerance;
        return true;
    }
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos)
        return true; // a comment
    const std::string key = word.substr(0, equals);
    if (key == "played" || key == "simulated")
    {
        std::vector<std::string>& devices = key == "played" ? file.played : file.simulated;
        // A repeated line replaces the earlier list instead of adding to it.
        devices.clear();
        const std::string list = word.substr(equals + 1);
        // For "a,b" the first pass takes "a" and moves to 2; the second finds no comma, so min
        // gives the length 3 and "b" is taken. An empty list runs no pass, yet hasDevices is still
        // set.
        for (std::size_t from = 0; from < list.size();)
        {
            const std::size_t comma = std::min(list.find(',', from), list.size());
            devices.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
        file.hasDevices = true;
        return true;
    }
    if (key != "interval_ms")
    {
        why = "unknown setting '" + key + "' (interval_ms=MS, played=, simulated= or tolerance COLUMN=VALUE)";
        return false;
    }
    double ms = 0;
    // `equals` was found in `word`, which is the start of `setting`, so the index fits both. The
    // rest of the line is parsed, which refuses "interval_ms=100 ms". NaN differs from its own
    // floor and is refused as well.
    if (!parseDouble(setting.substr(equals + 1), ms) || ms != std::floor(ms) || ms < 10 ||
        ms > double(kMaxIntervalMs))
    {
        why = "the interval is not whole milliseconds from 10 to " + std::to_string(kMaxIntervalMs) + ": '" +
              setting + "'";
        return false;
    }
    file.intervalMs = static_cast<std::uint64_t>(ms);
    return true;
}

// A file written before the rig recorded frames has no frame columns; its
// frames are then not compared.
bool checkHeader(const std::vector<std::string>& cells, const std::string& line, OutputFile& file, std::string& why)
{
    // Exactly two headers pass, with the names in this order: 10 cells without the frame columns
    // or 13 with them. The choice is kept in hasFrames, from which readRow derives the cell count
    // it demands.
    std::vector<std::string> expected = {"time_s", "node"};
    for (const auto& c : outputColumns())
        expected.push_back(c.name);
    if (cells == expected)
        return true;
    expected.insert(expected.end(), std::begin(kFrameColumns), std::end(kFrameColumns));
    file.hasFrames = cells == expected;
    if (file.hasFrames)
        return true;
    // A wrong header may be a long line of some other file, so the message quotes no more than 200
    // characters of it.
    why = "the header is not the columns this rig writes: '" + line.substr(0, 200) + "'";
    return false;
}

// "canN", the id in hex (three digits, or eight for a 29-bit one) and up to
// eight bytes of data in hex; every other cell empty.
bool readFrame(const std::vector<std::string>& cells, std::uint64_t ms, FrameRow& frame, std::string& why)
{
    // readRow has already checked the cell count, so the last three cells exist and are the frame
    // columns.
    const std::string& bus = cells[cells.size() - 3];
    const std::string& id = cells[cells.size() - 2];
    const std::string& data = cells.back();
    const auto hex = [](const std::string& s) { return s.find_first_not_of("0123456789ABCDEF") == std::string::npos; };
    int adapter = 0;
    // Four to six characters allow "can0" to "can999", which keeps the number small enough for
    // atoi.
    if (bus.size() < 4 || bus.size() > 6 || bus.compare(0, 3, "can") != 0 ||
        bus.find_first_not_of("0123456789", 3) != std::string::npos)
    {
        why = "bus '" + bus + "' is not canN";
        return false;
    }
    adapter = std::atoi(bus.c_str() + 3);
    const std::uint32_t value = hex(id) && !id.empty() ? std::uint32_t(std::strtoul(id.c_str(), nullptr, 16)) : 0;
    // The length selects the limit: three digits go up to 7FF, the largest 11-bit identifier, and
    // eight digits up to 1FFFFFFF, the largest 29-bit one. Lower-case digits are refused, so equal
    // frames have equal text.
    if ((id.size() != 3 && id.size() != 8) || !hex(id) || (id.size() == 3 && value > 0x7FFu) ||
        (id.size() == 8 && value > 0x1FFFFFFFu))
    {
        why = "id '" + id + "' is not three or eight hex digits of an identifier";
        return false;
    }
    if (data.size() % 2 != 0 || data.size() > 16 || !hex(data))
    {
        why = "data '" + data + "' is not up to eight bytes in hex";
        return false;
    }
    // With 13 cells this covers 1 to 9, the node and the eight outputs; cell 0 is the time.
    for (std::size_t i = 1; i + kFrameColumnCount < cells.size(); ++i)
        if (!cells[i].empty())
        {
            why = "a frame row with a node or an output";
            return false;
        }
    frame = FrameRow{ms, adapter, value, id.size() == 8, data};
    return true;
}

// A row after the header, checked cell by cell against its column's kind: a
// node's outputs or a frame. False with the reason.
bool readRow(const std::vector<std::string>& cells, OutputFile& file, std::string& why)
{
    const auto& columns = outputColumns();
    const std::size_t frameCells = file.hasFrames ? kFrameColumnCount : 0;
    if (cells.size() != 2 + columns.size() + frameCells)
    {
        why = std::to_string(cells.size()) + " cells where the header names " +
              std::to_string(2 + columns.size() + frameCells);
        return false;
    }
    OutputRow row;
    if (!parseMilliseconds(cells[0], row.ms))
    {
        why = "time '" + cells[0] + "' is not seconds with at most three decimals";
        return false;
    }
    // Node rows and frames share one timeline but sit in two vectors, so the later of their last
    // times is the row before. Equal times are allowed; going back is not, because the comparison
    // searches the rows by time.
    const std::uint64_t last = std::max(file.rows.empty() ? 0 : file.rows.back().ms,
                                        file.frames.empty() ? 0 : file.frames.back().ms);
    if (row.ms < last)
    {
        why = "time " + cells[0] + " s is earlier than the row before";
        return false;
    }
    row.node = cells[1];
    // An empty node cell marks a frame, provided that the header has frame columns and the bus
    // cell is filled.
    if (row.node.empty())
    {
        if (!file.hasFrames || cells[cells.size() - kFrameColumnCount].empty())
        {
            why = "a row without a node";
            return false;
        }
        FrameRow frame;
        if (!readFrame(cells, row.ms, frame, why))
            return false;
        file.frames.push_back(std::move(frame));
        return true;
    }
    // Without frame columns there is nothing past the outputs, and this loop does not run.
    for (std::size_t i = 2 + columns.size(); i < cells.size(); ++i)
        if (!cells[i].empty())
        {
            why = "a node's row with a frame";
            return false;
        }
    // An empty cell passes for each kind, since a node leaves the columns it has no value for
    // blank. Numbers are checked but stored as the text of the file, and Text cells are taken as
    // they are.
    for (std::size_t i = 0; i < columns.size(); ++i)
    {
        const std::string& cell = cells[i + 2];
        double value = 0;
        if (columns[i].kind == ColumnKind::Flag && !cell.empty() && cell != "0" && cell != "1")
        {
            why = std::string(columns[i].name) + " '" + cell + "' is not 0 or 1";
            return false;
        }
        if (columns[i].kind == ColumnKind::Number && !cell.empty() && !parseDouble(cell, value))
        {
            why = std::string(columns[i].name) + " '" + cell + "' is not a number";
            return false;
        }
        row.values.push_back(cell);
    }
    file.rows.push_back(std::move(row));
    return true;
}

} // namespace

// Starts from a fresh OutputFile and stops at the first bad line, naming it as path:line: reason.
// After a failure `file` may still hold the rows read up to there, so the result must be checked
// before it is used.
bool readOutputFile(const std::string& path, OutputFile& file, std::string& error)
{
    file = OutputFile();
    std::ifstream in(path);
    if (!in)
    {
        error = path + ": cannot open the expected outputs";
        return false;
    }
    bool header = false;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number)
    {
        // getline leaves the '\r' of a CRLF ending in place; kept, it would become part of the
        // last cell and fail the header check.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are skipped but still counted, so the number in an error matches the one an
        // editor shows.
        if (line.empty())
            continue;
        std::string why;
        std::vector<std::string> cells;
        bool ok = true;
        if (line.size() > kMaxOutputLine)
        {
            why = "line longer than " + std::to_string(kMaxOutputLine) + " characters";
            ok = false;
        }
        else if (line[0] == '#')
            ok = header || readSetting(line.substr(1), file, why); // a comment among the rows is free text
        else if (!splitCsv(line, cells, why))
            ok = false;
        else if (!header)
            ok = header = checkHeader(cells, line, file, why);
        else
            ok = readRow(cells, file, why);
        if (!ok)
        {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
    }
    // The loop ends in the same way at the end of the file and on a read error; bad() singles out
    // the error, so a partly read file does not pass for a whole one.
    if (in.bad())
    {
        error = path + ": cannot read the expected outputs";
        return false;
    }
    if (!header)
    {
        error = path + ":1: no header line (time_s,node,...)";
        return false;
    }
    return true;
}

// Closes a file that close() did not, but cannot report a failed write; call close() to learn
// whether the file is complete.
OutputWriter::~OutputWriter()
{
    if (mFile)
        std::fclose(mFile);
}

// Writes the settings and the header in the form that readSetting and checkHeader accept. False
// means the file could not be opened; a failure to write the head goes into mFailed and comes out
// in close().
bool OutputWriter::open(const std::string& path, std::uint64_t intervalMs,
                        const std::map<std::string, double>& tolerances, std::string& error,
                        const std::vector<std::string>& played, const std::vector<std::string>& simulated)
{
    mFile = std::fopen(path.c_str(), "w");
    if (!mFile)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    mPath = path;
    std::string head = "# sensor_rig outputs: each node at every interval and at every change, time in s from the "
                       "log's start\n# interval_ms=" +
                       std::to_string(intervalMs) + "\n";
    // One non-empty list is enough for both lines to be written, so an empty "# simulated=" states
    // that there were none.
    if (!played.empty() || !simulated.empty())
        head += "# played=" + deviceListText(played) + "\n# simulated=" + deviceListText(simulated) + "\n";
    for (const auto& c : outputColumns())
        if (c.kind == ColumnKind::Number)
        {
            // The tolerance in force is written even when it is the default, so a file keeps its
            // own if the defaults change later.
            const auto given = tolerances.find(c.name);
            head += std::string("# tolerance ") + c.name + "=" +
                    exactNumber(given == tolerances.end() ? c.defaultTolerance : given->second) + "\n";
        }
    head += "time_s,node";
    for (const auto& c : outputColumns())
        head += std::string(",") + c.name;
    for (const char* c : kFrameColumns)
        head += std::string(",") + c;
    head += "\n";
    mFailed = std::fputs(head.c_str(), mFile) < 0;
    return true;
}

void OutputWriter::write(const OutputRow& row)
{
    if (!mFile)
        return;
    std::string line = secondsText(row.ms) + "," + csvCell(row.node);
    for (const auto& v : row.values)
        line += "," + csvCell(v);
    // A node's row ends in three commas, which leave the bus, id and data cells empty as readRow
    // requires.
    line += std::string(kFrameColumnCount, ',') + "\n";
    if (std::fputs(line.c_str(), mFile) < 0)
        mFailed = true;
}

void OutputWriter::write(const FrameRow& frame)
{
    if (!mFile)
        return;
    // One comma ends the time and nine more pass over the node and the eight outputs, so the bus
    // lands in cell 10. Hex digits and "canN" contain nothing that needs quoting.
    const std::string line = secondsText(frame.ms) + "," + std::string(outputColumns().size() + 1, ',') + "can" +
                             std::to_string(frame.bus) + "," + idText(frame.id, frame.extended) + "," + frame.data +
                             "\n";
    if (std::fputs(line.c_str(), mFile) < 0)
        mFailed = true;
}

// Returns true when no file is open, so a second call does no harm. Flush and close both run
// before the results are judged, because buffered rows may fail only at that point, and mFile is
// cleared so that the destructor does not close it again.
bool OutputWriter::close(std::string& error)
{
    if (!mFile)
        return true;
    const bool flushed = std::fflush(mFile) == 0;
    const bool closed = std::fclose(mFile) == 0;
    mFile = nullptr;
    if (mFailed || !flushed || !closed)
    {
        error = "could not write all of " + mPath;
        return false;
    }
    return true;
}

// Keeps the node pointers as given, so the nodes must outlive this object. Each path is read once
// here and used for the node's rows from then on.
NodeOutputs::NodeOutputs(std::vector<CoreUnit::LKS70SensorNode*> distance,
                         std::vector<CoreUnit::QuiloCommProtocolNode*> protocol, std::string command)
    : mCommand(std::move(command))
{
    for (auto* d : distance)
    {
        Node n;
        n.distance = d;
        n.path = text(d->getFullPath());
        mNodes.push_back(n);
    }
    for (auto* p : protocol)
    {
        Node n;
        n.protocol = p;
        n.path = text(p->getFullPath());
        mNodes.push_back(n);
    }
    // Rows of one moment in path order, whatever order the tree lists them in.
    std::stable_sort(mNodes.begin(), mNodes.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
}

// Cells the node does not fill stay empty: a distance node sets columns 0 to 4, a protocol node 2
// and 5 to 7. The indices follow the order of outputColumns.
std::vector<std::string> NodeOutputs::read(const Node& n)
{
    std::vector<std::string> values(outputColumns().size());
    if (auto* d = n.distance)
    {
        // The application's read: it refreshes the node's evaluation (at most every 10 ms).
        const bool has = d->hasPosition(ValueKey(0));
        values[0] = flag(has);
        // Without a position the cell is left empty, so that it cannot be mistaken for a measured
        // 0.
        values[1] = has ? exactNumber(d->getPosition(ValueKey(0)).GetY()) : "";
        // An RVQ4000 unit has one overall state; for other units the master and the slave both
        // have to be OK.
        const bool health = d->isRVQ4000Unit() ? d->getIsSensorOk()
                                                 : d->isMasterComponentStatusOk() && d->isSlaveComponentStatusOk();
        values[2] = flag(health);
        const LKS70SensorValues* readings = d->getSensorValues();
        // The weaker of the two readings counts: 80 and 55 give 55.
        values[3] = exactNumber(std::min(readings->masterQuality.value.number, readings->slaveQuality.value.number));
        values[4] = text(Sensors::LKS70Sensor::getLKS70Status(d->GetLastStatus()));
    }
    else if (auto* p = n.protocol)
    {
        values[2] = flag(p->getIsSensorOk());
        values[5] = exactNumber(p->GetKorvexLength());
        values[6] = flag(p->GetIsKorvexLengthValid());
        values[7] = mCommand;
    }
    return values;
}

// The ordinary read covers both kinds of node. It can refresh the distance nodes, so LiveRecorder
// calls it under the tree's write lock.
std::vector<OutputRow> NodeOutputs::observe(std::uint64_t ms, bool interval)
{
    return observe(ms, interval, false);
}

std::vector<OutputRow> NodeOutputs::observeCommand(std::uint64_t ms)
{
    // Reading a distance node between the application's reads would refresh it
    // at a moment the application does not.
    return observe(ms, false, true);
}

// A node gets a row at an interval, on its first read or when a cell's text has changed. With
// intervals at 0 and 100 and one change at 30, the rows are at 0, 30 and 100.
std::vector<OutputRow> NodeOutputs::observe(std::uint64_t ms, bool interval, bool protocolOnly)
{
    std::vector<OutputRow> rows;
    for (Node& n : mNodes)
    {
        // A skipped node keeps its `last` values, so a change in it still shows at the next full
        // read.
        if (protocolOnly && !n.protocol)
            continue;
        std::vector<std::string> values = read(n);
        if (!interval && n.written && values == n.last)
            continue;
        // The row takes a copy before the values are moved into `last`; in the other order it
        // would get an empty vector.
        rows.push_back({ms, n.path, values});
        n.last = std::move(values);
        n.written = true;
    }
    return rows;
}

} // namespace SensorRig
