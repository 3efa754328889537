#include "RigOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace SensorRig {

const char* usageText()
{
    return "usage: sensor_rig [--tree FILE] [--seconds N] [--candump FILE] [--socketcand [HOST:]PORT]\n"
           "                  [--allow-remote] [--replay FILE]\n"
           "  --tree FILE                 node tree to boot (default: the example tree)\n"
           "  --seconds N                 stop after N seconds (default: at SIGINT, SIGTERM or \"quit\")\n"
           "  --candump FILE              append every frame to FILE in candump log format\n"
           "  --socketcand [HOST:]PORT    serve the buses over socketcand (raw mode), host 127.0.0.1 by default\n"
           "  --allow-remote              let --socketcand bind to a non-loopback address\n"
           "  --replay FILE               play a candump log onto its buses with its recorded spacing\n"
           "Type \"help\" on standard input for the commands.\n";
}

namespace {

bool parseSeconds(const char* text, double& seconds)
{
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0)
        return false;
    seconds = value;
    return true;
}

} // namespace

bool parseRigOptions(int argc, const char* const* argv, RigOptions& options, std::string& error)
{
    options = RigOptions();
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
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
        std::string* target = nullptr;
        if (arg == "--tree")
            target = &options.treeFile;
        else if (arg == "--candump")
            target = &options.candumpFile;
        else if (arg == "--socketcand")
            target = &options.socketcandAddress;
        else if (arg == "--replay")
            target = &options.replayFile;
        else if (arg != "--seconds")
        {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
        {
            error = arg + " needs a value";
            return false;
        }
        const char* value = argv[++i];
        if (target)
            *target = value;
        else if (!parseSeconds(value, options.seconds))
        {
            error = "--seconds needs a positive number, not '" + std::string(value) + "'";
            return false;
        }
    }
    return true;
}

} // namespace SensorRig
