#pragma once

#include "OutputRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace SensorRig {

struct OutputDifference
{
    std::uint64_t ms = 0;
    std::string node;
    std::string column; // a value column, or "node" / "time_s" for a node or rows missing
    std::string expected;
    std::string got;
};

// Compares the outputs of a run with the expected ones, node by node and column
// by column. Numbers agree within the column's tolerance, flags and texts
// exactly. A value agrees when the other side takes it at some moment within
// `windowMs` before or after it, so a change that comes up to one interval
// early or late is the same change. Both sides are checked against each other,
// so a change that only one of them has is a difference too, except a passing
// state: one held no longer than the window between two different values, on
// one side only, while the other changes straight from the one to the other
// within the window (an intermediate command state that one side's reads
// missed). Sorted by time, node and column; one per time, node and column.
std::vector<OutputDifference> compareOutputs(const std::vector<OutputRow>& expected, const std::vector<OutputRow>& got,
                                             const std::map<std::string, double>& tolerances, std::uint64_t windowMs);

// The frames the nodes sent, held against the expected ones: a frame agrees
// with one of the same bus, id and data on the other side up to `windowMs`
// before or after it, each frame with at most one. A frame left over is a
// difference at its time, its node the bus and its column the frame's name
// (`name`, by the signal database), "(none)" on the side that lacks it.
// Sorted by time.
using FrameNamer = std::function<std::string(const FrameRow&)>;
std::vector<OutputDifference> compareFrames(const std::vector<FrameRow>& expected, const std::vector<FrameRow>& got,
                                            std::uint64_t windowMs, const FrameNamer& name);
// Both kinds of difference in one list, sorted by time, node and column.
std::vector<OutputDifference> merged(std::vector<OutputDifference> a, const std::vector<OutputDifference>& b);

// The first `limit` differences, one line each ("12.3 s /Sensors/Boom
// has_position: expected 1, got 0"), then "... and N more" for the rest.
std::vector<std::string> describeDifferences(const std::vector<OutputDifference>& differences,
                                             std::size_t limit = 20);

// Differences of one node and column with the same two values, each within
// `gapMs` of the one before: one change that lasts, rather than a line a row.
struct DifferenceRange
{
    std::uint64_t fromMs = 0;
    std::uint64_t toMs = 0;
    std::size_t rows = 0;
    OutputDifference first;
};
std::vector<DifferenceRange> groupDifferences(const std::vector<OutputDifference>& differences, std::uint64_t gapMs);

// One line a range, in time order ("4–9.3 s /Sensors/Boom has_position:
// expected 1, got 0 (54 rows)"; a range of one row as describeDifferences
// writes it), the first `limit` of them, then "... and N more ranges".
std::vector<std::string> describeRanges(const std::vector<DifferenceRange>& ranges, std::size_t limit);
constexpr std::size_t kDefaultShownRanges = 20;

// A JUnit report of one case: passed, failed with the lines, or an error (the
// expected file could not be used). False when it cannot be written.
struct JUnitCase
{
    std::string suite = "field_logs";
    std::string name;
    double seconds = 0;
    bool failed = false;
    bool error = false;
    std::string message;            // one line
    std::vector<std::string> lines; // the details
};
bool writeJUnit(const std::string& path, const JUnitCase& result, std::string& error);
// The report a run writes before it starts: an error "did not finish", which
// the verdict replaces at the end, so that a killed run leaves no pass behind.
JUnitCase unfinished(JUnitCase result);

} // namespace SensorRig
