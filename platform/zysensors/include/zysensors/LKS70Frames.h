#pragma once

#include "zysensors/CanFrame.h"
#include "zysensors/LKS70Sensor.h"

#include <cstdint>

// What an LKS-70 measuring unit says on its bus, as CANopen does:
//
//   heartbeat  0x700 + node id, 1 byte: the NMT state (0x00 boot-up, 0x04 stopped,
//              0x05 operational, 0x7F pre-operational);
//   reading    0x180 + node id (TPDO1), 8 bytes: minimum and maximum as signed
//              24-bit little-endian counts of 0.1 mm, the quality, and the
//              reading's status (ELKS70STATUS).
//
// A unit that is gone says nothing. The library reports its reading timed out
// once LKS70_READING_TIMEOUT_MS has passed without one, and the unit offline once
// LKS70_HEARTBEAT_TIMEOUT_MS has passed without any frame from it.
namespace Sensors {

// The start sequence a unit obeys: NMT "start remote node" (command 0x01, then
// the node id, 0 for all) on identifier 0, then an expedited one-byte SDO download
// (0x2F) to object 0x2002/0 on 0x600 + node id, answered (0x60) on 0x580 + node id.
constexpr std::uint32_t LKS70_NMT_IDENTIFIER = 0x000;
constexpr std::uint8_t LKS70_NMT_START_REMOTE_NODE = 0x01;
constexpr std::uint32_t LKS70_SDO_REQUEST_BASE = 0x600;
constexpr std::uint32_t LKS70_SDO_RESPONSE_BASE = 0x580;
constexpr std::uint8_t LKS70_SDO_DOWNLOAD_ONE_BYTE = 0x2F;
constexpr std::uint8_t LKS70_SDO_DOWNLOAD_RESPONSE = 0x60;
constexpr std::uint16_t LKS70_START_OBJECT = 0x2002;

constexpr std::uint32_t LKS70_HEARTBEAT_BASE = 0x700;
constexpr std::uint32_t LKS70_READING_BASE = 0x180;
constexpr std::uint8_t LKS70_NMT_BOOT_UP = 0x00;
constexpr std::uint8_t LKS70_NMT_STOPPED = 0x04;
constexpr std::uint8_t LKS70_NMT_OPERATIONAL = 0x05;
constexpr std::uint8_t LKS70_NMT_PRE_OPERATIONAL = 0x7F;
// Counts of the distance fields per metre.
constexpr double LKS70_COUNTS_PER_METRE = 10000.0;
constexpr std::int32_t LKS70_DISTANCE_COUNT_MAX = 0x7FFFFF;
constexpr std::int32_t LKS70_DISTANCE_COUNT_MIN = -0x800000;
// How often a unit sends its reading and heartbeat, and how long the library
// waits for them.
constexpr std::uint32_t LKS70_TRANSMIT_PERIOD_MS = 100;
constexpr std::uint32_t LKS70_READING_TIMEOUT_MS = 500;
constexpr std::uint32_t LKS70_HEARTBEAT_TIMEOUT_MS = 1000;

struct LKS70Reading
{
    double min = 0.0;
    double max = 0.0;
    unsigned char quality = 0;
    ELKS70STATUS status = ELKS70STATUS::LKS70_NO_MEASUREMENT;
};

// The NMT state a component status is sent as; OPERATIONAL_WARNING goes as
// operational (the warning itself is not on the wire), OFFLINE as nothing: false.
bool lks70NmtStateOf(int componentStatus, std::uint8_t& state);
// The component status an NMT state stands for; false for a byte that is none.
bool lks70ComponentStatusOf(std::uint8_t state, int& componentStatus);

_TGENERIC_CAN_FRAME makeLKS70Heartbeat(unsigned char nodeId, std::uint8_t nmtState);
// Distances outside the field's range are sent at its end.
_TGENERIC_CAN_FRAME makeLKS70Reading(unsigned char nodeId, const LKS70Reading& reading);

// The unit's node id and what the frame says; false for a frame that is no
// heartbeat (or reading) of a unit 1 to 127, or too short.
bool parseLKS70Heartbeat(const _TGENERIC_CAN_FRAME& frame, unsigned char& nodeId, int& componentStatus);
bool parseLKS70Reading(const _TGENERIC_CAN_FRAME& frame, unsigned char& nodeId, LKS70Reading& reading);

} // namespace Sensors
