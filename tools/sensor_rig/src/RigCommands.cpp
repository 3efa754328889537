#include "RigCommands.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

namespace SensorRig {

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> result;
    for (std::string w; in >> w;)
        result.push_back(w);
    return result;
}

// Every number goes on the wire as a float: one beyond its range would arrive as infinity.
bool toNumber(const std::string& text, double& value)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max())
        return false;
    value = v;
    return true;
}

// The whole text as a number from 0 to `max`: decimal, or hexadecimal after
// "0x", as the tree writes device ids (a leading 0 is no octal).
bool wholeNumber(const std::string& text, long max, int& value)
{
    const bool hex = text.rfind("0x", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == digits.c_str() || *end != '\0' || v < 0 || v > max)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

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
        if (colon == std::string::npos || !wholeNumber(text.substr(3, colon - 3), INT_MAX, name.cuaId))
            return false;
        id = text.substr(colon + 1);
    }
    return wholeNumber(id, 255, name.nodeId);
}

const char* commandHelp()
{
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
           "  status                   print the status now\n"
           "  help                     this list\n"
           "  quit                     end the run\n";
}

const char* commandName(CommandKind kind)
{
    switch (kind)
    {
    case CommandKind::Help: return "help";
    case CommandKind::Quit: return "quit";
    case CommandKind::Status: return "status";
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
    return "?";
}

ParseResult parseCommand(const std::string& line, Command& command, std::string& error)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return ParseResult::Empty;
    command = Command();
    const std::string& verb = w[0];
    const auto fail = [&](const std::string& why) {
        error = why;
        return ParseResult::Error;
    };
    const auto arity = [&](std::size_t n, const char* usage) {
        if (w.size() == n + 1)
            return true;
        error = std::string("usage: ") + usage;
        return false;
    };

    struct Simple
    {
        const char* verb;
        CommandKind kind;
    };
    static const Simple simple[] = {
        {"help", CommandKind::Help},           {"quit", CommandKind::Quit},
        {"status", CommandKind::Status},       {"calibrate", CommandKind::Calibrate},
        {"finished", CommandKind::HoleFinished}, {"level", CommandKind::SaveHoleLevel},
        {"reset", CommandKind::ResetValues},
    };
    for (const Simple& s : simple)
        if (verb == s.verb)
        {
            if (!arity(0, s.verb))
                return ParseResult::Error;
            command.kind = s.kind;
            return ParseResult::Command;
        }

    if (verb == "start" || verb == "target")
    {
        command.kind = verb == "start" ? CommandKind::StartDrill : CommandKind::TargetUpdate;
        if (!arity(3, verb == "start" ? "start YAW ANGLE LENGTH" : "target YAW ANGLE LENGTH"))
            return ParseResult::Error;
        if (!toNumber(w[1], command.yaw) || !toNumber(w[2], command.angleY) || !toNumber(w[3], command.length))
            return fail(verb + ": YAW, ANGLE and LENGTH must be numbers within a float's range");
        return ParseResult::Command;
    }
    if (verb == "disable")
    {
        if (!arity(1, "disable korvex|kdr"))
            return ParseResult::Error;
        if (w[1] == "korvex")
            command.kind = CommandKind::DisableKorvex;
        else if (w[1] == "kdr")
            command.kind = CommandKind::DisableKdr;
        else
            return fail("disable: korvex or kdr, not '" + w[1] + "'");
        return ParseResult::Command;
    }
    if (verb == "fail")
    {
        if (!arity(2, "fail UNIT dropout|quality|status"))
            return ParseResult::Error;
        UnitName unit;
        if (!parseUnitName(w[1], unit))
            return fail("fail: UNIT is master, slave, a node id or canN:ID, not '" + w[1] + "'");
        command.kind = CommandKind::UnitFail;
        command.unit = w[1];
        if (w[2] == "dropout")
            command.failure = ZySim::UnitFailure::DropOut;
        else if (w[2] == "quality")
            command.failure = ZySim::UnitFailure::BadQuality;
        else if (w[2] == "status")
            command.failure = ZySim::UnitFailure::BadReadingStatus;
        else
            return fail("fail: dropout, quality or status, not '" + w[2] + "'");
        return ParseResult::Command;
    }
    if (verb == "recover")
    {
        if (!arity(1, "recover UNIT"))
            return ParseResult::Error;
        UnitName unit;
        if (!parseUnitName(w[1], unit))
            return fail("recover: UNIT is master, slave, a node id or canN:ID, not '" + w[1] + "'");
        command.kind = CommandKind::UnitRecover;
        command.unit = w[1];
        return ParseResult::Command;
    }
    if (verb == "ack")
    {
        if (!arity(1, "ack ok|notok|late|silent"))
            return ParseResult::Error;
        command.kind = CommandKind::ControllerAck;
        if (w[1] == "ok")
            command.ackMode = ZySim::AckMode::Ok;
        else if (w[1] == "notok")
            command.ackMode = ZySim::AckMode::NotOk;
        else if (w[1] == "late")
            command.ackMode = ZySim::AckMode::Late;
        else if (w[1] == "silent")
            command.ackMode = ZySim::AckMode::Silent;
        else
            return fail("ack: ok, notok, late or silent, not '" + w[1] + "'");
        return ParseResult::Command;
    }
    if (verb == "set")
    {
        if (!arity(2, "set level|length VALUE"))
            return ParseResult::Error;
        if (w[1] == "level")
            command.kind = CommandKind::ControllerLevel;
        else if (w[1] == "length")
            command.kind = CommandKind::ControllerLength;
        else
            return fail("set: level or length, not '" + w[1] + "'");
        if (!toNumber(w[2], command.value))
            return fail("set " + w[1] + ": VALUE must be a number within a float's range (3.4e38)");
        return ParseResult::Command;
    }
    return fail("unknown command '" + verb + "' (try help)");
}

} // namespace SensorRig
