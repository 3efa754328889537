/*
 * Runs only the simulated devices that a tree names, without its nodes. boot() reads the tree for
 * its devices, start() opens the buses before the peers that use them, and from then on the
 * command thread and the unit thread drive those peers until stop().
 */
#include "DeviceRig.h"

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>

namespace SensorRig {

DeviceRig::DeviceRig(RigOutput& output)
    : mOutput(output), mDevices(output), mCommands(output, [this](const Command& command) { execute(command); })
{
}

DeviceRig::~DeviceRig()
{
    stop();
}

bool DeviceRig::boot(const std::string& treeFile, std::string& error)
{
    RigTree tree;
    if (!readTree(treeFile, true, tree, error))
        return false;
    // Only the devices were wanted; the nodes go before anything runs them.
    tree.dropNodes();
    mTree = std::move(tree);
    mDevices.setDevices(mTree.distanceDevices(), mTree.controllerDevices());
    return true;
}

void DeviceRig::start()
{
    mDevices.openBuses();
    mDevices.startRates();
    // No log plays here, so null leaves no device out. The controllers answer by themselves, which
    // is why only the units need a thread below.
    mDevices.start(nullptr, true);
    mCommands.start();
    if (mDevices.hasUnits())
        mUnitThread = std::thread([this] { runUnits(); });
}

void DeviceRig::stop()
{
    // This must come before the join: the unit thread leaves its loop only when waitForStop() sees
    // the queue stopping. The devices go last, when neither thread can use them.
    mCommands.stop();
    if (mUnitThread.joinable())
        mUnitThread.join();
    mDevices.stop();
}

void DeviceRig::runUnits()
{
    prctl(PR_SET_NAME, "rig-units");
    const auto period = std::chrono::milliseconds(Sensors::kLks70TransmitPeriodMs);
    auto next = std::chrono::steady_clock::now();
    for (;;)
    {
        mDevices.transmitUnits();
        // On a fixed grid; after a stall the grid starts anew rather than catch up in a burst.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 ms period, a send due at 20 that ends at 47 would have 30 next, so it moves to
        // 57.
        if (next < now)
            next = now + period;
        if (mCommands.waitForStop(next))
            return;
    }
}

std::string DeviceRig::statusLine(double elapsedSeconds)
{
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%6.1f s", elapsedSeconds);
    return elapsed + mDevices.statePart() + " |" + mDevices.ratesPart();
}

void DeviceRig::execute(const Command& command)
{
    if (isLoopCommand(command.kind))
        return; // the input loop answers these itself
    if (SimulatedDevices::isDeviceCommand(command.kind))
        mDevices.execute(command);
    else
        mOutput.line("error: " + std::string(commandName(command.kind)) + ": a devices-only rig runs no nodes");
}

} // namespace SensorRig
