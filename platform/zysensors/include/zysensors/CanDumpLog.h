#pragma once

#include "zysensors/CanFrame.h"

#include <cstdint>
#include <string>

namespace Sensors {

// An optional log of every frame the buses carry, in can-utils' candump log
// format, one line a frame:
//   (1736934000.123456) can2 1F10005B#0200000B00000000
// The interface name carries the adapter number; an 11-bit identifier has 3 hex
// digits, a 29-bit one 8; data are upper-case hex pairs, a remote request is "R"
// followed by its length when it has one ("R2"), as candump writes it.
// The time is the wall clock (ZyClock::WallClock, the log's time in a replay in
// virtual time), as candump writes it, taken under the log's lock so
// that lines of all buses are in time order; the lines of one bus are in the
// order of its wire. A frame from a real interface keeps the kernel's receive
// time instead (see write()).
//
// The environment variable ZYSENSORS_CANDUMP names the file (appended to), read
// when the first frame is sent; open() or close() replace that choice. That file
// rotates as sensor_rig's --candump does: at kDefaultMaxBytes, or at the size in
// MB that ZYSENSORS_CANDUMP_MAX_MB gives (0: no limit; a value out of range is
// reported and the default kept), with kDefaultOlderFiles older files. The log
// takes a regular file, or a terminal or a FIFO, which it writes without ever
// blocking; anything else, or a FIFO that nobody reads, is refused. A file that
// cannot be opened is reported once on the log, with the reason, and nothing is
// written. Each line is written whole with one call and reaches the file at once.
// A line that cannot be written is lost, never half written: the first failure
// is reported with its cause, and the number of lost lines when the log closes
// (close(), another open(), or the end of the process).
//
// A regular file can be given a size: once it holds `maxBytes` it becomes
// PATH.1 (PATH.1 becomes PATH.2 and so on, up to PATH.<olderFiles>; the oldest is
// dropped) and a new PATH begins, with one record each time. The lines that other
// threads write meanwhile still go to the old file, so a file may pass the size
// by a few lines. A rotation that fails is reported and ends the log.
// Each rotation record says how many of this log's frames the dropped file held,
// and a log that dropped any closes with a summary: frames logged = frames in the
// files kept + frames dropped (+ lines that could not be written).
class CanDumpLog
{
public:
    // The size limit and rotation of sensor_rig's --candump and of ZYSENSORS_CANDUMP.
    static constexpr std::uint64_t kDefaultMaxBytes = 100000000;
    static constexpr unsigned kDefaultOlderFiles = 4;
    // A limit in MB is 0 (none) or in this range: below it a file of a few lines
    // would rotate on nearly every frame, and a smaller value rounds to 0 bytes.
    static constexpr double kMinMaxMegabytes = 0.001;
    static constexpr double kMaxMaxMegabytes = 1e6;
    // A size limit as a user gives it, in MB. False, with the allowed range in
    // `error` (to follow the option's or variable's name), for anything else.
    static bool parseMaxMegabytes(const std::string& text, std::uint64_t& maxBytes, std::string& error);

    // Logs to `path` from now on. False when it cannot be opened; the log is off then.
    static bool open(const std::string& path, std::uint64_t maxBytes = 0, unsigned olderFiles = 0);
    // Switches the log off; the environment variable is not looked at again.
    static void close();
    // open(path, ...), or close() for an empty path.
    static bool configure(const std::string& path, std::uint64_t maxBytes = 0, unsigned olderFiles = 0);
    // Closes the log and goes back to the start: the next frame opens the file
    // that ZYSENSORS_CANDUMP names then, if any.
    static void useEnvironment();

    // The file being written, empty when off.
    static std::string path();
    // Lines of the current log that could not be written.
    static std::uint64_t lostFrameCount();
    // The size at which the current file rotates; 0: never.
    static std::uint64_t maxBytes();

    // Whether write() may log anything: a log is open, or the environment is still to be read.
    // Lets a bus skip the log's work when there is none.
    static bool wanted();
    // The time stamp of the line written, or 0 when nothing was logged. A frame
    // received from a real interface may bring the time it was on the wire
    // (`wireMicros`, 0 for none); its line carries that time, which can be a
    // little earlier than the line before it.
    static std::uint64_t write(int cuaId, const _TGENERIC_CAN_FRAME& frame, std::uint64_t wireMicros = 0);
    // The clock of the log's time stamps, in microseconds since the epoch.
    static std::uint64_t nowMicros();

    // One line without its line end, for a frame sent at `microsecondsSinceEpoch`.
    static std::string formatLine(std::uint64_t microsecondsSinceEpoch, int cuaId, const _TGENERIC_CAN_FRAME& frame);
};

} // namespace Sensors
