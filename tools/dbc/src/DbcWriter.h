#pragma once

#include "QuiloCommProtocolNode.h"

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

} // namespace QuiloDbc
