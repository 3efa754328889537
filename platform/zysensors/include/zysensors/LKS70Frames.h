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
// once kLks70ReadingTimeoutMs has passed without one, and the unit offline once
// kLks70HeartbeatTimeoutMs has passed without any frame from it.
namespace Sensors {

// The start sequence a unit obeys: NMT "start remote node" (command 0x01, then
// the node id, 0 for all) on identifier 0, then an expedited one-byte SDO download
// (0x2F) to object 0x2002/0 on 0x600 + node id, answered (0x60) on 0x580 + node id.
constexpr std::uint32_t kLks70NmtIdentifier = 0x000;
constexpr std::uint8_t kLks70NmtStartRemoteNode = 0x01;
constexpr std::uint32_t kLks70SdoRequestBase = 0x600;
constexpr std::uint32_t kLks70SdoResponseBase = 0x580;
constexpr std::uint8_t kLks70SdoDownloadOneByte = 0x2F;
constexpr std::uint8_t kLks70SdoDownloadResponse = 0x60;
constexpr std::uint16_t kLks70StartObject = 0x2002;

constexpr std::uint32_t kLks70HeartbeatBase = 0x700;
constexpr std::uint32_t kLks70ReadingBase = 0x180;
constexpr std::uint8_t kLks70NmtBootUp = 0x00;
constexpr std::uint8_t kLks70NmtStopped = 0x04;
constexpr std::uint8_t kLks70NmtOperational = 0x05;
constexpr std::uint8_t kLks70NmtPreOperational = 0x7F;
// Counts of the distance fields per metre.
constexpr double kLks70CountsPerMetre = 10000.0;
constexpr std::int32_t kLks70DistanceCountMax = 0x7FFFFF;
constexpr std::int32_t kLks70DistanceCountMin = -0x800000;
// How often a unit sends its reading and heartbeat, and how long the library
// waits for them.
constexpr std::uint32_t kLks70TransmitPeriodMs = 100;
constexpr std::uint32_t kLks70ReadingTimeoutMs = 500;
constexpr std::uint32_t kLks70HeartbeatTimeoutMs = 1000;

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
