#pragma once

#include "sensor_rig/RigOptions.h"
#include "sensor_rig/RigOutput.h"

#include <functional>
#include <string>

namespace SensorRig {

// sensor_rig --replay FILE --virtual-time: a VirtualRig playing the log, stepped
// from the log's first stamp to its last (or --seconds), with the application's
// --commands; its rows are what --record writes and --expect compares.
//
// Exit codes: 0 when the run ended (and agrees with --expect), 1 when the
// outputs differ from --expect, 2 when the tree, the log, the expected file or
// an output file cannot be used, or the run was interrupted.
int runVirtualReplay(const RigOptions& options, const std::string& treeFile, RigOutput& output,
                     const std::function<bool()>& interrupted);

} // namespace SensorRig
