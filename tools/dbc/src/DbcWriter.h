#pragma once

#include "QuiloCommProtocolNode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QuiloDbc {

// What the database describes: the protocol devices and LKS-70 units of a tree.
struct Devices
{
    std::vector<unsigned char> protocolIds; // the protocol nodes' ids, low byte of their identifiers
    std::vector<unsigned char> unitIds;     // CANopen node ids of the LKS-70 units
};

// The DBC text for these devices: per protocol device one message each way,
// multiplexed on the value number, with a signal per catalogue value; the
// units' NMT start and SDO frames. `source` names the tree in the database's
// comment. Ids that repeat (the same device on two adapters) are described once.
std::string writeDbc(const Devices& devices, const std::vector<CoreUnit::QuiloCommProtocolNode::WireValue>& catalogue,
                     const std::string& source);

// A frame's name in that database: its message ("Heartbeat_5", "SdoRequest_5")
// and, in a protocol message, the value signals its kind and value number
// select ("ToController_91 diSetHoleLength", "ToController_91 wHeartbeatStatus",
// "ToController_91 request rSaveHoleLevel"); empty for a frame it does not describe.
std::string frameName(const Devices& devices, const std::vector<CoreUnit::QuiloCommProtocolNode::WireValue>& catalogue,
                      std::uint32_t id, bool extended, const unsigned char* data, unsigned length);

} // namespace QuiloDbc
