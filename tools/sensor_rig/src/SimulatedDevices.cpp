/*
 * Plays the devices a node tree expects on its buses: LKS-70 units, RVQ4000 units and controllers.
 * The lists given to setDevices() decide which buses openBuses() opens and which simulators
 * start() creates, so they have to be set first; startRates() in turn walks the buses already
 * opened. Devices on a bridged adapter are left out, and so are LKS-70 units and controllers that
 * a replayed log carries. Commands then act on the running simulators, and the status texts are
 * put together from simulators, device lists and bus counters. stop() destroys the simulators but
 * leaves the buses and the lists in place.
 */
#include "SimulatedDevices.h"

#include <algorithm>
#include <cstdio>

namespace SensorRig {

namespace {

// The periodic status comes once a second, a little late at times; its rate
// window is at least this long.
constexpr double kMinRateWindowSeconds = 0.9;

// The pattern has to take exactly one double. A result longer than 63 characters is cut off.
std::string format(const char* pattern, double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, v);
    return buffer;
}

} // namespace

// Replaces the lists only; buses already open and simulators already running are not touched.
void SimulatedDevices::setDevices(std::vector<DistanceDevices> distance, std::vector<ControllerDevice> controllers)
{
    mDistance = std::move(distance);
    mControllerDevices = std::move(controllers);
}

// The set names an adapter once, however many devices share it. RVQ4000 units count as well.
std::set<int> SimulatedDevices::adapters() const
{
    std::set<int> used;
    for (const auto& d : mDistance)
        used.insert(d.cuaId);
    for (const auto& c : mControllerDevices)
        used.insert(c.cuaId);
    return used;
}

void SimulatedDevices::openBuses()
{
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    // An adapter that is already open keeps its bus and its rate counters, so calling this again
    // just adds what is new.
    for (const int cua : adapters())
        if (!mBuses.count(cua))
            mBuses[cua] = BusRate{manager->openBus(cua), 0};
}

std::shared_ptr<Sensors::CanBus> SimulatedDevices::bus(int cuaId) const
{
    const auto it = mBuses.find(cuaId);
    // Null for an adapter that openBuses() has not opened.
    return it == mBuses.end() ? nullptr : it->second.bus;
}

void SimulatedDevices::startRates()
{
    // Takes the current counters as the baseline, so frames sent before this call do not show up
    // as a burst in the first window.
    for (auto& [cua, rate] : mBuses)
        rate.lastSent = rate.bus->getCounters().sent;
    mLastRateTime = std::chrono::steady_clock::now();
}

void SimulatedDevices::start(const LogDevices* replay, bool threadedControllers)
{
    for (const auto& d : mDistance)
    {
        if (mBridged.count(d.cuaId))
            continue; // the remote bus has the real units
        // The replay is not asked about RVQ4000 units: off a bridged adapter they are simulated
        // also while a log plays.
        if (d.rvq4000)
        {
            auto unit = std::make_unique<ZySim::SimRVQ4000Unit>(static_cast<unsigned char>(d.sensorId), d.cuaId);
            unit->setChannels(0.50, 0.52, 90, 0.51, 0.53, 95);
            mRvqUnits.push_back(std::move(unit));
            continue;
        }
        // The master starts with readings 0.50 and 0.52, the slave with 0.51 and 0.53, as each
        // second value is the first plus 0.02.
        const std::pair<int, double> units[] = {{d.masterId, 0.50}, {d.slaveId, 0.51}};
        for (const auto& [id, min] : units)
        {
            const TreeDevices::Unit unit{d.cuaId, static_cast<unsigned char>(id)};
            const auto key = std::make_pair(d.cuaId, unit.nodeId);
            // Two nodes may name the same unit on one adapter. The first creates it and its
            // readings stay: a unit that is the slave of one pair and the master of a later one
            // keeps 0.51.
            if (mUnits.count(key))
                continue;
            // Unit and log must not both send under one node id, so a unit the log carries gets no
            // simulator, and commands cannot reach it.
            if (replay && replay->carries(unit))
            {
                mOutput.line("replay: LKS-70 unit " + std::to_string(id) + " of " + d.name + " on can" +
                             std::to_string(d.cuaId) + " is played by the log, not simulated");
                continue;
            }
            auto sim = std::make_unique<ZySim::SimLKS70Unit>(unit.nodeId, d.cuaId);
            sim->setReading(min, min + 0.02, id == d.masterId ? 90 : 95);
            mUnits[key] = std::move(sim);
        }
    }
    for (const auto& c : mControllerDevices)
    {
        const TreeDevices::Controller controller{c.cuaId, static_cast<unsigned char>(c.id)};
        // As with the units, a controller found in the log is left to it and the output says so.
        if (replay && replay->carries(controller))
        {
            mOutput.line("replay: the controller of " + c.name + " on can" + std::to_string(c.cuaId) +
                         " is played by the log, not simulated");
            continue;
        }
        if (mBridged.count(c.cuaId))
            continue;
        ZySim::SimDrillingController::Options controllerOptions;
        controllerOptions.threaded = threadedControllers;
        mControllers.push_back(
            std::make_unique<ZySim::SimDrillingController>(controller.deviceId, c.cuaId, controllerOptions));
    }
}

void SimulatedDevices::stop()
{
    // Clearing the vectors and the map destroys the simulators. Since the device lists remain,
    // start() can build them anew.
    mControllers.clear();
    mUnits.clear();
    mRvqUnits.clear();
}

void SimulatedDevices::step()
{
    for (auto& c : mControllers)
        c->step();
}

void SimulatedDevices::transmitUnits()
{
    // Reaches the LKS-70 units only; the RVQ4000 units and the controllers are kept in lists of
    // their own.
    for (auto& [id, unit] : mUnits)
        unit->transmit();
}

bool SimulatedDevices::isDeviceCommand(CommandKind kind)
{
    // These are the kinds that execute() has cases for. A new device command has to be added in
    // both places.
    switch (kind)
    {
    case CommandKind::UnitFail:
    case CommandKind::UnitRecover:
    case CommandKind::ControllerAck:
    case CommandKind::ControllerLevel:
    case CommandKind::ControllerLength: return true;
    default: return false;
    }
}

ZySim::SimLKS70Unit* SimulatedDevices::unitFor(const std::string& unit, std::string& error)
{
    // Works in three steps: parse the name, turn a role into an adapter and node id, then look for
    // simulators that match. Null comes with a reason in `error`.
    UnitName name;
    if (!parseUnitName(unit, name))
    {
        error = "no simulated unit " + unit;
        return nullptr;
    }
    // Noted now because the role lookup below overwrites cuaId. The "no simulated unit" message
    // shows an adapter only if the user gave one.
    const bool adapterNamed = name.cuaId >= 0;
    if (name.kind != UnitName::Kind::NodeId)
    {
        // A role such as master means the first LKS-70 pair in the tree's order; RVQ4000 entries
        // have no master or slave and are passed over.
        const auto pair =
            std::find_if(mDistance.begin(), mDistance.end(), [](const DistanceDevices& d) { return !d.rvq4000; });
        if (pair == mDistance.end())
        {
            error = "the tree has no LKS-70 pair";
            return nullptr;
        }
        // With the pair's adapter filled in, a role matches at most one simulator, since mUnits
        // holds one per adapter and node id.
        name.cuaId = pair->cuaId;
        name.nodeId = name.kind == UnitName::Kind::Master ? pair->masterId : pair->slaveId;
    }
    // A negative adapter means none was named, so the node id alone has to match. That can find
    // several units, which is resolved below.
    std::vector<ZySim::SimLKS70Unit*> matching;
    for (const auto& [key, sim] : mUnits)
        if (key.second == name.nodeId && (name.cuaId < 0 || key.first == name.cuaId))
            matching.push_back(sim.get());
    if (matching.size() == 1)
        return matching.front();
    const std::string id = std::to_string(name.nodeId);
    if (matching.empty())
    {
        error = "no simulated unit " + (adapterNamed ? "can" + std::to_string(name.cuaId) + ":" + id : id);
        return nullptr;
    }
    // The same id on several adapters: the command must say which.
    error = "unit " + id + " runs on";
    // Three matches for id 5 on adapters 0, 1 and 2 read "unit 5 runs on can0, can1 and can2; name
    // one as can0:5".
    for (std::size_t i = 0; i < matching.size(); ++i)
        error += std::string(i == 0 ? " " : i + 1 == matching.size() ? " and " : ", ") + "can" +
                 std::to_string(matching[i]->cuaId());
    error += "; name one as can" + std::to_string(matching.front()->cuaId()) + ":" + id;
    return nullptr;
}

void SimulatedDevices::execute(const Command& command)
{
    const std::string name = commandName(command.kind);
    switch (command.kind)
    {
    case CommandKind::UnitFail:
    case CommandKind::UnitRecover:
    {
        std::string error;
        ZySim::SimLKS70Unit* unit = unitFor(command.unit, error);
        if (!unit)
        {
            mOutput.line("error: " + name + ": " + error);
            return;
        }
        // Recovery is the same call with UnitFailure::None, so the failure stored in the command
        // matters for UnitFail only.
        unit->fail(command.kind == CommandKind::UnitFail ? command.failure : ZySim::UnitFailure::None);
        // The adapter is worth printing only if another simulated unit has the same node id;
        // otherwise the id alone is clear.
        const bool idRepeats = std::count_if(mUnits.begin(), mUnits.end(), [&](const auto& entry) {
                                   return entry.first.second == unit->nodeId();
                               }) > 1;
        mOutput.line(name + ": unit " + std::to_string(unit->nodeId()) +
                     (idRepeats ? " on can" + std::to_string(unit->cuaId()) : "") +
                     (command.kind == CommandKind::UnitFail ? " fails until the node restarts it" : " works again"));
        return;
    }
    case CommandKind::ControllerAck:
    case CommandKind::ControllerLevel:
    case CommandKind::ControllerLength:
    {
        // A controller command has no target: it applies to each controller that runs, and with
        // none running it is an error.
        if (mControllers.empty())
        {
            mOutput.line("error: " + name + ": no simulated controller runs");
            return;
        }
        // Indexed by the number of the acknowledge mode, so the order has to match the enum, and a
        // new mode needs its name here.
        static const char* const ackNames[] = {"ok", "notok", "late", "silent"};
        for (auto& c : mControllers)
        {
            if (command.kind == CommandKind::ControllerAck)
                c->setAckMode(command.ackMode);
            else if (command.kind == CommandKind::ControllerLevel)
                c->setSaveHoleLevel(command.value);
            else
                c->setDrillingLength(command.value);
        }
        mOutput.line(command.kind == CommandKind::ControllerAck
                         ? name + ": the controller acknowledges " + ackNames[static_cast<int>(command.ackMode)]
                         : name + ": " + format("%g", command.value));
        return;
    }
    // Other kinds are ignored silently; isDeviceCommand() tells a caller beforehand which ones are
    // handled.
    default: return;
    }
}

std::string SimulatedDevices::statePart() const
{
    // The units come from the running simulators, so one played by the log is missing here. The
    // controllers come from the tree's device list.
    std::string out;
    for (const auto& [key, unit] : mUnits)
        out += " | unit " + std::to_string(int(key.second)) + " on can" + std::to_string(key.first) + " " +
               (unit->failure() == ZySim::UnitFailure::None ? "ok" : "failing");
    for (const auto& c : mControllerDevices)
        out += " | controller of " + c.name + " (id " + std::to_string(c.id) + ") on can" + std::to_string(c.cuaId);
    return out;
}

std::string SimulatedDevices::ratesPart()
{
    // A status asked for between the periodic ones keeps the last full window: a
    // window of a few milliseconds would show 0 or a burst.
    const auto now = std::chrono::steady_clock::now();
    const double window = std::chrono::duration<double>(now - mLastRateTime).count();
    const bool newWindow = window >= kMinRateWindowSeconds;
    // The start moves on only when a window is complete, so short gaps add up: calls after 0.4 s
    // and another 0.6 s give one window of 1.0 s.
    if (newWindow)
        mLastRateTime = now;
    std::string out;
    for (auto& [cua, rate] : mBuses)
    {
        if (newWindow)
        {
            const std::uint64_t sent = rate.bus->getCounters().sent;
            // Divided by the measured time rather than by one second: 1000 frames before and 1450
            // now over 0.9 s make 500 per second.
            rate.perSecond = double(sent - rate.lastSent) / window;
            rate.lastSent = sent;
        }
        // A negative rate stands for "not measured yet" and prints as a dash, unlike a real rate
        // of 0.
        out += " can" + std::to_string(cua) + " " +
               (rate.perSecond < 0 ? std::string("-") : format("%.0f", rate.perSecond)) + "/s";
    }
    return out;
}

void SimulatedDevices::reportForeignUnits()
{
    // The insert succeeds only for a new pair of adapter and node id, so repeated calls do not
    // print the same foreign unit again.
    Sensors::SensorManager* manager = Sensors::SensorManager::getInstance();
    for (const auto& [cua, rate] : mBuses)
        for (const unsigned char id : manager->getForeignNodeIds(cua))
            if (mReportedForeign.insert({cua, id}).second)
                mOutput.line("can" + std::to_string(cua) + ": node " + std::to_string(id) +
                             " is no unit of the tree on this adapter; its frames are counted as foreign and "
                             "change nothing");
}

} // namespace SensorRig

