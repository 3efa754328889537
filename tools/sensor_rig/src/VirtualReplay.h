#pragma once

#include "RigOptions.h"
#include "RigOutput.h"

#include <functional>
#include <string>

namespace SensorRig {

// sensor_rig --replay FILE --virtual-time: the tree booted on the clock's manual
// mode, which is stepped one millisecond at a time from the log's first stamp
// to its last. At each tick, in this order: the frames the log has for it (by
// ReplayClock), the simulated devices' answers, the updates due, and every
// 10 ms the application's reads of the nodes, which --record writes and
// --expect compares. Everything runs in the calling thread, so the same log and
// tree give the same outputs on every run, however busy the machine.
//
// Exit codes: 0 when the run ended (and agrees with --expect), 1 when the
// outputs differ from --expect, 2 when the tree, the log, the expected file or
// an output file cannot be used, or the run was interrupted.
int runVirtualReplay(const RigOptions& options, const std::string& treeFile, RigOutput& output,
                     const std::function<bool()>& interrupted);

} // namespace SensorRig
