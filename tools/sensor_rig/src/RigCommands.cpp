/*
 * Turns one typed line into a Command or an error text. parseCommand() splits the line into words,
 * finds the row of the first word in kVerbs, checks the number of words and lets the row's parser
 * read the arguments. A parser may replace the kind its row has set, as those of `disable` and
 * `set` do. Nothing is kept from one line to the next, and no command is carried out here; the
 * kinds and names are shared with the code that does so.
 */
#include "RigCommands.h"

#include "Replay.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

namespace SensorRig {

namespace {

// A '#' starts a comment only at the beginning of the line or after white space, because a frame
// contains one too: "send can0 123#1122 # test" gives the words send, can0 and 123#1122.
std::vector<std::string> words(const std::string& line)
{
    std::size_t comment = line.find('#');
    while (comment != std::string::npos && comment > 0 && !std::isspace(static_cast<unsigned char>(line[comment - 1])))
        comment = line.find('#', comment + 1);
    // Without a comment the position is npos, and substr() then takes the whole line.
    std::istringstream in(line.substr(0, comment));
    std::vector<std::string> result;
    for (std::string w; in >> w;)
        result.push_back(w);
    return result;
}

// Every number goes on the wire as a float: one beyond its range would arrive as infinity.
bool toNumber(const std::string& text, double& value)
{
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Refuses empty text, trailing characters as in "1.5m", and "inf" or "nan", which strtod
    // accepts without an error. "1e39" fits a double but not a float, so it is refused too.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max())
        return false;
    // Written only on success, so a refused text leaves the caller's value alone.
    value = v;
    return true;
}

// The whole text as a number from 0 to `max`: decimal, or hexadecimal after
// "0x", as the tree writes device ids (a leading 0 is no octal).
bool wholeNumber(const std::string& text, long max, int& value)
{
    const bool hex = text.rfind("0x", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    // strtol would skip leading blanks and take a sign, so the first character must be a digit. A
    // letter such as "a" passes this test in decimal, but strtol then converts nothing and the
    // check below refuses it.
    if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    // The base is given explicitly, so "017" is 17 and "0x1F" is 31.
    const long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
    // `max` must fit an int, as the result is narrowed to one below.
    if (errno != 0 || end == digits.c_str() || *end != '\0' || v < 0 || v > max)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

// Reads "master", "slave", a node id, or an id with its adapter: "can1:0x15" gives adapter 1 and
// node 21. A bare "21" leaves the adapter at UnitName's default. Only the form and the range 0 to
// 255 are checked, not whether the tree has such a unit. After a failure `name` may be partly
// filled, as with "can1:x".
bool parseUnitName(const std::string& text, UnitName& name)
{
    name = UnitName();
    if (text == "master" || text == "slave")
    {
        name.kind = text == "master" ? UnitName::Kind::Master : UnitName::Kind::Slave;
        return true;
    }
    std::string id = text;
    if (text.rfind("can", 0) == 0)
    {
        const std::size_t colon = text.find(':');
        // The prefix holds no colon, so a colon found is at index 3 or later and the length cannot
        // wrap. "can:5" leaves no digits and is refused.
        if (colon == std::string::npos || !wholeNumber(text.substr(3, colon - 3), INT_MAX, name.cuaId))
            return false;
        id = text.substr(colon + 1);
    }
    return wholeNumber(id, 255, name.nodeId);
}

const char* commandHelp()
{
    // The text must end with a line break: the input loop removes the last character before
    // printing it.
    return "commands:\n"
           "  start YAW ANGLE LENGTH   drill start with the planned hole (rad, rad, m)\n"
           "  target YAW ANGLE LENGTH  target update with the planned hole\n"
           "  calibrate                calibrate the depth measurement\n"
           "  finished                 hole finished\n"
           "  disable korvex|kdr       drilling disable: value 33 set to 1 (korvex) or 0 (kdr)\n"
           "  level                    request the save-hole level\n"
           "  reset                    restart every protocol value (records keep a failed ack until then)\n"
           "  fail UNIT dropout|quality|status   make a simulated unit fail until it is restarted\n"
           "  recover UNIT             the unit works again at once (UNIT: master, slave, its node id,\n"
           "                           or canN:ID where the id runs on several adapters)\n"
           "  ack ok|notok|late|silent how the simulated controller acknowledges\n"
           "  set level|length VALUE   the simulated controller's save-hole level or drilling length\n"
           "  send canN ID#DATA        put a frame on adapter N's bus as cansend writes it (123#1122,\n"
           "                           1F20005B#11.22, 123#R)\n"
           "  reconnect                a --bus bridge that lost its bus tries again now, not after its\n"
           "                           wait (the status shows \"next try in N s\")\n"
           "  status                   print the status now\n"
           "  help                     this list\n"
           "  quit                     end the run\n";
}

// Names the kinds the input loop answers itself. Rig::execute() ignores these and treats the
// remaining non-device kinds, apart from `reset`, as protocol commands, so a new kind for the loop
// has to be added here as well as to RigLoop::onLine().
bool isLoopCommand(CommandKind kind)
{
    return kind == CommandKind::Help || kind == CommandKind::Quit || kind == CommandKind::Status ||
           kind == CommandKind::SendFrame || kind == CommandKind::Reconnect;
}

// Gives the name used in messages, which may be longer than the typed verb, as in "set level" or
// "disable kdr".
const char* commandName(CommandKind kind)
{
    switch (kind)
    {
    case CommandKind::Help: return "help";
    case CommandKind::Quit: return "quit";
    case CommandKind::Status: return "status";
    case CommandKind::SendFrame: return "send";
    case CommandKind::Reconnect: return "reconnect";
    case CommandKind::StartDrill: return "start";
    case CommandKind::TargetUpdate: return "target";
    case CommandKind::Calibrate: return "calibrate";
    case CommandKind::HoleFinished: return "finished";
    case CommandKind::DisableKorvex: return "disable korvex";
    case CommandKind::DisableKdr: return "disable kdr";
    case CommandKind::SaveHoleLevel: return "level";
    case CommandKind::ResetValues: return "reset";
    case CommandKind::UnitFail: return "fail";
    case CommandKind::UnitRecover: return "recover";
    case CommandKind::ControllerAck: return "ack";
    case CommandKind::ControllerLevel: return "set level";
    case CommandKind::ControllerLength: return "set length";
    }
    // Reached only by a value with no case above. The switch has no default, so a compiler that
    // warns about unhandled enumerators can point out a new kind.
    return "?";
}

namespace {

using Words = std::vector<std::string>;

// The value a word names, from a short table; false for another word.
template <typename T>
bool choose(const std::string& word, std::initializer_list<std::pair<const char*, T>> choices, T& value)
{
    // The comparison is exact and case-sensitive. Without a match `value` stays as it was.
    for (const auto& [name, v] : choices)
        if (word == name)
        {
            value = v;
            return true;
        }
    return false;
}

// Each parser below gets the words of a line whose count its verb's row holds.
bool parsePlannedHole(const Words& w, Command& command, std::string& error)
{
    // Reading stops at the first bad number, so the command may be partly filled when the parse
    // fails.
    if (toNumber(w[1], command.yaw) && toNumber(w[2], command.angleY) && toNumber(w[3], command.length))
        return true;
    error = w[0] + ": YAW, ANGLE and LENGTH must be numbers within a float's range";
    return false;
}

bool parseDisable(const Words& w, Command& command, std::string& error)
{
    // The chosen word decides the kind and overwrites the one from the verb's row.
    if (choose(w[1], {{"korvex", CommandKind::DisableKorvex}, {"kdr", CommandKind::DisableKdr}}, command.kind))
        return true;
    error = "disable: korvex or kdr, not '" + w[1] + "'";
    return false;
}

bool parseUnit(const Words& w, Command& command, std::string& error)
{
    // Parsed only to check the form; the command carries the text, so finding the unit is left to
    // whoever carries it out.
    UnitName unit;
    if (parseUnitName(w[1], unit))
    {
        command.unit = w[1];
        return true;
    }
    error = w[0] + ": UNIT is master, slave, a node id or canN:ID, not '" + w[1] + "'";
    return false;
}

bool parseFailure(const Words& w, Command& command, std::string& error)
{
    // The unit is checked first, so a line with two bad words reports the unit. That message
    // begins with w[0], which is "fail" here and "recover" when parseUnit() is the row's own
    // parser.
    if (!parseUnit(w, command, error))
        return false;
    if (choose(w[2],
               {{"dropout", ZySim::UnitFailure::DropOut},
                {"quality", ZySim::UnitFailure::BadQuality},
                {"status", ZySim::UnitFailure::BadReadingStatus}},
               command.failure))
        return true;
    error = "fail: dropout, quality or status, not '" + w[2] + "'";
    return false;
}

bool parseAck(const Words& w, Command& command, std::string& error)
{
    if (choose(w[1],
               {{"ok", ZySim::AckMode::Ok},
                {"notok", ZySim::AckMode::NotOk},
                {"late", ZySim::AckMode::Late},
                {"silent", ZySim::AckMode::Silent}},
               command.ackMode))
        return true;
    error = "ack: ok, notok, late or silent, not '" + w[1] + "'";
    return false;
}

bool parseControllerValue(const Words& w, Command& command, std::string& error)
{
    // `level` and `length` share one value field, so the kind set here is what tells them apart
    // later.
    if (!choose(w[1], {{"level", CommandKind::ControllerLevel}, {"length", CommandKind::ControllerLength}},
                command.kind))
    {
        error = "set: level or length, not '" + w[1] + "'";
        return false;
    }
    if (toNumber(w[2], command.value))
        return true;
    error = "set " + w[1] + ": VALUE must be a number within a float's range (3.4e38)";
    return false;
}

bool parseSendFrame(const Words& w, Command& command, std::string& error)
{
    LoggedFrame parsed;
    // The frame is not parsed once the interface name has failed, so `error` keeps the reason for
    // the first fault and gets its prefix below.
    if (!parseInterfaceName(w[1], command.cuaId, error) || !parseFrameText(w[2], parsed, error))
    {
        error = "send: " + error;
        return false;
    }
    if (parsed.errorFrame)
    {
        error = "send: " + w[2] + " is an error frame, which only a controller reports";
        return false;
    }
    // Only the frame itself is taken from `parsed`; the adapter comes from the second word.
    command.frame = parsed.frame;
    return true;
}

// One row of the command table. `arguments` does not count the verb itself, and parseCommand()
// checks it before `parse` runs, so a parser may index its words without testing the size. A row
// whose count is too low for its parser would make that parser read past the end.
struct Verb
{
    const char* verb;
    std::size_t arguments;
    const char* usage;
    CommandKind kind;
    bool (*parse)(const Words& w, Command& command, std::string& error); // null: no arguments to read
};

// Every command a line can give; one row a verb.
constexpr Verb kVerbs[] = {
    {"help", 0, "help", CommandKind::Help, nullptr},
    {"quit", 0, "quit", CommandKind::Quit, nullptr},
    {"status", 0, "status", CommandKind::Status, nullptr},
    {"calibrate", 0, "calibrate", CommandKind::Calibrate, nullptr},
    {"finished", 0, "finished", CommandKind::HoleFinished, nullptr},
    {"level", 0, "level", CommandKind::SaveHoleLevel, nullptr},
    {"reset", 0, "reset", CommandKind::ResetValues, nullptr},
    {"start", 3, "start YAW ANGLE LENGTH", CommandKind::StartDrill, &parsePlannedHole},
    {"target", 3, "target YAW ANGLE LENGTH", CommandKind::TargetUpdate, &parsePlannedHole},
    {"disable", 1, "disable korvex|kdr", CommandKind::DisableKorvex, &parseDisable},
    {"fail", 2, "fail UNIT dropout|quality|status", CommandKind::UnitFail, &parseFailure},
    {"recover", 1, "recover UNIT", CommandKind::UnitRecover, &parseUnit},
    {"ack", 1, "ack ok|notok|late|silent", CommandKind::ControllerAck, &parseAck},
    {"set", 2, "set level|length VALUE", CommandKind::ControllerLevel, &parseControllerValue},
    {"send", 2, "send canN ID#DATA", CommandKind::SendFrame, &parseSendFrame},
    {"reconnect", 0, "reconnect", CommandKind::Reconnect, nullptr},
};

} // namespace

// An empty or comment-only line returns Empty and leaves `command` untouched. For other lines it
// is reset first, and after an Error its contents should not be used.
ParseResult parseCommand(const std::string& line, Command& command, std::string& error)
{
    const Words w = words(line);
    if (w.empty())
        return ParseResult::Empty;
    command = Command();
    for (const Verb& v : kVerbs)
    {
        if (w[0] != v.verb)
            continue;
        // The verb is a word too: "start 0.1 0.2 3" has four words for three arguments.
        if (w.size() != v.arguments + 1)
        {
            error = std::string("usage: ") + v.usage;
            return ParseResult::Error;
        }
        // Set before the parser runs, so that the parser can replace it.
        command.kind = v.kind;
        // A row without a parser is complete at this point and succeeds at once.
        return !v.parse || v.parse(w, command, error) ? ParseResult::Command : ParseResult::Error;
    }
    error = "unknown command '" + w[0] + "' (try help)";
    return ParseResult::Error;
}

} // namespace SensorRig
