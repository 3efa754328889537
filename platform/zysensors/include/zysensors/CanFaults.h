#pragma once

#include <cstdint>
#include <iosfwd>

// Faults that a test can switch on for one bus (CanBus::setFault). They are all
// here, so tests name them instead of spelling out counts and actions.
namespace Sensors {

enum class CanFaultAction
{
    None,
    Drop, // the sender is told "sent", but nobody sees the frame and it is not recorded
    Fail, // the sender is told "failed"; nobody sees the frame and it is not recorded
};

// Prints the name in googletest's messages (found by argument-dependent lookup).
void PrintTo(CanFaultAction action, std::ostream* os);

struct CanFault
{
    CanFaultAction action = CanFaultAction::None;
    std::uint32_t count = 0;         // frames still to hit; CAN_FAULT_UNLIMITED never runs out
    bool matchIdentifier = false;    // only frames with this identifier are hit
    std::uint32_t identifier = 0;
};

constexpr std::uint32_t CAN_FAULT_UNLIMITED = 0xFFFFFFFFu;

constexpr CanFault CAN_FAULT_NONE{};
constexpr CanFault CAN_FAULT_DROP_NEXT_FRAME{CanFaultAction::Drop, 1, false, 0};
constexpr CanFault CAN_FAULT_FAIL_NEXT_FRAME{CanFaultAction::Fail, 1, false, 0};
constexpr CanFault CAN_FAULT_DROP_ALL_FRAMES{CanFaultAction::Drop, CAN_FAULT_UNLIMITED, false, 0};
constexpr CanFault CAN_FAULT_FAIL_ALL_FRAMES{CanFaultAction::Fail, CAN_FAULT_UNLIMITED, false, 0};

// Drops (or fails) the next `count` frames that carry `identifier`; other frames pass.
constexpr CanFault canFaultDropIdentifier(std::uint32_t identifier, std::uint32_t count = CAN_FAULT_UNLIMITED)
{
    return CanFault{CanFaultAction::Drop, count, true, identifier};
}

constexpr CanFault canFaultFailIdentifier(std::uint32_t identifier, std::uint32_t count = CAN_FAULT_UNLIMITED)
{
    return CanFault{CanFaultAction::Fail, count, true, identifier};
}

} // namespace Sensors
