// The nodes' outputs as the virtual-time replay writes and compares them: the
// CSV reads back exactly, a bad expected file is refused with its line, and the
// comparison tells a real difference from a change that comes one interval
// early or late.
#include "sensor_rig/OutputCompare.h"
#include "sensor_rig/OutputRecord.h"

#include "DbcWriter.h"
#include "zysensors/QuiloMessage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace SensorRig;

namespace {

// The process id in the name keeps test processes that run at the same time apart. Within one
// process the same name gives the same path again, so a test removes its file before the name is
// reused. Nothing is created here.
std::filesystem::path tempPath(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("output_test_" + std::to_string(::getpid()) + "_" + name);
}

// Writes the content to a fresh file and hands over its path; the caller removes the file.
std::filesystem::path tempFile(const std::string& name, const std::string& content)
{
    const auto path = tempPath(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // reader called next therefore finds the whole content, and an earlier file of the same name
    // is truncated.
    std::ofstream(path) << content;
    return path;
}

// Ten columns: the time, the node and the eight cells of OutputRow::values in the same order. The
// line end belongs to the constant: the cases append rows directly to it, and the frame test
// inserts its extra columns just before it.
const char* const kHeader =
    "time_s,node,has_position,position_m,health,quality,status,drilling_length_m,length_valid,command\n";

// A distance node's row: position (empty: none), status.
OutputRow boom(std::uint64_t ms, const std::string& position, const std::string& status = "OK")
{
    // The has_position cell follows from the position, so a row cannot claim a position and leave
    // it empty. Health and quality are fixed, which leaves position and status as what a case can
    // vary. The last three cells belong to a drill node and stay empty.
    return {ms, "/Core/Boom", {position.empty() ? "0" : "1", position, "1", "90", status, "", "", ""}};
}

// Rows every 100 ms from `from` to `to`, the position `before` until `change` and `after` from there.
std::vector<OutputRow> series(std::uint64_t from, std::uint64_t to, std::uint64_t change, const std::string& before,
                              const std::string& after)
{
    // A change that falls on a multiple of 100 ms needs no row of its own, and one after `to`
    // never shows: series(0, 3000, 5000, ...) holds `before` throughout.
    std::vector<OutputRow> rows;
    for (std::uint64_t t = from; t <= to; t += 100)
    {
        // For a change at 1050, t = 1100 is the one pass where 1100 > 1050 and 1000 < 1050, so the
        // row at 1050 goes in just before the one at 1100. Testing t > change first also keeps the
        // unsigned t - 100 from wrapping at t = 0.
        if (t > change && t - 100 < change)
            rows.push_back(boom(change, after)); // the change's own row
        rows.push_back(boom(t, t < change ? before : after));
    }
    return rows;
}

} // namespace

// The values are picked for their edges: both zeros, fractions without an exact binary form, a
// subnormal (DBL_MIN / 4) and the largest double.
TEST(OutputRecord, NumbersReadBackExactly)
{
    for (const double v : {0.0, -0.0, 0.1, 1.0 / 3.0, 0.315, -2.5e-38, 1e-300, DBL_MIN / 4, DBL_MAX, 123456789.0125})
    {
        const std::string text = exactNumber(v);
        const double back = std::strtod(text.c_str(), nullptr);
        // The bytes are compared because == takes 0.0 and -0.0 for equal and would let a lost sign
        // pass.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
    // Exact does not mean long: 0.1 is written with as few digits as bring the same double back,
    // not with seventeen. Times are whole milliseconds printed as seconds without trailing zeros,
    // so 12300 gives 12.3 and 7000 gives 7 with no decimal point.
    EXPECT_EQ(exactNumber(0.1), "0.1");
    EXPECT_EQ(secondsText(12300), "12.3");
    EXPECT_EQ(secondsText(5), "0.005");
    EXPECT_EQ(secondsText(7000), "7");
}

// Writer and reader are checked against each other, so a change to the format in one of them alone
// fails here.
TEST(OutputRecord, AWrittenFileReadsBackWithItsIntervalTolerancesAndQuotedTexts)
{
    const auto path = tempPath("written.csv");
    OutputWriter writer;
    std::string error;
    // Only position_m gets a tolerance; the other number columns have to turn up in the file with
    // their defaults.
    ASSERT_TRUE(writer.open(path.string(), 250, {{"position_m", 0.002}}, error)) << error;
    // The status text holds both a comma and double quotes, the characters that would split or end
    // a cell if they were written bare. The drill row leaves its position cells empty, and empty
    // must come back as empty, not as 0.
    const std::vector<OutputRow> rows = {
        boom(0, "0.1"), boom(250, "", "Master/slave difference, \"out\""),
        {250, "/Core/Drill", {"", "", "0", "", "", "1.5", "1", "none"}},
    };
    for (const auto& r : rows)
        writer.write(r);
    // Closing comes before reading, so that no row is still waiting in the writer's buffer, and it
    // is the last chance to hear of a failed write.
    ASSERT_TRUE(writer.close(error)) << error;

    OutputFile file;
    ASSERT_TRUE(readOutputFile(path.string(), file, error)) << error;
    EXPECT_EQ(file.intervalMs, 250u);
    EXPECT_EQ(file.tolerances.at("position_m"), 0.002);
    EXPECT_EQ(file.tolerances.at("quality"), 0.0) << "defaults are written too";
    ASSERT_EQ(file.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(file.rows[i].ms, rows[i].ms);
        EXPECT_EQ(file.rows[i].node, rows[i].node);
        EXPECT_EQ(file.rows[i].values, rows[i].values);
    }
    std::filesystem::remove(path);
}

TEST(OutputRecord, ABadExpectedFileIsRefusedWithItsLine)
{
    const std::string row = "0,/Core/Boom,1,0.3,1,90,OK,,,\n";
    const struct
    {
        const char* name;
        std::string content;
        std::string error; // after "PATH:"
    } cases[] = {
        {"no header", "# interval_ms=100\n", "1: no header line"},
        {"other columns", std::string("time_s,node,position\n") + row, "1: the header is not the columns"},
        {"few cells", std::string(kHeader) + "0,/Core/Boom,1\n", "2: 3 cells where the header names 10"},
        {"bad time", std::string(kHeader) + "0.0001,/Core/Boom,1,0.3,1,90,OK,,,\n", "2: time '0.0001'"},
        {"time back", std::string(kHeader) + "1," + row.substr(2) + row, "3: time 0 s is earlier"},
        {"bad flag", std::string(kHeader) + "0,/Core/Boom,2,0.3,1,90,OK,,,\n", "2: has_position '2' is not 0 or 1"},
        {"bad number", std::string(kHeader) + "0,/Core/Boom,1,0.3m,1,90,OK,,,\n", "2: position_m '0.3m'"},
        {"no node", std::string(kHeader) + "0,,1,0.3,1,90,OK,,,\n", "2: a row without a node"},
        {"open quote", std::string(kHeader) + "0,/Core/Boom,1,0.3,1,90,\"OK,,,\n", "2: a quoted cell does not end"},
        {"bad interval", std::string("# interval_ms=5\n") + kHeader, "1: the interval is not whole"},
        {"text tolerance", std::string("# tolerance status=1\n") + kHeader, "1: 'status' is not a number column"},
        {"negative tolerance", std::string("\n# tolerance position_m=-1\n") + kHeader, "2: a tolerance is"},
        {"infinite tolerance", std::string("# tolerance position_m=inf\n") + kHeader, "1: a tolerance is"},
        {"nan tolerance", std::string("# tolerance quality=nan\n") + kHeader, "1: a tolerance is"},
        {"interval over 10 s", std::string("# interval_ms=10001\n") + kHeader, "1: the interval is not whole"},
        {"misspelt setting", std::string("# sensor_rig outputs\n# intervall_ms=100\n") + kHeader,
         "2: unknown setting 'intervall_ms'"},
    };
    for (const auto& c : cases)
    {
        const auto path = tempFile("bad.csv", c.content);
        OutputFile file;
        std::string error;
        EXPECT_FALSE(readOutputFile(path.string(), file, error)) << c.name;
        // rfind with position 0 only matches at the start, so this demands path, line and the
        // beginning of the reason, and leaves the rest of the wording free.
        EXPECT_EQ(error.rfind(path.string() + ":" + c.error, 0), 0u) << c.name << " -> " << error;
        std::filesystem::remove(path);
    }
    // The bounds themselves are settings a file may give, and free comments pass.
    const auto bounds = tempFile("bounds.csv", std::string("# any note: x\n# interval_ms=10000\n"
                                                           "# tolerance position_m=0\n") + kHeader + row);
    // An interval of 10000 ms passes where 10001 was refused above, and a tolerance of 0 passes
    // where -1 was refused. The note "any note: x" has no name=value form and is not taken for a
    // misspelt setting.
    OutputFile file;
    std::string error;
    EXPECT_TRUE(readOutputFile(bounds.string(), file, error)) << error;
    EXPECT_EQ(file.intervalMs, 10000u);
    std::filesystem::remove(bounds);
    // A file that cannot be opened has no line to name, so only the reason is looked for.
    EXPECT_FALSE(readOutputFile(tempPath("missing.csv").string(), file, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// Node rows and frame rows share one file, and the reader sorts them into `rows` and `frames`. The
// second half feeds it rows that are neither a proper node row nor a proper frame row.
TEST(OutputRecord, TheNodesFramesReadBackBetweenTheRowsAndABadFrameRowIsRefused)
{
    // Frame rows interleave with node rows in time order and read back field by field.
    const auto path = tempPath("frames.csv");
    std::string error;
    const unsigned char sdo[] = {0x2F, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    const unsigned char value[] = {0x02, 0x10, 0x00, 0x3F};
    {
        OutputWriter writer;
        ASSERT_TRUE(writer.open(path.string(), 100, {}, error)) << error;
        writer.write(boom(0, "0.3"));
        // The arguments are time, bus, id, whether the id is a 29-bit one, data and data length.
        // Rows are written in time order because the reader refuses a time earlier than the one
        // before it; equal times, as at 100 ms below, are fine.
        writer.write(frameRow(5, 1, 0x605, false, sdo, sizeof sdo));
        writer.write(boom(100, "0.3"));
        writer.write(frameRow(100, 2, 0x1F10005B, true, value, sizeof value));
        // With length 0 the data pointer contributes nothing, and the frame must still come back,
        // as an id with nothing after the '#'.
        writer.write(frameRow(101, 2, 0x000, false, sdo, 0));
        ASSERT_TRUE(writer.close(error)) << error;
    }
    OutputFile file;
    ASSERT_TRUE(readOutputFile(path.string(), file, error)) << error;
    EXPECT_TRUE(file.hasFrames);
    // The five rows written split into two node rows and three frames, each list keeping the order
    // of writing.
    ASSERT_EQ(file.rows.size(), 2u);
    ASSERT_EQ(file.frames.size(), 3u);
    // An 11-bit id prints as three hex digits and a 29-bit one as eight, so the width alone tells
    // the two kinds apart when the text is read back. That is why id 0 appears as 000.
    EXPECT_EQ(file.frames[0].text(), "can1 605#2F02200000000000");
    EXPECT_EQ(file.frames[0].ms, 5u);
    EXPECT_EQ(file.frames[1].text(), "can2 1F10005B#0210003F");
    EXPECT_TRUE(file.frames[1].extended);
    EXPECT_EQ(file.frames[2].text(), "can2 000#");
    std::filesystem::remove(path);

    // The last character of kHeader is its line end, so inserting at length - 1 adds the three
    // frame columns to the header line itself, making thirteen.
    const std::string header = std::string(kHeader).insert(std::strlen(kHeader) - 1, ",bus,id,data");
    // The ten commas after the time skip the node and its eight cells, so the next cell is the
    // bus. The id limits are just exceeded: 800 is one above 7FF, the largest 11-bit id, and
    // 20000000 is one above 1FFFFFFF, the largest 29-bit one. Hex digits must be upper case, and a
    // row may fill the node part or the frame part, not both.
    const struct
    {
        const char* name;
        std::string row;
        std::string error; // after "PATH:2: "
    } cases[] = {
        {"bus not canN", "0,,,,,,,,,,vcan0,605,00", "bus 'vcan0' is not canN"},
        {"id of two digits", "0,,,,,,,,,,can1,60,00", "id '60' is not three"},
        {"11-bit id too large", "0,,,,,,,,,,can1,800,00", "id '800' is not three"},
        {"29-bit id too large", "0,,,,,,,,,,can1,20000000,00", "id '20000000' is not three"},
        {"odd data", "0,,,,,,,,,,can1,605,2F0", "data '2F0' is not up to eight"},
        {"nine bytes", "0,,,,,,,,,,can1,605,000000000000000000", "data '000000000000000000' is not"},
        {"lower-case hex", "0,,,,,,,,,,can1,605,2f", "data '2f' is not"},
        {"frame with an output", "0,,1,,,,,,,,can1,605,00", "a frame row with a node or an output"},
        {"node row with a frame", "0,/Core/Boom,1,0.3,1,90,OK,,,,can1,605,00", "a node's row with a frame"},
        {"neither", "0,,,,,,,,,,,,", "a row without a node"},
    };
    for (const auto& c : cases)
    {
        const auto bad = tempFile("badframe.csv", header + c.row + "\n");
        EXPECT_FALSE(readOutputFile(bad.string(), file, error)) << c.name;
        EXPECT_EQ(error.rfind(bad.string() + ":2: " + c.error, 0), 0u) << c.name << " -> " << error;
        std::filesystem::remove(bad);
    }
}

// Each expected frame may use up one frame of the run and the other way round. Whatever stays
// unpaired on either side is a difference with "(none)" opposite.
TEST(OutputCompare, AFrameAgreesWithTheSameFrameWithinOneIntervalEachWithOneOnly)
{
    const unsigned char a[] = {0x01};
    const unsigned char b[] = {0x02};
    const auto frame = [&](std::uint64_t ms, const unsigned char* data, int bus = 1) {
        return frameRow(ms, bus, 0x605, false, data, 1);
    };
    // The two frames are identical and 500 ms apart, far more than the interval of 100 ms, so
    // neither can pair with the other's partner.
    const std::vector<FrameRow> expected = {frame(1000, a), frame(1500, a)};
    // The window includes its end: 1100 and 1400 are exactly 100 ms off and agree, while 1601 is
    // 101 ms from 1500 and leaves two differences, one for each side. An extra frame at 1050 is
    // near enough to 1000, but that one is already paired with the frame at 1000.
    const struct
    {
        const char* name;
        std::vector<FrameRow> got;
        std::vector<std::string> differences; // "MS expected/got"
    } cases[] = {
        {"the same", expected, {}},
        {"one interval late and early", {frame(1100, a), frame(1400, a)}, {}},
        {"beyond the interval", {frame(1000, a), frame(1601, a)}, {"1500 605#01/(none)", "1601 (none)/605#01"}},
        {"one missing", {frame(1000, a)}, {"1500 605#01/(none)"}},
        {"one more", {frame(1000, a), frame(1050, a), frame(1500, a)}, {"1050 (none)/605#01"}},
        {"other data", {frame(1000, a), frame(1500, b)}, {"1500 605#01/(none)", "1500 (none)/605#02"}},
        {"other bus", {frame(1000, a), frame(1500, a, 2)}, {"1500 605#01/(none)", "1500 (none)/605#01"}},
        // Two near the one: one pairs, the other is left.
        {"two for one", {frame(1000, a), frame(1001, a), frame(1500, a)}, {"1001 (none)/605#01"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> found;
        // The caller supplies the frame's name, which becomes the difference's column. The bus is
        // not part of the expected and got texts, so in the "other bus" case both sides read
        // 605#01.
        for (const auto& d : compareFrames(expected, c.got, 100, [](const FrameRow&) { return "Name"; }))
        {
            EXPECT_EQ(d.column, "Name") << c.name;
            found.push_back(std::to_string(d.ms) + " " + d.expected + "/" + d.got);
        }
        EXPECT_EQ(found, c.differences) << c.name;
    }
}

TEST(OutputCompare, ADifferingFrameIsNamedByTheSignalDatabase)
{
    using namespace QuiloProtocol;
    // The first list holds the controllers and the second the units: 91 is added to the controller
    // id base below, and 5 returns in SdoRequest_5.
    const QuiloDbc::Devices devices{{91}, {5}};
    const auto& catalogue = CoreUnit::QuiloCommProtocolNode::wireCatalogue();
    const std::uint32_t toController = QUILO_CAN_ID_TO_CONTROLLER + 91;
    // Three cases share the same id and differ only in their data, so the id alone does not name
    // such a frame: its first byte gives the kind and, for a value, the second picks the entry of
    // the catalogue. An id that belongs to none of the devices gives an empty name instead of a
    // guess.
    const struct
    {
        std::uint32_t id;
        bool extended;
        std::vector<unsigned char> data;
        const char* name;
    } cases[] = {
        {0x000, false, {0x01, 0x05}, "NMT"},
        {0x605, false, {0x2F, 0x02, 0x20, 0, 0, 0, 0, 0}, "SdoRequest_5"},
        {toController, true, {QUILO_KIND_VALUE, 16, 0, 0x3F, 0, 0, 0, 0}, "ToController_91 diSetHoleLength"},
        {toController, true, {QUILO_KIND_HEARTBEAT, 0, 0, 0x0A, 0, 0}, "ToController_91 wHeartbeatStatus"},
        {toController, true, {QUILO_KIND_VALUE, 41, 0, 0x59, 0, 0, 0, 0}, "ToController_91 request rSaveHoleLevel"},
        {0x606, false, {0x2F}, ""}, // no unit 6 in these devices
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuiloDbc::frameName(devices, catalogue, c.id, c.extended, c.data.data(), unsigned(c.data.size())),
                  c.name)
            << c.name;
}

TEST(OutputCompare, AChangeWithinOneIntervalIsTheSameChangeBeyondItADifference)
{
    // The expected position changes from 0.3 to 0.5 at 1.0 s; rows every 100 ms up to 3 s.
    const auto expected = series(0, 3000, 1000, "0.3", "0.5");
    // From 1000 to 3000 ms there are 21 rows, which is the count when the later value is wrong
    // throughout. A change at 1200 leaves the rows at 1000 and 1100 at 0.3 where 0.5 is expected,
    // which makes the 2. No tolerance is passed, so the default of position_m applies; it lets a
    // deviation of 1e-10 pass but not one of 1e-4.
    const struct
    {
        const char* name;
        std::vector<OutputRow> got;
        std::size_t differences;
    } cases[] = {
        {"the same", expected, 0},
        {"one interval late", series(0, 3000, 1100, "0.3", "0.5"), 0},
        {"one interval early", series(0, 3000, 900, "0.3", "0.5"), 0},
        {"between the rows", series(0, 3000, 1050, "0.3", "0.5"), 0},
        {"two intervals late", series(0, 3000, 1200, "0.3", "0.5"), 2},
        {"within the tolerance", series(0, 3000, 1000, "0.3000000001", "0.5"), 0},
        {"beyond the tolerance", series(0, 3000, 1000, "0.3", "0.5001"), 21},
        {"no change", series(0, 3000, 5000, "0.3", "0.5"), 21},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareOutputs(expected, c.got, {}, 100).size(), c.differences) << c.name;

    // The first difference of a late change names its time, column and both values.
    const auto late = compareOutputs(expected, series(0, 3000, 1200, "0.3", "0.5"), {}, 100);
    // An empty result has to stop the test here, since the next lines read the first element.
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late[0].ms, 1000u);
    EXPECT_EQ(late[0].node, "/Core/Boom");
    EXPECT_EQ(late[0].column, "position_m");
    EXPECT_EQ(late[0].expected, "0.5");
    EXPECT_EQ(late[0].got, "0.3");
    // A tolerance given for the column widens it.
    EXPECT_TRUE(compareOutputs(expected, series(0, 3000, 1000, "0.3", "0.5001"), {{"position_m", 0.001}}, 100).empty());
}

TEST(OutputCompare, WhatOnlyOneSideHasIsADifference)
{
    // Both values are the same, so the change at 1000 has no effect: 21 equal rows, with the row
    // at index i standing at i * 100 ms.
    const auto expected = series(0, 2000, 1000, "0.3", "0.3");
    // A brief loss of the position only in the run, between two interval rows.
    auto glitch = expected;
    // Index 11 is the row at 1100, so the loss at 1050 lands right after the row at 1000, and the
    // recovery at 1060 goes in behind it. Rows must stay in time order. The loss lasts 10 ms, far
    // less than the interval, and still has to be reported.
    glitch.insert(glitch.begin() + 11, boom(1050, "", "Measurement too old"));
    glitch.insert(glitch.begin() + 12, boom(1060, "0.3"));
    const auto found = compareOutputs(expected, glitch, {}, 100);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].ms, 1050u);
    EXPECT_EQ(found[0].column, "has_position");
    EXPECT_EQ(found[0].expected, "1");
    EXPECT_EQ(found[0].got, "0");

    // A node only one side has, and rows that end early.
    auto drill = expected;
    // The added row stands at the last time of the series, so the order holds and the run ends no
    // later than expected. The unknown node is reported as one difference in the column "node",
    // not cell by cell.
    drill.push_back({2000, "/Core/Drill", {"", "", "1", "", "", "0", "1", "none"}});
    const auto extra = compareOutputs(expected, drill, {}, 100);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].column, "node");
    EXPECT_EQ(extra[0].got, "present");
    // The run stops five rows early, at 1500 instead of 2000 ms, and that is one difference about
    // the end of the rows, not one for each missing row.
    const auto shortRun = compareOutputs(expected, series(0, 1500, 1000, "0.3", "0.3"), {}, 100);
    ASSERT_EQ(shortRun.size(), 1u);
    EXPECT_EQ(shortRun[0].column, "time_s");
    EXPECT_EQ(shortRun[0].expected, "rows until 2 s");
    EXPECT_EQ(shortRun[0].got, "rows until 1.5 s");
}

TEST(OutputCompare, AStateThatOnlyOneSideSawInPassingIsNoDifference)
{
    // A command that goes from the first state to the last at 1 s, through the
    // ones between, each held for `hold` ms; a row at every interval and change.
    const auto drill = [](std::vector<std::string> states, std::uint64_t hold) {
        // Before 1000 ms the first state holds; from there the index grows by one every `hold` ms
        // and stops at the last state. With four states held for 5 ms, 1000 gives index 1, 1005
        // index 2, and 1010 and later index 3.
        const auto at = [&](std::uint64_t t) {
            const std::size_t i = t < 1000 ? 0 : std::min<std::size_t>(1 + (t - 1000) / hold, states.size() - 1);
            return OutputRow{t, "/Core/Drill", {"", "", "1", "", "", "0", "1", states[i]}};
        };
        std::vector<OutputRow> rows;
        for (std::uint64_t t = 0; t <= 3000; t += 100)
        {
            // Adds the changes that fall strictly between two interval rows. With four states and
            // a hold of 5 the changes are 1000, 1005 and 1010; the first is an interval row
            // already, so the pass at t = 1100 adds the other two. At t = 0 the unsigned t - 100
            // wraps to a huge number, the comparison is false and nothing is added.
            for (std::uint64_t change = 1000; change < 1000 + hold * (states.size() - 1); change += hold)
                if (change > t - 100 && change < t)
                    rows.push_back(at(change));
            rows.push_back(at(t));
        }
        return rows;
    };
    const auto expected = drill({"none", "start WAITING", "start ACK_OK", "start FINISHED"}, 5);
    // What counts is where the command starts and ends, not which short states a side caught on
    // the way. A state held for 150 ms outlasts the window of 100 ms and so cannot be put down to
    // chance.
    const struct
    {
        const char* name;
        std::vector<OutputRow> got;
        bool differ;
    } cases[] = {
        {"the same states", expected, false},
        {"one passing state missed", drill({"none", "start ACK_OK", "start FINISHED"}, 5), false},
        {"both passing states missed", drill({"none", "start FINISHED"}, 5), false},
        {"one more passing state", drill({"none", "start NOT_FINISHED", "start WAITING", "start ACK_OK",
                                          "start FINISHED"}, 5), false},
        {"a passing state held beyond the window", drill({"none", "start WAITING", "start FINISHED"}, 150), true},
        {"another end", drill({"none", "start WAITING", "start ACK_OK", "start TIMEOUT"}, 5), true},
        // A glitch between the same values is behaviour, however brief.
        {"back to where it was", drill({"none", "start WAITING", "none"}, 5), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!compareOutputs(expected, c.got, {}, 100).empty(), c.differ) << c.name;
}

TEST(OutputCompare, AtMostTwentyLinesThenTheCount)
{
    // Five more than the limit, so the list is cut and the last line has something to count.
    std::vector<OutputDifference> many;
    for (std::uint64_t i = 0; i < 25; ++i)
        many.push_back({i * 100, "/Core/Boom", "status", "OK", ""});
    const auto lines = describeDifferences(many);
    ASSERT_EQ(lines.size(), 21u);
    // Time 0 prints as a plain "0 s", and an empty cell is spelled out, as the line would
    // otherwise just stop after "got".
    EXPECT_EQ(lines[0], "0 s /Core/Boom status: expected OK, got (empty)");
    EXPECT_EQ(lines[20], "... and 5 more");
    // Exactly twenty differences fit, and no counting line follows them.
    EXPECT_EQ(describeDifferences(std::vector<OutputDifference>(many.begin(), many.begin() + 20)).size(), 20u);
}

TEST(OutputCompare, DifferencesThatLastAreOneRangeANewValueOrAGapStartsAnother)
{
    // Only time, column and got value vary; node and expected value stay the same, so a split into
    // ranges comes from one of those three.
    const auto at = [](std::uint64_t ms, const char* column = "has_position", const char* got = "0") {
        return OutputDifference{ms, "/Core/Boom", column, "1", got};
    };
    // Rows exactly one interval apart still join: 4000, 4100 and 4200 form one range, while 4201
    // is 101 ms after 4100 and starts its own. Interleaved columns do not break each other's
    // ranges, and the ranges are listed in the order in which they begin.
    const struct
    {
        const char* name;
        std::vector<OutputDifference> differences;
        std::vector<std::string> lines;
    } cases[] = {
        {"one row", {at(3400)}, {"3.4 s /Core/Boom has_position: expected 1, got 0"}},
        {"rows one interval apart", {at(4000), at(4100), at(4200)},
         {"4\u20134.2 s /Core/Boom has_position: expected 1, got 0 (3 rows)"}},
        {"a gap of more than an interval", {at(4000), at(4100), at(4201)},
         {"4\u20134.1 s /Core/Boom has_position: expected 1, got 0 (2 rows)",
          "4.201 s /Core/Boom has_position: expected 1, got 0"}},
        {"another value", {at(4000), at(4100, "has_position", "(x)")},
         {"4 s /Core/Boom has_position: expected 1, got 0", "4.1 s /Core/Boom has_position: expected 1, got (x)"}},
        {"columns interleaved", {at(4000), at(4000, "health"), at(4100), at(4100, "health")},
         {"4\u20134.1 s /Core/Boom has_position: expected 1, got 0 (2 rows)",
          "4\u20134.1 s /Core/Boom health: expected 1, got 0 (2 rows)"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeRanges(groupDifferences(c.differences, 100), 20), c.lines) << c.name;

    // One second between them is ten intervals, so none of the 25 join and each is a range of its
    // own.
    std::vector<OutputDifference> apart;
    for (std::uint64_t i = 0; i < 25; ++i)
        apart.push_back(at(i * 1000));
    const auto lines = describeRanges(groupDifferences(apart, 100), 20);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[20], "... and 5 more ranges");
    EXPECT_EQ(describeRanges(groupDifferences(apart, 100), 25).size(), 25u) << "a higher bound lists them all";
}

// Writes a failed and then a passed case to the same path and looks for the parts a reader of the
// XML relies on.
TEST(OutputCompare, TheJUnitReportCarriesTheVerdictEscaped)
{
    const auto path = tempPath("junit.xml");
    JUnitCase failed;
    failed.name = "drilling_session";
    failed.failed = true;
    // The message ends up in an XML attribute and the line in the element's text. Between them
    // they hold angle brackets, double quotes and an ampersand, each of which has to be escaped.
    failed.message = "1 differences from a<b>.csv";
    failed.lines = {"1 s /Core/Boom status: expected \"OK\", got & more"};
    std::string error;
    ASSERT_TRUE(writeJUnit(path.string(), failed, error)) << error;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_NE(text.str().find("failures=\"1\""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("name=\"drilling_session\""), std::string::npos);
    EXPECT_NE(text.str().find("<failure message=\"1 differences from a&lt;b&gt;.csv\">"), std::string::npos);
    EXPECT_NE(text.str().find("expected &quot;OK&quot;, got &amp; more"), std::string::npos);

    // `failed` is left at its default, which has to mean passed. The path is the one used before,
    // so the search for "<failure" below also shows that the second report replaced the first and
    // was not appended to it.
    JUnitCase passed;
    passed.name = "drilling_session";
    ASSERT_TRUE(writeJUnit(path.string(), passed, error)) << error;
    std::stringstream again;
    again << std::ifstream(path).rdbuf();
    EXPECT_NE(again.str().find("failures=\"0\" errors=\"0\""), std::string::npos) << again.str();
    EXPECT_EQ(again.str().find("<failure"), std::string::npos);
    std::filesystem::remove(path);
}
