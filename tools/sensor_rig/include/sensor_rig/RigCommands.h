#pragma once

#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include <string>

namespace SensorRig {

// One line of standard input, parsed.
enum class CommandKind
{
    Help,
    Quit,
    Status,
    // The protocol node's commands.
    StartDrill,
    TargetUpdate,
    Calibrate,
    HoleFinished,
    DisableKorvex,
    DisableKdr,
    SaveHoleLevel,
    ResetValues,
    // The simulated peers.
    UnitFail,
    UnitRecover,
    ControllerAck,
    ControllerLevel,
    ControllerLength,
};

struct Command
{
    CommandKind kind = CommandKind::Help;
    // start/target: the planned hole.
    double yaw = 0.0;
    double angleY = 0.0;
    double length = 0.0;
    // fail/recover: the unit as typed (see parseUnitName).
    std::string unit;
    ZySim::UnitFailure failure = ZySim::UnitFailure::None;
    ZySim::AckMode ackMode = ZySim::AckMode::Ok;
    // level/length of the simulated controller.
    double value = 0.0;
};

enum class ParseResult
{
    Command,
    Empty, // blank line or comment
    Error,
};

// A simulated unit as a command names it: "master" or "slave" of the first
// distance node, a node id ("5", "0x05"), or an adapter and a node id ("can2:5")
// for an id that runs on several adapters.
struct UnitName
{
    enum class Kind
    {
        Master,
        Slave,
        NodeId,
    };
    Kind kind = Kind::NodeId;
    int cuaId = -1; // -1: not named
    int nodeId = 0;
};
bool parseUnitName(const std::string& text, UnitName& name);

// Words are separated by blanks; a '#' starts a comment. The error is one line.
ParseResult parseCommand(const std::string& line, Command& command, std::string& error);

// What "help" prints, one command a line.
const char* commandHelp();

// The short name a command's progress lines carry ("start", "calibrate", ...).
const char* commandName(CommandKind kind);

} // namespace SensorRig
