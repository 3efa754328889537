#include "RigOptions.h"

#include "zysensors/CanDumpLog.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace SensorRig {

RigOptions::RigOptions() : candumpMaxBytes(Sensors::CanDumpLog::kDefaultMaxBytes)
{
}

const char* usageText()
{
    return "usage: sensor_rig [--tree FILE] [--seconds N] [--candump FILE] [--candump-max-mb N]\n"
           "                  [--socketcand [HOST:]PORT] [--allow-remote] [--max-clients N]\n"
           "                  [--replay FILE] [--map NAME=canN]... [--replay-speed F] [--replay-loop]\n"
           "                  [--bus N=socketcand://HOST:PORT/canX | --bus N=socketcan:IFACE]...\n"
           "                  [--dead-link SECONDS] [--devices-only]\n"
           "                  [--virtual-time [--commands FILE] [--record FILE.csv] [--expect FILE.csv]\n"
           "                   [--tolerance COLUMN=VALUE]... [--record-interval MS] [--junit FILE]\n"
           "                   [--max-ranges N]]\n"
           "  --tree FILE                 node tree to boot (default: sensor_rig_tree.xml beside the program)\n"
           "  --seconds N                 stop after N seconds, up to 1e9 (default: at SIGINT, SIGTERM or \"quit\")\n"
           "  --candump FILE              append every frame to FILE in candump log format\n"
           "  --candump-max-mb N          at N MB FILE moves to FILE.1, the older ones to FILE.2 ... FILE.4 (the\n"
           "                              oldest is dropped), and a new FILE begins (default 100; 0: no limit;\n"
           "                              else 0.001 to 1000000)\n"
           "  --socketcand [HOST:]PORT    serve the buses over socketcand (raw mode), host 127.0.0.1 by default,\n"
           "                              an IPv6 host in brackets ([::1]:PORT)\n"
           "  --allow-remote              let --socketcand bind to a non-loopback address\n"
           "  --max-clients N             --socketcand serves N clients at once, 1 to 100000 (default 64); one\n"
           "                              more gets \"< error too many clients >\"\n"
           "  --replay FILE               play a candump log onto its buses with its recorded spacing\n"
           "  --map NAME=canN             replay the log's interface NAME as adapter N (repeatable)\n"
           "  --replay-speed F            play F times as fast, 0.1 to 100 (default 1)\n"
           "  --replay-loop               play the log again from the start after its end\n"
           "  --bus N=socketcand://HOST:PORT/canX\n"
           "                              put adapter N on channel canX of a socketcand server, in place of\n"
           "                              simulated devices (repeatable); a non-loopback HOST shows in the status\n"
           "  --bus N=socketcan:IFACE     put adapter N on the Linux CAN interface IFACE (can0, vcan0) instead\n"
           "  --dead-link SECONDS         a socketcand server that shows no life this long (no answer to the\n"
           "                              keep-alive, no progress on output) is lost and reconnected, 0.5 to 3600\n"
           "                              (default 5)\n"
           "  --devices-only              run only the simulated devices the tree names, served over --socketcand,\n"
           "                              for the nodes of another rig (--bus); no node is started\n"
           "  --virtual-time              replay on a clock stepped from the log's stamps, without waiting; the\n"
           "                              run ends with the log (or after --seconds of log time, if longer)\n"
           "  --commands FILE             run the commands of FILE (\"SECONDS COMMAND\" lines) at those log times\n"
           "  --record FILE.csv           write each node's outputs at every interval and every change\n"
           "  --record-interval MS        the interval of --record, 10 to 3600000 ms (default 100, or the\n"
           "                              --expect file's)\n"
           "  --expect FILE.csv           compare the outputs with FILE.csv: exit 0 when they agree, 1 when they\n"
           "                              differ, 2 when FILE.csv is missing or malformed\n"
           "  --tolerance COLUMN=VALUE    the tolerance of a number column, over the file's (repeatable)\n"
           "  --max-ranges N              list at most N ranges of differences (default 20)\n"
           "  --junit FILE                write the verdict of --expect as a JUnit report\n"
           "Type \"help\" on standard input for the commands.\n";
}

namespace {

bool parseNumber(const char* text, double& value)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// "can2", not "can02" nor "can": the adapter number of an interface name.
bool parseAdapter(const std::string& text, int& cuaId)
{
    if (text.size() < 4 || text.size() > 6 || text.compare(0, 3, "can") != 0 ||
        text.find_first_not_of("0123456789", 3) != std::string::npos || (text[3] == '0' && text.size() > 4))
        return false;
    cuaId = std::atoi(text.c_str() + 3);
    return true;
}

} // namespace

bool parseRigOptions(int argc, const char* const* argv, RigOptions& options, std::string& error)
{
    options = RigOptions();
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg != "--map" && arg != "--bus" && arg != "--tolerance" && given.count(arg))
        {
            error = arg + " is given twice";
            return false;
        }
        given.insert(arg);
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
            continue;
        }
        if (arg == "--allow-remote")
        {
            options.allowRemote = true;
            continue;
        }
        if (arg == "--replay-loop")
        {
            options.replayLoop = true;
            continue;
        }
        if (arg == "--devices-only")
        {
            options.devicesOnly = true;
            continue;
        }
        if (arg == "--virtual-time")
        {
            options.virtualTime = true;
            continue;
        }
        std::string* target = nullptr;
        if (arg == "--tree")
            target = &options.treeFile;
        else if (arg == "--candump")
            target = &options.candumpFile;
        else if (arg == "--socketcand")
            target = &options.socketcandAddress;
        else if (arg == "--replay")
            target = &options.replayFile;
        else if (arg == "--record")
            target = &options.recordFile;
        else if (arg == "--commands")
            target = &options.commandsFile;
        else if (arg == "--expect")
            target = &options.expectFile;
        else if (arg == "--junit")
            target = &options.junitFile;
        else if (arg != "--seconds" && arg != "--candump-max-mb" && arg != "--map" && arg != "--replay-speed" &&
                 arg != "--bus" && arg != "--tolerance" && arg != "--record-interval" &&
                 arg != "--max-clients" && arg != "--dead-link" && arg != "--max-ranges")
        {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
        {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        double number = 0.0;
        if (target)
            *target = value;
        else if (arg == "--seconds")
        {
            if (!parseNumber(value.c_str(), number) || number <= 0.0 || number > kMaxSeconds)
            {
                error = "--seconds needs a positive number up to 1e9, not '" + value + "'";
                return false;
            }
            options.seconds = number;
        }
        else if (arg == "--candump-max-mb")
        {
            // Neither a value that rounds to "no limit" nor one that rotates on every frame.
            if (!Sensors::CanDumpLog::parseMaxMegabytes(value, options.candumpMaxBytes, error))
            {
                error = "--candump-max-mb " + error;
                return false;
            }
        }
        else if (arg == "--max-clients")
        {
            if (!parseNumber(value.c_str(), number) || number < 1.0 || number > 100000.0 ||
                number != std::floor(number))
            {
                error = "--max-clients needs a whole number from 1 to 100000, not '" + value + "'";
                return false;
            }
            options.maxClients = static_cast<std::size_t>(number);
        }
        else if (arg == "--dead-link")
        {
            if (!parseNumber(value.c_str(), number) || number < kMinDeadLinkSeconds || number > kMaxDeadLinkSeconds)
            {
                error = "--dead-link needs seconds from 0.5 to 3600, not '" + value + "'";
                return false;
            }
            options.busSettings.deadLink = std::chrono::milliseconds(static_cast<long long>(std::llround(number * 1000.0)));
        }
        else if (arg == "--replay-speed")
        {
            if (!parseNumber(value.c_str(), number) || number < kMinReplaySpeed || number > kMaxReplaySpeed)
            {
                error = "--replay-speed needs a number from 0.1 to 100, not '" + value + "'";
                return false;
            }
            options.replaySpeed = number;
        }
        else if (arg == "--record-interval")
        {
            if (!parseNumber(value.c_str(), number) || number != std::floor(number) || number < 10.0 ||
                number > double(kMaxRecordIntervalMs))
            {
                error = "--record-interval needs whole milliseconds from 10 to 3600000, not '" + value + "'";
                return false;
            }
            options.recordIntervalMs = static_cast<std::uint64_t>(number);
        }
        else if (arg == "--max-ranges")
        {
            if (!parseNumber(value.c_str(), number) || number != std::floor(number) || number < 1.0 ||
                number > double(kMaxShownRanges))
            {
                error = "--max-ranges needs a whole number from 1 to " + std::to_string(kMaxShownRanges) + ", not '" +
                        value + "'";
                return false;
            }
            options.maxRanges = static_cast<std::size_t>(number);
        }
        else if (arg == "--tolerance")
        {
            const std::size_t equals = value.find('=');
            double tolerance = 0.0;
            if (equals == std::string::npos || equals == 0 ||
                !parseNumber(value.substr(equals + 1).c_str(), tolerance) || tolerance < 0.0)
            {
                error = "--tolerance needs COLUMN=VALUE with a value of 0 or more, not '" + value + "'";
                return false;
            }
            const std::string column = value.substr(0, equals);
            if (options.tolerances.count(column))
            {
                error = "--tolerance names " + column + " twice";
                return false;
            }
            options.tolerances[column] = tolerance;
        }
        else if (arg == "--bus")
        {
            const std::size_t equals = value.find('=');
            const std::string number = value.substr(0, equals);
            if (equals == std::string::npos || number.empty() || number.size() > 6 ||
                number.find_first_not_of("0123456789") != std::string::npos || equals + 1 == value.size())
            {
                error = "--bus needs N=URL, not '" + value + "'";
                return false;
            }
            const int cuaId = std::atoi(number.c_str());
            if (options.buses.count(cuaId))
            {
                error = "--bus names adapter " + number + " twice";
                return false;
            }
            options.buses[cuaId] = value.substr(equals + 1);
        }
        else
        {
            const std::size_t equals = value.find('=');
            int cuaId = 0;
            if (equals == std::string::npos || equals == 0 || !parseAdapter(value.substr(equals + 1), cuaId))
            {
                error = "--map needs NAME=canN, not '" + value + "'";
                return false;
            }
            const std::string name = value.substr(0, equals);
            if (options.interfaceMap.count(name))
            {
                error = "--map names " + name + " twice";
                return false;
            }
            options.interfaceMap[name] = cuaId;
        }
    }
    // An option that only means something beside another is a mistake without it.
    const struct
    {
        const char* option;
        const char* needs;
    } dependent[] = {
        {"--allow-remote", "--socketcand"}, {"--candump-max-mb", "--candump"}, {"--map", "--replay"},
        {"--max-clients", "--socketcand"}, {"--dead-link", "--bus"},
        {"--replay-speed", "--replay"},     {"--replay-loop", "--replay"},   {"--devices-only", "--socketcand"},
        {"--virtual-time", "--replay"},     {"--record", "--virtual-time"},  {"--expect", "--virtual-time"},
        {"--tolerance", "--expect"},        {"--junit", "--expect"},         {"--record-interval", "--virtual-time"},
        {"--commands", "--virtual-time"},   {"--max-ranges", "--expect"},
    };
    for (const auto& d : dependent)
        if (given.count(d.option) && !given.count(d.needs))
        {
            error = std::string(d.option) + " needs " + d.needs;
            return false;
        }
    // Both need nodes, which a devices-only rig does not run.
    for (const char* withNodes : {"--bus", "--replay"})
        if (options.devicesOnly && given.count(withNodes))
        {
            error = std::string("--devices-only runs no nodes, so it cannot take ") + withNodes;
            return false;
        }
    // A virtual clock cannot wait for anything outside the process, and a loop would never end.
    for (const char* realTime : {"--replay-speed", "--replay-loop", "--socketcand", "--bus"})
        if (options.virtualTime && given.count(realTime))
        {
            error = std::string("--virtual-time cannot take ") + realTime;
            return false;
        }
    return true;
}

} // namespace SensorRig
