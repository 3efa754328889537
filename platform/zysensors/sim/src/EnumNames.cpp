// Enumerator names of the simulated devices' settings for googletest's messages.
// Each switch lists every enumerator and has no default, so -Wswitch reports one
// that was added without its name.

#include "zysim/SimDrillingController.h"
#include "zysim/SimLKS70.h"

#include "zysensors/PrintEnumerator.h"

namespace ZySim {

namespace {

const char* nameOf(UnitFailure failure)
{
    switch (failure)
    {
    case UnitFailure::None: return "None";
    case UnitFailure::DropOut: return "DropOut";
    case UnitFailure::BadQuality: return "BadQuality";
    case UnitFailure::BadReadingStatus: return "BadReadingStatus";
    }
    return nullptr;
}

const char* nameOf(AckMode mode)
{
    switch (mode)
    {
    case AckMode::Ok: return "Ok";
    case AckMode::NotOk: return "NotOk";
    case AckMode::Late: return "Late";
    case AckMode::Silent: return "Silent";
    }
    return nullptr;
}

const char* nameOf(RequestReply reply)
{
    switch (reply)
    {
    case RequestReply::Answer: return "Answer";
    case RequestReply::Acknowledge: return "Acknowledge";
    }
    return nullptr;
}

} // namespace

void PrintTo(UnitFailure failure, std::ostream* os)
{
    Sensors::printEnumerator(os, "UnitFailure", nameOf(failure), static_cast<long long>(failure));
}

void PrintTo(AckMode mode, std::ostream* os)
{
    Sensors::printEnumerator(os, "AckMode", nameOf(mode), static_cast<long long>(mode));
}

void PrintTo(RequestReply reply, std::ostream* os)
{
    Sensors::printEnumerator(os, "RequestReply", nameOf(reply), static_cast<long long>(reply));
}

} // namespace ZySim
