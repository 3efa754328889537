#pragma once

#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"
#include "zysensors/CanFrame.h"

#include <string>

namespace SensorRig {

// One line of standard input, parsed.
enum class CommandKind
{
    Help,
    Quit,
    Status,
    SendFrame, // a raw frame onto a bus, as cansend sends it
    Reconnect, // the bridges that lost their bus try again at once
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
    // send: the adapter and the frame.
    int cuaId = -1;
    _TGENERIC_CAN_FRAME frame{};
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

// Words are separated by blanks; a '#' at the start of a word starts a comment
// (inside a word it is a frame's, "123#11"). The error is one line.
ParseResult parseCommand(const std::string& line, Command& command, std::string& error);

// What "help" prints, one command a line.
const char* commandHelp();

// Commands the input loop answers itself; the rigs ignore them and a script refuses them.
bool isLoopCommand(CommandKind kind);

// The short name a command's progress lines carry ("start", "calibrate", ...).
const char* commandName(CommandKind kind);

} // namespace SensorRig
