#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CoreUnit {
class LKS70SensorNode;
class QuiloCommProtocolNode;
} // namespace CoreUnit

namespace SensorRig {

// The nodes' outputs as CSV: one header line that names the columns, then one
// row per node and moment. Lines starting with '#' before the header carry the
// record's interval ("# interval_ms=100") and the tolerances of its number
// columns ("# tolerance position_m=1e-09"). Times are seconds from the log's
// start in whole milliseconds; numbers are written as the shortest text that
// reads back as the same double. A node's row leaves the other kind's columns
// empty. A frame that a node sent is a row of its own, with an empty node and
// the last three columns, bus, id and data, which node rows leave empty.
enum class ColumnKind
{
    Flag,   // 0 or 1
    Number, // compared within a tolerance
    Text,   // compared exactly
};

struct OutputColumn
{
    const char* name;
    ColumnKind kind;
    double defaultTolerance; // for Number columns
};

// The value columns, after "time_s" and "node", in the order they are written.
const std::vector<OutputColumn>& outputColumns();
// -1 for a name that is not a value column.
int outputColumnIndex(const std::string& name);

struct OutputRow
{
    std::uint64_t ms = 0; // from the log's start
    std::string node;     // the node's path in the tree
    std::vector<std::string> values; // one per value column, as written
};

// A frame one of the nodes sent, as the record writes it.
struct FrameRow
{
    std::uint64_t ms = 0; // from the log's start
    int bus = 0;          // N of canN
    std::uint32_t id = 0;
    bool extended = false;
    std::string data; // the payload in hex, two digits a byte ("2F022000")

    // "can1 605#2F022000": candump's form, which the comparison matches on.
    std::string text() const;
};
FrameRow frameRow(std::uint64_t ms, int bus, std::uint32_t id, bool extended, const unsigned char* data,
                  std::size_t length);

struct OutputFile
{
    std::uint64_t intervalMs = 0;             // 0: the file does not say
    std::map<std::string, double> tolerances; // from its header
    std::vector<OutputRow> rows;
    std::vector<FrameRow> frames;
    bool hasFrames = false; // the file has the frame columns; one without them compares no frames
    // "# played=can1:unit5,can1:unit6" and "# simulated=can2:controller91": the
    // tree's devices the log played and those simulated. A file without them
    // does not say.
    bool hasDevices = false;
    std::vector<std::string> played;
    std::vector<std::string> simulated;
};

// "can1:unit5,can2:controller91": a header's list of devices.
std::string deviceListText(const std::vector<std::string>& devices);

// "12.3" for 12300 ms: seconds with the decimals a millisecond needs.
std::string secondsText(std::uint64_t ms);

// The shortest text that reads back as exactly `value` ("0.1", "1e-09", "nan").
std::string exactNumber(double value);

// False with "PATH:LINE: why" for a file that cannot be read, a setting it does
// not know ("# intervall_ms=100"), an interval over 10 s, a tolerance that is
// negative or not finite, a header that is missing or names unknown columns, a
// row with the wrong number of cells, a bad time or flag or number or frame, or
// a time earlier than the row before.
bool readOutputFile(const std::string& path, OutputFile& file, std::string& error);

// Writes rows as they come, so that a long run does not keep them.
class OutputWriter
{
public:
    OutputWriter() = default;
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    bool open(const std::string& path, std::uint64_t intervalMs, const std::map<std::string, double>& tolerances,
              std::string& error, const std::vector<std::string>& played = {},
              const std::vector<std::string>& simulated = {});
    void write(const OutputRow& row);
    void write(const FrameRow& frame);
    // False when any write failed (a full disk): the file is then incomplete.
    bool close(std::string& error);

private:
    std::FILE* mFile = nullptr;
    std::string mPath;
    bool mFailed = false;
};

// Reads what an engineer judges the nodes by. Rows come for every node at each
// interval and for a node whose outputs changed since its last row. The caller
// holds the tree's write lock around observe().
class NodeOutputs
{
public:
    NodeOutputs(std::vector<CoreUnit::LKS70SensorNode*> distance,
                std::vector<CoreUnit::QuiloCommProtocolNode*> protocol, std::string command = "none");

    // The rows to write at `ms`: every node's when `interval`, else those that changed.
    std::vector<OutputRow> observe(std::uint64_t ms, bool interval);
    // The protocol nodes' rows that changed at `ms`, between two reads: each
    // command result shows at its own time, not only at the next read.
    std::vector<OutputRow> observeCommand(std::uint64_t ms);
    // The application's last command and its state, as the protocol nodes' rows show it.
    void setCommand(std::string command) { mCommand = std::move(command); }

private:
    struct Node
    {
        CoreUnit::LKS70SensorNode* distance = nullptr;
        CoreUnit::QuiloCommProtocolNode* protocol = nullptr;
        std::string path;
        std::vector<std::string> last;
        bool written = false;
    };
    std::vector<std::string> read(const Node& node);
    std::vector<OutputRow> observe(std::uint64_t ms, bool interval, bool protocolOnly);

    std::vector<Node> mNodes;
    std::string mCommand;
};

} // namespace SensorRig
