#pragma once

#include <string>

namespace SensorRig {

// The command line of sensor_rig.
struct RigOptions
{
    std::string treeFile;          // empty: the example tree
    double seconds = 0.0;          // 0: until a signal or "quit"
    std::string candumpFile;       // empty: the frame log as ZYSENSORS_CANDUMP says
    std::string socketcandAddress; // "[HOST:]PORT"; empty: no socketcand server
    bool allowRemote = false;      // lets socketcand bind to a non-loopback address
    std::string replayFile;
    bool help = false;
};

const char* usageText();

// False with a one-line reason on an unknown option, a missing or bad value.
bool parseRigOptions(int argc, const char* const* argv, RigOptions& options, std::string& error);

} // namespace SensorRig
