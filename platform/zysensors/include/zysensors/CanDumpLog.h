#pragma once

#include "zysensors/CanFrame.h"

#include <cstdint>
#include <string>

namespace Sensors {

// An optional log of every frame the buses carry, in can-utils' candump log
// format, one line a frame:
//   (1736934000.123456) can2 1F10005B#0200000B00000000
// The interface name carries the adapter number; an 11-bit identifier has 3 hex
// digits, a 29-bit one 8; data are upper-case hex pairs, a remote request is "R".
// The time is the wall clock, as candump writes it.
//
// The environment variable ZYSENSORS_CANDUMP names the file (appended to), read
// when the first frame is sent; configure() replaces that choice. A file that
// cannot be opened is reported once on the log and nothing is written. Lines
// are whole when several threads send.
class CanDumpLog
{
public:
    // Switches the log to `path` (empty: off). False when the file cannot be opened.
    static bool configure(const std::string& path);
    // The file being written, empty when off.
    static std::string path();

    static void write(int cuaId, const _TGENERIC_CAN_FRAME& frame);

    // One line without its line end, for a frame sent at `microsecondsSinceEpoch`.
    static std::string formatLine(std::uint64_t microsecondsSinceEpoch, int cuaId, const _TGENERIC_CAN_FRAME& frame);
};

} // namespace Sensors
