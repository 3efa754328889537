/*
 * Compares two recordings of node outputs and bus frames, and turns the differences into text
 * lines or a one-case JUnit report. compareOutputs splits rows by node and checks each column both
 * ways, so a value on one side must show on the other within a time window; compareFrames pairs
 * off identical frames instead. Both finish in merged, and groupDifferences relies on that time
 * order when it folds repeats into ranges for describeRanges. The rows of a recording must already
 * be in time order, because the lookups are binary searches and the pairing walks forward.
 */
#include "OutputCompare.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

namespace SensorRig {

namespace {

using Series = std::vector<const OutputRow*>;

// Keeps the input order within each node and stores pointers, so `rows` must stay unchanged while
// the result is in use. An entry appears with its node's first row, so no series is empty;
// valueAt, front() and back() depend on that.
std::map<std::string, Series> byNode(const std::vector<OutputRow>& rows)
{
    std::map<std::string, Series> nodes;
    for (const OutputRow& r : rows)
        nodes[r.node].push_back(&r);
    return nodes;
}

bool toNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be a finite number: "1.5 m" stops short of the end, "" holds nothing to
    // read and "nan" is not finite, so each gives false.
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// One output column with the tolerance in force for this comparison; `index` is its place in
// OutputRow::values.
struct Column
{
    std::size_t index;
    const char* name;
    ColumnKind kind;
    double tolerance;
};

bool agree(const Column& c, const std::string& a, const std::string& b)
{
    // Equal text agrees whatever the kind, which also lets two empty cells match although toNumber
    // refuses them.
    if (a == b)
        return true;
    double x = 0, y = 0;
    // With tolerance 0.01, "1.50" and "1.505" agree, but "" and "0" do not, since both sides have
    // to be numbers.
    return c.kind == ColumnKind::Number && toNumber(a, x) && toNumber(b, y) && std::fabs(x - y) <= c.tolerance;
}

// The first row after `ms`.
Series::const_iterator after(const Series& series, std::uint64_t ms)
{
    // Rows stamped exactly `ms` are passed over: with rows at 0, 10, 10 and 20, ms 10 gives the
    // row at 20, so the one before it is the latest written for that moment.
    return std::upper_bound(series.begin(), series.end(), ms,
                            [](std::uint64_t t, const OutputRow* r) { return t < r->ms; });
}

// The value at `ms`: the last row at or before it, the first row before any.
const std::string& valueAt(const Series& series, const Column& c, std::uint64_t ms)
{
    const auto it = after(series, ms);
    return (it == series.begin() ? *it : *(it - 1))->values[c.index];
}

// Whether the series takes a value that agrees with `value` at some moment in [lo, hi].
bool takes(const Series& series, const Column& c, std::uint64_t lo, std::uint64_t hi, const std::string& value)
{
    auto it = after(series, lo);
    if (it != series.begin())
        --it; // the value that holds at lo
    // The row in force at lo is tested too, however old: for rows at 0 and 500 and a range of 180
    // to 220, the row at 0 is the one compared.
    for (; it != series.end() && (*it)->ms <= hi; ++it)
        if (agree(c, (*it)->values[c.index], value))
            return true;
    return false;
}

// Consecutive rows of one value; `end` is the time the next value shows.
struct Run
{
    std::size_t first; // row indices [first, last)
    std::size_t last;
    std::uint64_t start;
    std::uint64_t end;
};

std::vector<Run> runsOf(const Series& series, const Column& c)
{
    std::vector<Run> runs;
    for (std::size_t i = 0; i < series.size(); ++i)
    {
        // Compared with the run's first row, not the previous one, so slow drift cannot stretch a
        // run: with tolerance 0.1, the values 0, 0.08 and 0.16 start a new run at 0.16, although
        // it is within tolerance of its neighbour.
        if (runs.empty() || !agree(c, series[runs.back().first]->values[c.index], series[i]->values[c.index]))
        {
            if (!runs.empty())
                runs.back().end = series[i]->ms;
            runs.push_back({i, i, series[i]->ms, series[i]->ms});
        }
        runs.back().last = i + 1;
    }
    // No later value closes the last run, so it ends at the time of the last row.
    if (!runs.empty())
        runs.back().end = series.back()->ms;
    return runs;
}

// The rows of `series` that show passing states the other side may not have
// seen: values held, together, for at most the window between two different
// values, while the other side changes straight from the one to the other
// within the window. A state that lasts less than a read on one side is timing,
// not behaviour.
std::vector<bool> passingStates(const Series& series, const Series& other, const Column& c, std::uint64_t windowMs)
{
    // With a window of 20, take A until 100, B from 100 and C from 110, while the other side goes
    // from A to C at 105. B lasts 10, and 105 lies between 80 and 130, so B's rows are marked.
    std::vector<bool> passing(series.size(), false);
    const std::vector<Run> runs = runsOf(series, c);
    const std::vector<Run> otherRuns = runsOf(other, c);
    const auto value = [&c](const Series& s, const Run& r) -> const std::string& { return s[r.first]->values[c.index]; };
    // Looks at neighbouring runs only: if the other side went from `from` to `to` through a third
    // value, that is no direct change and excuses nothing.
    const auto otherChanges = [&](const std::string& from, const std::string& to, std::uint64_t lo, std::uint64_t hi) {
        for (std::size_t j = 1; j < otherRuns.size(); ++j)
            if (otherRuns[j].start >= lo && otherRuns[j].start <= hi && agree(c, value(other, otherRuns[j - 1]), from) &&
                agree(c, value(other, otherRuns[j]), to))
                return true;
        return false;
    };
    // Runs first..last (inclusive) between the run before them and the one after.
    for (std::size_t first = 1; first + 1 < runs.size(); ++first)
        for (std::size_t last = first; last + 1 < runs.size() && runs[last].end - runs[first].start <= windowMs; ++last)
        {
            // The first and last runs lack a neighbour on one side and so are never marked. `last`
            // widens the stretch until it outlasts the window; run ends do not go back in time, so
            // nothing wider could fit either.
            const std::string& before = value(series, runs[first - 1]);
            const std::string& after = value(series, runs[last + 1]);
            // Times are unsigned, so the lower bound stops at 0 instead of wrapping to a huge
            // value that no change could reach.
            const std::uint64_t lo = runs[first].start > windowMs ? runs[first].start - windowMs : 0;
            // A brief trip from A to B and back to A is not excused, as the other side then has no
            // change that would account for it.
            if (!agree(c, before, after) && otherChanges(before, after, lo, runs[last].end + windowMs))
                std::fill(passing.begin() + std::ptrdiff_t(runs[first].first),
                          passing.begin() + std::ptrdiff_t(runs[last].last), true);
        }
    return passing;
}

} // namespace

std::vector<OutputDifference> compareOutputs(const std::vector<OutputRow>& expected, const std::vector<OutputRow>& got,
                                             const std::map<std::string, double>& tolerances, std::uint64_t windowMs)
{
    std::vector<Column> columns;
    for (std::size_t i = 0; i < outputColumns().size(); ++i)
    {
        const OutputColumn& c = outputColumns()[i];
        const auto given = tolerances.find(c.name);
        columns.push_back({i, c.name, c.kind, given == tolerances.end() ? c.defaultTolerance : given->second});
    }
    const auto expectedNodes = byNode(expected);
    const auto gotNodes = byNode(got);

    std::vector<OutputDifference> found;
    std::set<std::tuple<std::uint64_t, std::string, std::string>> seen;
    // Both directions of the check can meet the same mismatch: expected 1 and got 0 at 100 ms
    // turns up from either side. Time, node and column identify it, and the first one found is
    // kept.
    const auto add = [&](OutputDifference d) {
        if (seen.insert({d.ms, d.node, d.column}).second)
            found.push_back(std::move(d));
    };
    // A node missing on one side gives a single difference at its first row's time; the column
    // checks below skip it, which avoids one for each row and column.
    for (const auto& [node, rows] : expectedNodes)
        if (!gotNodes.count(node))
            add({rows.front()->ms, node, "node", "present", "missing"});
    for (const auto& [node, rows] : gotNodes)
        if (!expectedNodes.count(node))
            add({rows.front()->ms, node, "node", "missing", "present"});

    for (const auto& [node, want] : expectedNodes)
    {
        const auto other = gotNodes.find(node);
        if (other == gotNodes.end())
            continue;
        const Series& have = other->second;
        // Values of one side that the other does not take near their time, each
        // way; `expectedSide` says which side the row is from.
        const auto check = [&](const Column& c, const Series& side, const Series& other, bool expectedSide) {
            const std::vector<bool> passing = passingStates(side, other, c, windowMs);
            for (std::size_t i = 0; i < side.size(); ++i)
            {
                const OutputRow* r = side[i];
                if (passing[i] ||
                    takes(other, c, r->ms > windowMs ? r->ms - windowMs : 0, r->ms + windowMs, r->values[c.index]))
                    continue;
                // Nothing in the window agreed, so the value the other side holds at this very
                // moment is shown as its sample.
                const std::string& otherValue = valueAt(other, c, r->ms);
                add({r->ms, node, c.name, expectedSide ? r->values[c.index] : otherValue,
                     expectedSide ? otherValue : r->values[c.index]});
            }
        };
        for (const Column& c : columns)
        {
            // One direction is not enough. If the expected side stays 0 and the other goes 0, 1,
            // 0, each expected 0 can be found; only the second check notices the extra 1.
            check(c, want, have, true);
            check(c, have, want, false);
        }
        const std::uint64_t wantEnd = want.back()->ms;
        const std::uint64_t haveEnd = have.back()->ms;
        // takes lets a last value hold on without end, so a side that stops early on steady values
        // would pass the column checks. Ends exactly one window apart are still accepted.
        if ((wantEnd > haveEnd ? wantEnd - haveEnd : haveEnd - wantEnd) > windowMs)
            add({std::min(wantEnd, haveEnd), node, "time_s", "rows until " + secondsText(wantEnd) + " s",
                 "rows until " + secondsText(haveEnd) + " s"});
    }
    return merged(std::move(found), {});
}

std::vector<OutputDifference> compareFrames(const std::vector<FrameRow>& expected, const std::vector<FrameRow>& got,
                                            std::uint64_t windowMs, const FrameNamer& name)
{
    // The times of each bus, id and data, each side's in order.
    std::map<std::string, std::pair<std::vector<const FrameRow*>, std::vector<const FrameRow*>>> byFrame;
    // text() joins bus, id and data, so the frames under one key differ in nothing but their
    // times.
    for (const FrameRow& f : expected)
        byFrame[f.text()].first.push_back(&f);
    for (const FrameRow& f : got)
        byFrame[f.text()].second.push_back(&f);
    std::vector<OutputDifference> found;
    const auto left = [&](const FrameRow& f, bool expectedSide) {
        const std::string text = f.text();
        // From "can0 123#AABB" this keeps "123#AABB"; the bus goes into the difference's node
        // field instead.
        const std::string frame = text.substr(text.find(' ') + 1);
        found.push_back({f.ms, "can" + std::to_string(f.bus), name ? name(f) : frame,
                         expectedSide ? frame : "(none)", expectedSide ? "(none)" : frame});
    };
    for (const auto& [text, sides] : byFrame)
    {
        const auto& [want, have] = sides;
        // In time order, the earliest with the earliest within the window: no
        // other pairing matches more of them.
        std::size_t i = 0, j = 0;
        while (i < want.size() && j < have.size())
        {
            const std::uint64_t a = want[i]->ms, b = have[j]->ms;
            // With a window of 20, expected times 100 and 200 and got times 110 and 300, the first
            // two pair up. Then 200 is too far from 300 and earlier, so it is reported as expected
            // only, and 300 is left to the last loop.
            if ((a > b ? a - b : b - a) <= windowMs)
                ++i, ++j;
            else if (a < b)
                left(*want[i++], true);
            else
                left(*have[j++], false);
        }
        for (; i < want.size(); ++i)
            left(*want[i], true);
        for (; j < have.size(); ++j)
            left(*have[j], false);
    }
    return merged(std::move(found), {});
}

std::vector<OutputDifference> merged(std::vector<OutputDifference> a, const std::vector<OutputDifference>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    // The sort is stable: at equal time, node and column, entries of `a` stay ahead of those of
    // `b`.
    std::stable_sort(a.begin(), a.end(), [](const OutputDifference& x, const OutputDifference& y) {
        return std::tie(x.ms, x.node, x.column) < std::tie(y.ms, y.node, y.column);
    });
    return a;
}

namespace {

// "/Sensors/Boom has_position: expected 1, got 0"
std::string whatDiffers(const OutputDifference& d)
{
    const auto shown = [](const std::string& v) { return v.empty() ? std::string("(empty)") : v; };
    return d.node + " " + d.column + ": expected " + shown(d.expected) + ", got " + shown(d.got);
}

} // namespace

std::vector<DifferenceRange> groupDifferences(const std::vector<OutputDifference>& differences, std::uint64_t gapMs)
{
    std::vector<DifferenceRange> ranges;
    // The open range of each node, column and pair of values.
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::size_t> open;
    for (const OutputDifference& d : differences)
    {
        const auto key = std::make_tuple(d.node, d.column, d.expected, d.got);
        const auto it = open.find(key);
        // The gap counts from the range's latest row, not its start: with gapMs 100, equal
        // differences at 0, 100 and 200 form one range of 3 rows, and one at 400 opens another.
        // The input must be sorted by time, as the subtraction is unsigned.
        if (it != open.end() && d.ms - ranges[it->second].toMs <= gapMs)
        {
            ranges[it->second].toMs = d.ms;
            ++ranges[it->second].rows;
            continue;
        }
        // An index survives the growth of `ranges`, where a pointer would not. The new range
        // replaces an older one under the same key, which can no longer be extended.
        open[key] = ranges.size();
        ranges.push_back({d.ms, d.ms, 1, d});
    }
    return ranges;
}

std::vector<std::string> describeRanges(const std::vector<DifferenceRange>& ranges, std::size_t limit)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < ranges.size() && i < limit; ++i)
    {
        const DifferenceRange& r = ranges[i];
        lines.push_back(r.rows == 1 ? secondsText(r.fromMs) + " s " + whatDiffers(r.first)
                                    : secondsText(r.fromMs) + "\u2013" + secondsText(r.toMs) + " s " +
                                          whatDiffers(r.first) + " (" + std::to_string(r.rows) + " rows)");
    }
    // The limit counts ranges, not lines: this closing line comes on top, and a limit of 0 leaves
    // it alone.
    if (ranges.size() > limit)
        lines.push_back("... and " + std::to_string(ranges.size() - limit) + " more ranges");
    return lines;
}

std::vector<std::string> describeDifferences(const std::vector<OutputDifference>& differences, std::size_t limit)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < differences.size() && i < limit; ++i)
        lines.push_back(secondsText(differences[i].ms) + " s " + whatDiffers(differences[i]));
    if (differences.size() > limit)
        lines.push_back("... and " + std::to_string(differences.size() - limit) + " more");
    return lines;
}

namespace {

std::string xml(const std::string& text)
{
    // Apostrophes need no escape because the report puts its attributes in double quotes. The cast
    // below keeps bytes from 0x80 up, as in UTF-8 text, from looking negative and being dropped as
    // control characters.
    std::string out;
    for (char c : text)
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters other than tab and line breaks are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += c;
        }
    return out;
}

} // namespace

// Clears `failed` as well, because writeJUnit counts failures and errors separately and the case
// should appear under one of them.
JUnitCase unfinished(JUnitCase result)
{
    result.error = true;
    result.failed = false;
    result.message = "did not finish";
    result.lines.clear();
    return result;
}

bool writeJUnit(const std::string& path, const JUnitCase& result, std::string& error)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", result.seconds);
    std::string body;
    for (const auto& line : result.lines)
        body += xml(line) + "\n";
    const char* element = result.error ? "error" : "failure";
    std::string report = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\"" +
                         xml(result.suite) + "\" tests=\"1\" failures=\"" + (result.failed ? "1" : "0") +
                         "\" errors=\"" + (result.error ? "1" : "0") + "\" time=\"" + time + "\">\n" +
                         "    <testcase classname=\"" + xml(result.suite) + "\" name=\"" + xml(result.name) +
                         "\" time=\"" + time + "\"";
    if (result.failed || result.error)
        report += ">\n      <" + std::string(element) + " message=\"" + xml(result.message) + "\">" + body + "</" +
                  element + ">\n    </testcase>\n";
    else
        report += "/>\n";
    report += "  </testsuite>\n</testsuites>\n";
    // Written beside and renamed over, so that a run killed while writing
    // leaves the previous report whole rather than half of a new one.
    const std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "w");
    if (!f)
    {
        error = "cannot write the JUnit report " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fputs(report.c_str(), f) >= 0;
    // Closed even after a failed write, and its result matters: buffered text may reach the disk
    // only here.
    const bool closed = std::fclose(f) == 0;
    // The rename is tried only after a complete write and close, so a failure before it leaves the
    // previous report as it was.
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0)
    {
        std::remove(partial.c_str());
        error = "could not write all of the JUnit report " + path;
        return false;
    }
    return true;
}

} // namespace SensorRig
