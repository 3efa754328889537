/*
 * Exercises the sensor manager as its users see it: a shared table of devices, fetched as copies
 * and changed through edit callbacks, plus one in-process CAN bus per adapter. Devices enter the
 * table by being put there, or are learned from frames once a unit is expected on an adapter. A
 * send delivers to subscribers before it returns, so tests assert right after sending. Age and
 * timeout checks compare stored ticks with a manual clock that the tests advance. Since the
 * manager is a single instance, the fixture resets it around each case.
 */
#include "zysensors/zysensors.h"

#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Sensors;
using namespace QuiloProtocol;

namespace {

using Bytes = std::vector<unsigned char>;

// A clean library and a manual clock per case.
class SensorManagerTest : public testing::Test
{
protected:
    void SetUp() override { manager->reset(); }
    void TearDown() override { manager->reset(); }

    // Must stay declared before start. Members are initialised in declaration order, so start then
    // reads the manual clock and expected ticks can be written as start plus the advances made.
    ZyClock::ManualClockScope clock;
    SensorManager* manager = SensorManager::getInstance();
    const std::uint64_t start = ZyClock::TickClock::now();
};

// Builds a working unit with a good reading, ready to be put in the table. The manager pointer is
// null here; copies fetched from the table carry the manager instead.
LKS70SensorComponent component(int id, int cua, double min, double max, unsigned char quality)
{
    LKS70SensorComponent c(nullptr, id, cua);
    c.setReading(min, max, quality);
    c.setComponentStatus(LKS70_COMPONENT_OPERATIONAL);
    return c;
}

// The frame the distance node sends to start unit `nodeId` (network management).
_TGENERIC_CAN_FRAME nmtStart(unsigned char nodeId)
{
    // Only the first two data bytes are set below. The other six are left to the frame type's own
    // initialisation, and SendGenCanMsgPutsTheFrameOnItsAdaptersBus expects them to be zero.
    _TGENERIC_CAN_FRAME f;
    f.identifier = 0x000;
    f.dataLength = 8;
    // In CANopen network management, command 1 starts a node and the second byte names which one.
    f.data[0] = 0x01;
    f.data[1] = nodeId;
    return f;
}

} // namespace

TEST(SensorManagerInstance, OneInstanceForAllThreads)
{
    // Nodes on the updater thread and tests on their own threads share one library.
    std::vector<SensorManager*> seen(8, nullptr);
    // Each thread writes its own element of a vector that is already at full size, so the threads
    // need no lock between them. The index is captured by value because the loop goes on changing
    // it.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = SensorManager::getInstance(); });
    // The joins must come before the results are read, or the checks would race with the writes.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<SensorManager*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], SensorManager::getInstance());
}

TEST_F(SensorManagerTest, UnknownIdGivesADefaultObjectThatReportsItselfNotFound)
{
    // A node configured with a wrong id gets a harmless object, never a crash.
    const LKS70SensorComponent c = manager->getLKS70SensorComponent(9, -1);
    EXPECT_FALSE(c.getIsFound());
    EXPECT_FALSE(c.getIsDataValid());
    // The default object still carries the id and adapter that were asked for, here 9 and -1, so a
    // node can report which device is missing.
    EXPECT_EQ(c.GetSensorID(), 9);
    EXPECT_EQ(c.GetCUAID(), -1);
    EXPECT_EQ(c.getManager(), manager);
    EXPECT_EQ(c.GetSensorType(), SENSOR_TYPE_LKS70_COMPONENT);
    EXPECT_FALSE(isLKS70ComponentWorking(c.getComponentStatus()));
    double min = -1, max = -1;
    unsigned char quality = 7;
    // The not-found status is distinct from LKS70_NO_MEASUREMENT, which a device in the table
    // gives before its first reading.
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_NOT_FOUND);

    const LKS70Sensor s = manager->getLKS70Sensor(9, -1);
    EXPECT_FALSE(s.getIsFound());
    double a, b, c2, d;
    unsigned char q1, q2;
    EXPECT_EQ(s.getDistance(a, b, q1, c2, d, q2), ELKS70STATUS::LKS70_NOT_FOUND);

    QuiloCommProtocol p = manager->getQuiloCommProtocol(91, -1);
    EXPECT_FALSE(p.getIsFound());
    EXPECT_TRUE(p.GetCopyOfValues().empty());
    unsigned char message[8] = {0x00, 0x00, 0x00, 0x0A, 0, 0, 0, 0};
    EXPECT_FALSE(p.SendValue(message, 2)) << "an unknown device has no adapter to send on";
    // The refused SendValue() does not count as an unserved frame. That count rises for frames
    // handed to the manager for an adapter without a bus.
    EXPECT_EQ(manager->getUnservedFrameCount(), 0u);
}

TEST_F(SensorManagerTest, DeviceCopiesAreCopies)
{
    // A node's object changes only when the node fetches again, whatever the library does meanwhile.
    manager->putLKS70SensorComponent(component(5, 1, 0.50, 0.52, 90));
    LKS70SensorComponent copy = manager->getLKS70SensorComponent(5, -1);
    ASSERT_TRUE(copy.getIsFound());

    // The edit runs on the table's own object and returns true because unit 5 exists. It changes
    // reading, status, error count and text together, so the checks below can compare each of them
    // in the old copy and in a fresh one.
    ASSERT_TRUE(manager->updateLKS70SensorComponent(5, [](LKS70SensorComponent& c) {
        c.setReading(0.70, 0.90, 10, ELKS70STATUS::LKS70_MEASUREMENT_ERROR);
        c.setComponentStatus(LKS70_COMPONENT_STOPPED);
        c.setErrorCount(4);
        c.setStatusText("Stopped");
    }));

    double min, max;
    unsigned char quality;
    EXPECT_EQ(copy.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    // Exact comparison of doubles is fine here: the same literal is stored and handed back with no
    // arithmetic in between.
    EXPECT_EQ(min, 0.50);
    EXPECT_EQ(max, 0.52);
    EXPECT_EQ(quality, 90);
    EXPECT_EQ(copy.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_EQ(copy.GetErrorCount(), 0u);

    // The same query as before the edit; only fetching again brings the new state. The reading's
    // numbers stay available even though the status is now an error.
    const LKS70SensorComponent fresh = manager->getLKS70SensorComponent(5, -1);
    EXPECT_EQ(fresh.getDistance(min, max, quality), ELKS70STATUS::LKS70_MEASUREMENT_ERROR);
    EXPECT_EQ(max, 0.90);
    EXPECT_EQ(fresh.getComponentStatus(), LKS70_COMPONENT_STOPPED);
    EXPECT_EQ(fresh.GetErrorCount(), 4u);
    EXPECT_EQ(fresh.getStatus(), "Stopped");

    // Received protocol values, too.
    manager->putQuiloCommProtocol(QuiloCommProtocol(nullptr, 91, 2));
    unsigned char m[QUILO_MESSAGE_SIZE];
    BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, 1.5, m);
    // The tick is passed in by the caller, so this path needs no bus traffic and no clock
    // movement.
    ASSERT_TRUE(manager->receiveQuiloMessage(91, m, start));
    const QuiloCommProtocol before = manager->getQuiloCommProtocol(91, -1);
    BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, 2.5, m);
    ASSERT_TRUE(manager->receiveQuiloMessage(91, m, start + 10));
    // The object fetched between the two messages keeps 1.5 while the table already holds 2.5.
    // at() throws if the number is missing, so a lost record fails the test instead of reading as
    // zero.
    EXPECT_EQ(before.GetCopyOfValues().at(QUILO_VALUE_rKorvexLength).GetValue(), 1.5);
    EXPECT_EQ(manager->getQuiloCommProtocol(91, -1).GetCopyOfValues().at(QUILO_VALUE_rKorvexLength).GetValue(), 2.5);
}

TEST_F(SensorManagerTest, AdapterArgumentSelectsTheDevicesAdapter)
{
    // -1 takes the device wherever it sits; another number must match its adapter.
    manager->putLKS70Sensor(LKS70Sensor(nullptr, 3, 2));
    // The sensor has id 3 on adapter 2, so -1 and 2 find it while 1 does not, although the id
    // itself is known.
    EXPECT_TRUE(manager->getLKS70Sensor(3, -1).getIsFound());
    EXPECT_TRUE(manager->getLKS70Sensor(3, 2).getIsFound());
    EXPECT_FALSE(manager->getLKS70Sensor(3, 1).getIsFound());
    EXPECT_FALSE(manager->getLKS70Sensor(4, -1).getIsFound());
    // The return value is how a caller learns that no device matched and that the edit changed
    // nothing.
    EXPECT_FALSE(manager->updateLKS70Sensor(4, [](LKS70Sensor&) {}));
    // An id of 256 does not fit in the one byte used for node ids, and is refused with an
    // exception instead of being cut down to 0.
    EXPECT_THROW(manager->putLKS70Sensor(LKS70Sensor(nullptr, 256, 2)), std::invalid_argument);
}

TEST_F(SensorManagerTest, FedDeviceStateReachesTheCopies)
{
    // Tests and simulated devices set what the nodes report: health, errors, message age, status.
    LKS70SensorComponent c(nullptr, 6, 1);
    // Validity is set by hand and no reading is given. The copy below therefore reports valid data
    // while getDistance() still answers LKS70_NO_MEASUREMENT: the two are separate answers.
    c.setDataValid(true);
    c.setErrorCount(3);
    // The manual clock stands still during this test, so the elapsed time is start - (start - 250)
    // = 250.
    c.setLastMessageTick(start - 250);
    c.setStatusText("Slave running");
    manager->putLKS70SensorComponent(c);

    const LKS70SensorComponent copy = manager->getLKS70SensorComponent(6, -1);
    EXPECT_TRUE(copy.getIsFound());
    EXPECT_TRUE(copy.getIsDataValid());
    EXPECT_EQ(copy.GetErrorCount(), 3u);
    EXPECT_EQ(copy.getElapsedTimeFromLastMessage(), 250u);
    EXPECT_EQ(copy.getStatus(), "Slave running");
    EXPECT_EQ(copy.getManager(), manager);
    // The presets differ from what is expected, so the zeros below prove that getDistance() writes
    // its outputs even when it has nothing to report.
    double min = -1, max = -1;
    unsigned char quality = 9;
    EXPECT_EQ(copy.getDistance(min, max, quality), ELKS70STATUS::LKS70_NO_MEASUREMENT);
    EXPECT_EQ(min, 0.0);
    EXPECT_EQ(quality, 0) << "outputs are defined even without a reading";

    LKS70Sensor rvq(nullptr, 4, 1);
    // The arguments are two groups of minimum, maximum and quality, and getDistance() hands them
    // back in the same order.
    rvq.setReading(1.0, 1.2, 40, 1.1, 1.3, 41);
    // These values are stored as given, next to the reading and not derived from it. Only a few
    // slots are filled, each through the member of its slot, flag or number, that is read back
    // later.
    LKS70SensorValues values;
    values.masterValid.tick = 77;
    values.masterValid.value.flag = true;
    values.slaveMax.value.number = 1.3;
    values.distance = 1.15;
    values.distanceValid = true;
    rvq.setSensorValues(values);
    manager->putLKS70Sensor(rvq);
    LKS70Sensor rvqCopy = manager->getLKS70Sensor(4, -1);
    double a, b, c2, d;
    unsigned char q1, q2;
    EXPECT_EQ(rvqCopy.getDistance(a, b, q1, c2, d, q2), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(std::vector<double>({a, b, c2, d}), std::vector<double>({1.0, 1.2, 1.1, 1.3}));
    EXPECT_EQ(q1, 40);
    EXPECT_EQ(q2, 41);
    EXPECT_EQ(rvqCopy.getSensorValues()->masterValid.tick, 77u);
    EXPECT_TRUE(rvqCopy.getSensorValues()->masterValid.value.flag);
    EXPECT_EQ(rvqCopy.getSensorValues()->slaveMax.value.number, 1.3);
    EXPECT_TRUE(rvqCopy.getSensorValues()->distanceValid);
}

// Sweeps 132 states, from -1 to 130, so that unlisted and negative numbers are also shown to count
// as not working. Just two of them may pass.
TEST(LKS70Status, ComponentsWorkInStates1And8Only)
{
    // The distance node restarts a unit in any other state.
    for (int state = -1; state <= 130; ++state)
    {
        LKS70SensorComponent c;
        c.setComponentStatus(state);
        EXPECT_EQ(isLKS70ComponentWorking(c.getComponentStatus()), state == 1 || state == 8) << state;
    }
}

TEST(LKS70SensorValues, FlagIsTheFirstByteOfTheSlotWhateverWasWrittenLast)
{
    // Reading a slot's flag after writing its number tells whether the first byte is non-zero,
    // without loading a byte that is no bool; writing the flag sets that byte to 0 or 1 only.
    const struct { double number; bool flag; } cases[] = {
        {1.3, true}, {1.0, false}, {-1.0, false}, {0.0, false}, {5e-324, true}, {0.1, true},
    };
    // The expected flags follow from how a little-endian double lies in memory. 1.3 is
    // 0x3FF4CCCCCCCCCCCD, so its first byte is 0xCD and the flag is true. 1.0 is
    // 0x3FF0000000000000, so its first byte is 0 and the flag is false, although the number is not
    // zero. 5e-324 has just the lowest bit set, which gives true.
    for (const auto& c : cases)
    {
        LKS70TimedValue entry;
        entry.value.number = c.number;
        const bool flag = entry.value.flag;
        EXPECT_EQ(flag, c.flag) << c.number;
        // Checks that the value is a proper bool. One loaded straight from a byte such as 0xCD
        // could compare or branch inconsistently.
        EXPECT_EQ(flag ? 1 : 0, c.flag ? 1 : 0) << c.number;
    }
    LKS70ValueSlot slot;
    slot.number = 1.3;
    slot.flag = false;
    // Copying the slot out with memcpy shows its raw bytes without reading it through an unrelated
    // type.
    unsigned char bytes[sizeof slot];
    std::memcpy(bytes, &slot, sizeof slot);
    EXPECT_EQ(bytes[0], 0);
    // Byte 7 is the top byte of the earlier 1.3, which starts with 0x3F. Clearing the flag must
    // leave it alone, so the slot then holds neither 1.3 nor a clean zero.
    EXPECT_EQ(bytes[7], 0x3F) << "only the first byte changes";
    slot.flag = true;
    std::memcpy(bytes, &slot, sizeof slot);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_TRUE(slot.flag);
}

// The set drops equal texts, so twelve codes must leave twelve entries. A new code above 11 needs
// both the loop bound and this count raised.
TEST(LKS70Status, EveryCodeHasItsOwnText)
{
    // The node's status line names the code; no two codes may read alike.
    std::set<wxString> texts;
    for (int code = 0; code <= 11; ++code)
    {
        const wxString text = LKS70Sensor::getLKS70Status(static_cast<ELKS70STATUS>(code));
        EXPECT_FALSE(text.empty()) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 12u);
    EXPECT_EQ(LKS70Sensor::getLKS70Status(ELKS70STATUS::LKS70_OK), "OK");
    // An unlisted code still gets a readable text with its number in it, so a status line can show
    // what was received.
    EXPECT_EQ(LKS70Sensor::getLKS70Status(static_cast<ELKS70STATUS>(42)), "Unknown LKS-70 status 42");
    static_assert(sizeof(ELKS70STATUS) == 4, "32 bits wide");
}

TEST_F(SensorManagerTest, SendGenCanMsgPutsTheFrameOnItsAdaptersBus)
{
    // The distance node's start frames reach an observer on the unit's adapter; others are counted.
    manager->putLKS70SensorComponent(component(5, 1, 0, 0, 0));
    // The bus for adapter 1 exists because a unit on that adapter was put in the table; no
    // openBus() call is needed.
    const std::shared_ptr<CanBus> bus = manager->getBus(1);
    ASSERT_NE(bus, nullptr) << "a device's adapter is served";
    // Declared before the subscription because the callback writes into it. Locals are destroyed
    // in reverse order, so the vector outlives the subscription object.
    std::vector<CanBusFrame> seen;
    CanSubscription unit = bus->subscribe([&](const CanBusFrame& f) { seen.push_back(f); });

    _TGENERIC_CAN_FRAME frame = nmtStart(5);
    EXPECT_EQ(manager->sendGenCanMsg(1, &frame, false), CanSendResult::Sent);
    // Delivery happens inside the send, so the frame is already here without any waiting. The
    // ASSERT guards the element accesses below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tick, start);
    // Frames sent through the manager carry the host endpoint, which is how the library tells its
    // own frames from those of devices.
    EXPECT_EQ(seen[0].sender, kCanEndpointHost);
    EXPECT_EQ(Bytes(seen[0].frame.data, seen[0].frame.data + 8), (Bytes{1, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bus->getRecord().size(), 1u);

    EXPECT_EQ(manager->sendGenCanMsg(4, &frame, false), CanSendResult::NoAdapter);
    EXPECT_EQ(manager->sendGenCanMsg(-1, &frame, false), CanSendResult::NoAdapter);
    EXPECT_EQ(manager->getUnservedFrameCount(4), 1u);
    // Adapters 4 and -1 each had one frame refused. Asking for adapter 4 gives 1, and asking
    // without an argument gives the sum, 2.
    EXPECT_EQ(manager->getUnservedFrameCount(), 2u);
    // A null frame is refused before anything reaches the bus, even though adapter 1 is served, so
    // the observer still has one frame.
    EXPECT_EQ(manager->sendGenCanMsg(1, nullptr, false), CanSendResult::InvalidFrame);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SensorManagerTest, SimulatedUnitAnswersStartFramesThroughTheManager)
{
    // An observer may update the device table from its callback: no library lock is held there.
    LKS70SensorComponent stopped(nullptr, 5, 1);
    stopped.setComponentStatus(LKS70_COMPONENT_PRE_OPERATIONAL);
    manager->putLKS70SensorComponent(stopped);
    // The callback runs within sendGenCanMsg() on the same thread. If the table lock were held at
    // that point, the edit would throw std::logic_error, as
    // CallingTheManagerFromADeviceEditIsRefused shows for nested calls.
    CanSubscription unit = manager->openBus(1)->subscribe([&](const CanBusFrame& f) {
        if (f.frame.identifier == 0x000 && f.frame.data[0] == 0x01 && f.frame.data[1] == 5)
            manager->updateLKS70SensorComponent(5, [](LKS70SensorComponent& c) {
                c.setComponentStatus(LKS70_COMPONENT_OPERATIONAL);
            });
    });
    _TGENERIC_CAN_FRAME frame = nmtStart(5);
    manager->sendGenCanMsg(1, &frame, false);
    // The status has already changed when the send returns, so a node sees the unit working at its
    // next fetch.
    EXPECT_TRUE(isLKS70ComponentWorking(manager->getLKS70SensorComponent(5, -1).getComponentStatus()));
}

TEST_F(SensorManagerTest, ProtocolMessagesGoOutUnderTheDevicesIdentifier)
{
    // The node hands over the 8 bytes; the library frames them for the controller.
    manager->putQuiloCommProtocol(QuiloCommProtocol(nullptr, 91, 2));
    std::vector<CanBusFrame> seen;
    CanSubscription controller = manager->getBus(2)->subscribe([&](const CanBusFrame& f) { seen.push_back(f); });

    // A fetched copy is enough for sending: it knows its manager and adapter, and the frame goes
    // out on the real bus of adapter 2.
    QuiloCommProtocol p = manager->getQuiloCommProtocol(91, -1);
    unsigned char message[8] = {0x02, 0x22, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00};
    EXPECT_TRUE(p.SendValue(message, 1));
    ASSERT_EQ(seen.size(), 1u);
    // The device id is added to a base identifier. Device 91 gets base + 91, sent as an extended
    // frame with all 8 bytes unchanged.
    EXPECT_EQ(seen[0].frame.identifier, QUILO_CAN_ID_TO_CONTROLLER + 91);
    EXPECT_EQ(seen[0].frame.extendedId, 1u);
    EXPECT_EQ(seen[0].frame.dataLength, 8u);
    EXPECT_EQ(Bytes(seen[0].frame.data, seen[0].frame.data + 8), Bytes(message, message + 8));

    EXPECT_FALSE(p.SendValue(message, 5));
    EXPECT_FALSE(p.SendValue(nullptr, 1));
    // This object has neither a manager nor a device in the table, so there is nothing to send
    // through and the call answers false.
    EXPECT_FALSE(QuiloCommProtocol(nullptr, 0, 0).SendValue(message, 1)) << "the node's unbound object";
    EXPECT_EQ(seen.size(), 1u);

    // The fault makes the bus fail the next frame. SendValue() must pass that on as false and not
    // report success just because the adapter exists.
    manager->getBus(2)->setFault(CAN_FAULT_FAIL_NEXT_FRAME);
    EXPECT_FALSE(p.SendValue(message, 1));
}

TEST_F(SensorManagerTest, ControllerMessagesOnTheBusBecomeReceivedRecords)
{
    // A simulated controller's values and acks arrive as records with their arrival tick.
    QuiloCommProtocol device(nullptr, 91, 2);
    // The device's lifetime is copied into each received value, where it is read back as 300
    // below.
    device.setReceivedValueLifetime(300);
    manager->putQuiloCommProtocol(device);
    const std::shared_ptr<CanBus> bus = manager->getBus(2);
    const CanEndpointId controller = CanBus::newEndpoint();
    unsigned char m[QUILO_MESSAGE_SIZE];
    // Captures the message buffer by reference, so each call frames whatever was built last. Build
    // first and then send; the order matters.
    auto fromController = [&](unsigned char id) {
        return MakeFrame(QUILO_CAN_ID_FROM_CONTROLLER, id, m);
    };

    BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, 12.5, m);
    bus->send(fromController(91), controller);
    // Separates the value from the acks in time: the length is stamped start, both acks start +
    // 10.
    ZyClock::TickClock::advance(10);
    BuildAckMessage(QUILO_VALUE_diSetHoleLength, true, m);
    bus->send(fromController(91), controller);
    BuildAckMessage(QUILO_VALUE_byStartDrill, false, m);
    bus->send(fromController(91), controller);

    QuiloValueMap values = manager->getQuiloCommProtocol(91, -1).GetCopyOfValues();
    ASSERT_EQ(values.size(), 3u);
    const QuiloValue& length = values.at(QUILO_VALUE_rKorvexLength);
    EXPECT_EQ(length.GetValue(), 12.5);
    EXPECT_EQ(length.GetValueType(), QUILO_TYPE_FLOAT32);
    EXPECT_EQ(length.GetValueNo(), QUILO_VALUE_rKorvexLength);
    EXPECT_EQ(length.GetTickCount(), start);
    EXPECT_EQ(length.GetLifeTimeTickCount(), 300);
    // A plain value also creates a record, but without an acknowledgement. Being present in the
    // map does not mean that a command was acknowledged.
    EXPECT_FALSE(length.GetIsAckReceivedYet());
    EXPECT_TRUE(values.at(QUILO_VALUE_diSetHoleLength).GetIsAckReceivedYet());
    EXPECT_TRUE(values.at(QUILO_VALUE_diSetHoleLength).GetIsAckOK());
    EXPECT_EQ(values.at(QUILO_VALUE_diSetHoleLength).GetTickCount(), start + 10);
    EXPECT_TRUE(values.at(QUILO_VALUE_byStartDrill).GetIsAckReceivedYet());
    // Received and OK are separate answers. This ack did arrive, but it carries a refusal, so a
    // caller must test both.
    EXPECT_FALSE(values.at(QUILO_VALUE_byStartDrill).GetIsAckOK());

    // A later value for an acknowledged number is no second acknowledgement.
    ZyClock::TickClock::advance(10);
    BuildValueMessage(QUILO_VALUE_diSetHoleLength, QUILO_TYPE_INT32, 30000.0, m);
    bus->send(fromController(91), controller);
    // There is one record per value number. The new value replaces the ack record at start + 20,
    // so an ack must be read before the next value for the same number arrives.
    const QuiloValue after = manager->getQuiloCommProtocol(91, -1).GetCopyOfValues().at(QUILO_VALUE_diSetHoleLength);
    EXPECT_FALSE(after.GetIsAckReceivedYet());
    EXPECT_EQ(after.GetValue(), 30000.0);
    EXPECT_EQ(after.GetTickCount(), start + 20);

    // Broken messages, other devices, other directions.
    const unsigned char broken[8] = {0x09, 0x28, 0, 0, 0, 0, 0, 0};
    // The bytes go into the shared buffer because fromController() sends from there.
    std::copy(broken, broken + 8, m);
    bus->send(fromController(91), controller);
    // The same broken bytes, now for device 92. No such device is in the table, so the frame
    // counts as unrouted and not as a rejected message of device 91.
    bus->send(fromController(92), controller);
    BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, 99.0, m);
    // A well-formed value for device 91, but under the identifier of the opposite direction. If it
    // were taken in, the length would read 99.0 instead of 12.5.
    bus->send(MakeFrame(QUILO_CAN_ID_TO_CONTROLLER, 91, m), controller);

    const QuiloCommProtocol p = manager->getQuiloCommProtocol(91, -1);
    EXPECT_EQ(p.GetCopyOfValues().at(QUILO_VALUE_rKorvexLength).GetValue(), 12.5);
    EXPECT_EQ(p.getRejectedMessageCount(), 1u);
    // Four good messages: the length, two acks and the later value. The broken one appears in the
    // rejected count instead.
    EXPECT_EQ(p.getReceivedMessageCount(), 4u);
    // The last good message came at start + 20, which is also the present tick.
    EXPECT_EQ(p.getElapsedTimeFromLastMessage(), 0u);
    EXPECT_EQ(manager->getUnroutedFrameCount(), 1u);
}

TEST_F(SensorManagerTest, ControllerAcknowledgesFromItsObserverWithinOneSend)
{
    // A scripted controller on the bus: the node's command goes out, the ack is in the table on return.
    manager->putQuiloCommProtocol(QuiloCommProtocol(nullptr, 91, 2));
    const std::shared_ptr<CanBus> bus = manager->getBus(2);
    std::vector<QuiloMessage> heard;
    // Declared on its own before it is assigned, because the callback needs the subscription's
    // endpoint. The callback first runs on a send further down, when the assignment is complete.
    CanSubscription controller;
    controller = bus->subscribe([&](const CanBusFrame& f) {
        unsigned char id = 0;
        QuiloMessage q;
        // Skips frames that do not travel towards the controller, its own ack among them, and
        // messages that do not parse. The device id is taken from the frame and reused for the
        // answer.
        if (!IsProtocolFrame(f.frame, QUILO_CAN_ID_TO_CONTROLLER, id) || !ParseMessage(f.frame.data, q))
            return;
        heard.push_back(q);
        if (q.expectsAck)
        {
            unsigned char ack[QUILO_MESSAGE_SIZE];
            BuildAckMessage(q.number, true, ack);
            // A send from inside a delivery: the bus has to accept it while the command's own send
            // is still in progress. It goes out under the controller's endpoint, so the manager
            // treats it as traffic from a device.
            bus->send(MakeFrame(QUILO_CAN_ID_FROM_CONTROLLER, id, ack), controller.endpoint());
        }
    });

    QuiloCommProtocol p = manager->getQuiloCommProtocol(91, -1);
    ZyClock::TickClock::advance(5);
    unsigned char calibrate[8] = {0x02, 0x22, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00};
    ASSERT_TRUE(p.SendValue(calibrate, 1));

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].number, QUILO_VALUE_byDepthCalibration);
    EXPECT_EQ(heard[0].value, 1.0);
    const QuiloValue ack = manager->getQuiloCommProtocol(91, -1).GetCopyOfValues().at(QUILO_VALUE_byDepthCalibration);
    EXPECT_TRUE(ack.GetIsAckReceivedYet());
    EXPECT_TRUE(ack.GetIsAckOK());
    // Command and ack share one tick, because the clock does not move during the nested sends.
    EXPECT_EQ(ack.GetTickCount(), start + 5);
    const std::vector<CanBusFrame> record = bus->getRecord();
    ASSERT_EQ(record.size(), 2u);
    // The command is recorded first although the ack's send finishes first, so the record follows
    // the order in which the sends began.
    EXPECT_EQ(record[0].frame.identifier, QUILO_CAN_ID_TO_CONTROLLER + 91);
    EXPECT_EQ(record[1].frame.identifier, QUILO_CAN_ID_FROM_CONTROLLER + 91);
}

TEST_F(SensorManagerTest, ToXmlDescribesDeviceAndReceivedValues)
{
    // The node's status info shows what the controller last said.
    QuiloCommProtocol device(nullptr, 91, 2);
    device.setStatusText("Controller <online>");
    manager->putQuiloCommProtocol(device);
    unsigned char m[QUILO_MESSAGE_SIZE];
    BuildValueMessage(QUILO_VALUE_rSaveHoleLevel, QUILO_TYPE_FLOAT32, 3.25, m);
    // An explicit tick keeps the expected text independent of the clock.
    manager->receiveQuiloMessage(91, m, 1234);

    const std::string xml = manager->getQuiloCommProtocol(91, -1).ToXML();
    // The checks look for fragments, so other attributes may follow, but the order and spelling
    // inside each fragment are fixed.
    EXPECT_NE(xml.find("<QuiloCommProtocol id=\"91\" cua=\"2\" found=\"true\""), std::string::npos) << xml;
    // Status text is free text, so its angle brackets must be escaped or the attribute would break
    // the XML.
    EXPECT_NE(xml.find("status=\"Controller &lt;online&gt;\""), std::string::npos) << xml;
    // QUILO_VALUE_rSaveHoleLevel is written as number 41 and QUILO_TYPE_FLOAT32 as type 11. 3.25
    // is exact in binary, so it prints without rounding digits.
    EXPECT_NE(xml.find("<value no=\"41\" type=\"11\" value=\"3.25\" tick=\"1234\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("</QuiloCommProtocol>"), std::string::npos) << xml;
}

TEST_F(SensorManagerTest, ResetForgetsDevicesBusesAndCounts)
{
    // Every case starts from an empty library.
    manager->putLKS70SensorComponent(component(5, 1, 0, 0, 0));
    _TGENERIC_CAN_FRAME frame = nmtStart(5);
    // Adapter 9 has no bus, so this raises the unserved count that the reset must bring back to
    // zero.
    manager->sendGenCanMsg(9, &frame, false);
    // Holding the shared pointer keeps the bus object alive after the manager lets go of it, so it
    // can still be queried at the end.
    const std::shared_ptr<CanBus> old = manager->getBus(1);

    manager->reset();
    EXPECT_FALSE(manager->getLKS70SensorComponent(5, -1).getIsFound());
    EXPECT_EQ(manager->getBus(1), nullptr);
    // Checked before the next send, because that send has no adapter either and would count as
    // unserved again.
    EXPECT_EQ(manager->getUnservedFrameCount(), 0u);
    EXPECT_EQ(manager->sendGenCanMsg(1, &frame, false), CanSendResult::NoAdapter);
    EXPECT_TRUE(old->getRecord().empty());
}

TEST_F(SensorManagerTest, CallingTheManagerFromADeviceEditIsRefused)
{
    // An edit runs under the table lock; re-entering would deadlock, so it is a contract error.
    manager->putLKS70SensorComponent(component(5, 1, 0, 0, 0));
    _TGENERIC_CAN_FRAME frame = nmtStart(5);
    // The exception is thrown inside the edit and must travel out through
    // updateLKS70SensorComponent() to the caller.
    EXPECT_THROW(manager->updateLKS70SensorComponent(5, [&](LKS70SensorComponent&) {
        manager->sendGenCanMsg(1, &frame, false);
    }),
                 std::logic_error);
    // A fetch is refused as well, although it only reads: it needs the same lock that the edit
    // already holds.
    EXPECT_THROW(manager->updateLKS70SensorComponent(5, [&](LKS70SensorComponent&) {
        manager->getLKS70SensorComponent(5, -1);
    }),
                 std::logic_error);
    // The lock was released on the way out.
    EXPECT_TRUE(manager->getLKS70SensorComponent(5, -1).getIsFound());
    // Had the exception left the lock held or the edit marked as running, this send and the fetch
    // before it would hang or throw.
    EXPECT_EQ(manager->sendGenCanMsg(1, &frame, false), CanSendResult::Sent);
}

TEST_F(SensorManagerTest, FeedingAndSendingFromSeveralThreads)
{
    // The updater thread fetches and sends while a simulated device updates the table.
    manager->putLKS70SensorComponent(component(5, 1, 0.5, 0.5, 90));
    // Unit and protocol device share adapter 1, so both threads send on the same bus and contend
    // for it as well as for the table.
    manager->putQuiloCommProtocol(QuiloCommProtocol(nullptr, 91, 1));
    const std::shared_ptr<CanBus> bus = manager->getBus(1);
    // Leaves ample room for the 1000 frames that the two threads send.
    bus->setRecordCapacity(10000);
    const CanEndpointId controller = CanBus::newEndpoint();

    // The fetched values are not checked, since they depend on how the threads interleave. What
    // matters is that fetching, sending and copying the map work while the other thread writes.
    std::thread node([&] {
        for (int i = 0; i < 500; ++i)
        {
            LKS70SensorComponent c = manager->getLKS70SensorComponent(5, -1);
            double min, max;
            unsigned char q;
            c.getDistance(min, max, q);
            _TGENERIC_CAN_FRAME f = nmtStart(5);
            manager->sendGenCanMsg(1, &f, false);
            manager->getQuiloCommProtocol(91, -1).GetCopyOfValues();
        }
    });
    std::thread device([&] {
        unsigned char m[QUILO_MESSAGE_SIZE];
        for (int i = 0; i < 500; ++i)
        {
            manager->updateLKS70SensorComponent(5, [i](LKS70SensorComponent& c) { c.setReading(i, i, 90); });
            BuildValueMessage(QUILO_VALUE_rKorvexLength, QUILO_TYPE_FLOAT32, i, m);
            bus->send(MakeFrame(QUILO_CAN_ID_FROM_CONTROLLER, 91, m), controller);
        }
    });
    // The totals are final only after both threads have ended, so the checks wait for the joins.
    node.join();
    device.join();
    EXPECT_EQ(bus->getCounters().sent, 1000u);
    // Each thread sends 500 frames, which makes 1000 on the bus, but just the controller's 500 are
    // messages for device 91.
    EXPECT_EQ(manager->getQuiloCommProtocol(91, -1).getReceivedMessageCount(), 500u);
    // A single thread sends the values in order, so the last one stored is 499 however the threads
    // interleaved.
    EXPECT_EQ(manager->getQuiloCommProtocol(91, -1).GetCopyOfValues().at(QUILO_VALUE_rKorvexLength).GetValue(), 499.0);
}

TEST_F(SensorManagerTest, UnitsAreLearnedFromTheirFramesAndGoOfflineWhenSilent)
{
    // A unit on a bus of another process: the library knows it only by its frames.
    manager->expectLKS70Unit(5, 1);
    const std::shared_ptr<CanBus> bus = manager->openBus(1);
    const CanEndpointId unit = CanBus::newEndpoint();
    EXPECT_FALSE(manager->getLKS70SensorComponent(5, -1).getIsFound());

    bus->send(makeLKS70Reading(5, {0.5, 0.52, 90, ELKS70STATUS::LKS70_OK}), unit);
    LKS70SensorComponent c = manager->getLKS70SensorComponent(5, 1);
    ASSERT_TRUE(c.getIsFound());
    double min = 0, max = 0;
    unsigned char quality = 0;
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(min, 0.5);
    EXPECT_EQ(max, 0.52);
    EXPECT_EQ(quality, 90);
    // A reading makes the unit known and its distance readable, but the state comes from
    // heartbeats, so data is not valid until one arrives.
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OFFLINE) << "no heartbeat yet";
    EXPECT_FALSE(c.getIsDataValid());

    ZyClock::TickClock::advance(40);
    bus->send(makeLKS70Heartbeat(5, kLks70NmtOperational), unit);
    c = manager->getLKS70SensorComponent(5, 1);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_TRUE(c.getIsDataValid());
    EXPECT_EQ(c.getLastMessageTick(), start + 40);

    // Pre-operational: not working, whatever the reading says.
    bus->send(makeLKS70Heartbeat(5, kLks70NmtPreOperational), unit);
    EXPECT_FALSE(manager->getLKS70SensorComponent(5, 1).getIsDataValid());
    bus->send(makeLKS70Heartbeat(5, kLks70NmtOperational), unit);

    // Heartbeats alone: the reading grows old first, then the unit is gone once
    // nothing at all is heard. The reading was sent at the start.
    ZyClock::TickClock::advance(kLks70ReadingTimeoutMs - 40);
    // The reading is now 40 + (kLks70ReadingTimeoutMs - 40) ticks old, exactly the timeout, and
    // still counts. The tick after this one makes it too old.
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 1).getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    ZyClock::TickClock::advance(1);
    // Keeps the unit itself alive, so that the timeout below can only come from the age of the
    // reading.
    bus->send(makeLKS70Heartbeat(5, kLks70NmtOperational), unit);
    c = manager->getLKS70SensorComponent(5, 1);
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    bus->send(makeLKS70Reading(5, {0.5, 0.52, 90, ELKS70STATUS::LKS70_OK}), unit);
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 1).getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);

    // The heartbeat consumer: silent for the timeout is still there, a tick more is gone.
    ZyClock::TickClock::advance(kLks70HeartbeatTimeoutMs);
    // Both frames are now kLks70HeartbeatTimeoutMs old. The unit is still operational while its
    // reading has timed out, so the reading timeout must stay the shorter of the two.
    c = manager->getLKS70SensorComponent(5, 1);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT);
    ZyClock::TickClock::advance(1);
    c = manager->getLKS70SensorComponent(5, 1);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OFFLINE);
    EXPECT_FALSE(c.getIsDataValid());
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_MEASUREMENT_TIMEOUT);
    // Going offline changes state and validity, not the stored numbers. Callers must look at the
    // returned status before using the outputs.
    EXPECT_EQ(min, 0.5) << "the last reading stays";

    // Back on the bus.
    bus->send(makeLKS70Heartbeat(5, kLks70NmtOperational), unit);
    bus->send(makeLKS70Reading(5, {0.5, 0.52, 90, ELKS70STATUS::LKS70_OK}), unit);
    c = manager->getLKS70SensorComponent(5, 1);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
}

TEST_F(SensorManagerTest, UnitFramesOnlyReachAUnitOnTheirAdapter)
{
    // A unit that the table holds (put by a simulated unit or a test) takes its frames
    // but is not aged by the heartbeat consumer.
    manager->putLKS70SensorComponent(component(5, 1, 0.1, 0.2, 50));
    const CanEndpointId unit = CanBus::newEndpoint();
    manager->openBus(2)->send(makeLKS70Reading(5, {0.7, 0.8, 99, ELKS70STATUS::LKS70_OK}), unit);
    // Both frames carry the same numbers, so the reading alone could not tell which one was taken.
    // This count shows that the one on adapter 2 was turned away.
    EXPECT_EQ(manager->getForeignFrameCount(2), 1u);
    EXPECT_EQ(manager->getUnroutedFrameCount(), 0u) << "only controller frames are unrouted";
    manager->getBus(1)->send(makeLKS70Reading(5, {0.7, 0.8, 99, ELKS70STATUS::LKS70_OK}), unit);
    // Ten heartbeat timeouts pass without a frame. A unit learned from the bus would be offline by
    // now, but this one was put, so it keeps its state and its reading stays LKS70_OK.
    ZyClock::TickClock::advance(10 * kLks70HeartbeatTimeoutMs);
    const LKS70SensorComponent c = manager->getLKS70SensorComponent(5, -1);
    double min = 0, max = 0;
    unsigned char quality = 0;
    EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(min, 0.7);
    EXPECT_EQ(c.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);

    // A frame that made a unit, then a put: the put wins and the consumer lets it be.
    manager->expectLKS70Unit(9, 2);
    manager->getBus(2)->send(makeLKS70Heartbeat(9, kLks70NmtOperational), unit);
    // A heartbeat alone is enough to create an expected unit, on the adapter where it was heard.
    EXPECT_EQ(manager->getLKS70SensorComponent(9, 2).GetCUAID(), 2);
    manager->putLKS70SensorComponent(component(9, 2, 0.3, 0.4, 60));
    ZyClock::TickClock::advance(10 * kLks70HeartbeatTimeoutMs);
    EXPECT_EQ(manager->getLKS70SensorComponent(9, 2).getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);

    // The library's own frames (host endpoint) are not heard back.
    manager->sendFrame(2, makeLKS70Heartbeat(10, kLks70NmtOperational));
    EXPECT_FALSE(manager->getLKS70SensorComponent(10, -1).getIsFound());
}

TEST_F(SensorManagerTest, TheSameNodeIdsOnTwoAdaptersAreTwoUnits)
{
    // Node ids are per bus: units 5 and 6 on adapters 1 and 2 each read their own bus, whoever spoke first.
    for (const int cua : {1, 2})
        for (const unsigned char id : {5, 6})
            manager->expectLKS70Unit(id, cua);
    const CanEndpointId units = CanBus::newEndpoint();
    // Sends the heartbeat and then a reading, which together make a unit operational with a good
    // distance. Each unit gets its own minimum, so a mix-up between adapters would show in the
    // value.
    const auto speak = [&](int cua, unsigned char id, double min) {
        manager->openBus(cua)->send(makeLKS70Heartbeat(id, kLks70NmtOperational), units);
        manager->openBus(cua)->send(makeLKS70Reading(id, {min, min + 0.02, 90, ELKS70STATUS::LKS70_OK}), units);
    };
    // Adapter 2 speaks first on purpose: a table that let the first adapter heard claim an id
    // would give the wrong units below.
    speak(2, 5, 0.8);
    speak(2, 6, 0.9);
    speak(1, 5, 0.5);
    speak(1, 6, 0.6);
    const struct
    {
        int cua;
        unsigned char id;
        double min;
    } expected[] = {{1, 5, 0.5}, {1, 6, 0.6}, {2, 5, 0.8}, {2, 6, 0.9}};
    for (const auto& e : expected)
    {
        const LKS70SensorComponent c = manager->getLKS70SensorComponent(e.id, e.cua);
        double min = 0, max = 0;
        unsigned char quality = 0;
        ASSERT_TRUE(c.getIsFound()) << int(e.id) << " on " << e.cua;
        EXPECT_EQ(c.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
        // Each minimum must come through the frame as exactly the double that was sent.
        EXPECT_EQ(min, e.min) << int(e.id) << " on " << e.cua;
        EXPECT_EQ(c.GetCUAID(), e.cua);
    }
    EXPECT_EQ(manager->getForeignFrameCount(1) + manager->getForeignFrameCount(2), 0u);

    // An id on two adapters names no unit without its adapter, for reading and for editing.
    EXPECT_FALSE(manager->getLKS70SensorComponent(5, -1).getIsFound());
    // With units on both adapters, -1 and the edit without an adapter find no single match. They
    // fail instead of picking one, so callers that know the adapter should pass it.
    EXPECT_FALSE(manager->updateLKS70SensorComponent(5, [](LKS70SensorComponent&) {}));
    // This overload names the adapter. The stop must reach unit 5 on adapter 2 and leave its
    // namesake operational.
    EXPECT_TRUE(manager->updateLKS70SensorComponent(
        5, 2, [](LKS70SensorComponent& c) { c.setComponentStatus(LKS70_COMPONENT_STOPPED); }));
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 2).getComponentStatus(), LKS70_COMPONENT_STOPPED);
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 1).getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);

    // Unit 5 on adapter 2 falls silent; its namesake on adapter 1 goes on.
    ZyClock::TickClock::advance(kLks70HeartbeatTimeoutMs);
    // Refreshes unit 5 on adapter 1 at the last tick before the timeout. One tick later it was
    // heard 1 tick ago, while the one on adapter 2 is at timeout + 1.
    speak(1, 5, 0.5);
    ZyClock::TickClock::advance(1);
    // The earlier edit to stopped does not exempt the unit from ageing: it was learned from
    // frames, not put, so silence still takes it offline.
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 2).getComponentStatus(), LKS70_COMPONENT_OFFLINE);
    EXPECT_EQ(manager->getLKS70SensorComponent(5, 1).getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);

    // Two put units of one id stand side by side too.
    manager->reset();
    manager->putLKS70SensorComponent(component(7, 1, 0.1, 0.2, 50));
    manager->putLKS70SensorComponent(component(7, 2, 0.3, 0.4, 60));
    double min = 0, max = 0;
    unsigned char quality = 0;
    manager->getLKS70SensorComponent(7, 1).getDistance(min, max, quality);
    EXPECT_EQ(min, 0.1);
    manager->getLKS70SensorComponent(7, 2).getDistance(min, max, quality);
    EXPECT_EQ(min, 0.3);
}

TEST_F(SensorManagerTest, ForeignUnitFramesChangeNothingAndAreCountedPerAdapter)
{
    // Any CANopen device sends heartbeats and PDOs: only the units the tree uses on an adapter take them there.
    manager->putLKS70SensorComponent(component(5, 1, 0.5, 0.52, 90)); // a simulated unit
    // Expected on adapter 1 but not heard there yet. The reading for id 6 on adapter 2 must not
    // bring this unit into being.
    manager->expectLKS70Unit(6, 1);
    const CanEndpointId device = CanBus::newEndpoint();
    const std::shared_ptr<CanBus> bus1 = manager->openBus(1);
    const std::shared_ptr<CanBus> bus2 = manager->openBus(2);
    // Differs from the reading of unit 5 in every number, so a frame taken by mistake would change
    // the result.
    const LKS70Reading far{1.5, 1.6, 99, ELKS70STATUS::LKS70_OK};

    // A foreign node 0x10, and the tree's ids heard on the adapter where the tree does not use them.
    bus1->send(makeLKS70Heartbeat(0x10, kLks70NmtOperational), device);
    bus1->send(makeLKS70Reading(0x10, far), device);
    bus2->send(makeLKS70Heartbeat(5, kLks70NmtPreOperational), device);
    bus2->send(makeLKS70Reading(5, far), device);
    bus2->send(makeLKS70Reading(6, far), device);
    EXPECT_FALSE(manager->getLKS70SensorComponent(0x10, -1).getIsFound());
    EXPECT_FALSE(manager->getLKS70SensorComponent(5, 2).getIsFound());
    EXPECT_FALSE(manager->getLKS70SensorComponent(6, -1).getIsFound()) << "unit 6 is still unheard on adapter 1";
    // Here -1 does find unit 5: the frames on adapter 2 created no second one, so the id is still
    // unique.
    const LKS70SensorComponent five = manager->getLKS70SensorComponent(5, -1);
    double min = 0, max = 0;
    unsigned char quality = 0;
    EXPECT_EQ(five.getDistance(min, max, quality), ELKS70STATUS::LKS70_OK);
    EXPECT_EQ(min, 0.5);
    EXPECT_EQ(five.getComponentStatus(), LKS70_COMPONENT_OPERATIONAL);
    EXPECT_EQ(manager->getForeignFrameCount(1), 2u);
    // Three frames but two ids, since 5 was heard twice: the count goes by frame and the id list
    // by node.
    EXPECT_EQ(manager->getForeignFrameCount(2), 3u);
    EXPECT_EQ(manager->getForeignNodeIds(1), std::set<unsigned char>({0x10}));
    EXPECT_EQ(manager->getForeignNodeIds(2), std::set<unsigned char>({5, 6}));

    // A bus full of foreign devices, heard again and again: the table and the id lists stay bounded.
    for (int round = 0; round < 3; ++round)
        for (unsigned char id = 1; id <= 127; ++id)
            bus1->send(makeLKS70Heartbeat(id, kLks70NmtOperational), device);
    // Stops at 254 because an unsigned char is always below 256, so a bound of 256 would never end
    // the loop. Unit 6 is found now, since the heartbeats above were its first frames on adapter
    // 1.
    for (unsigned char id = 0; id < 255; ++id)
        for (const int cua : {1, 2})
            EXPECT_EQ(manager->getLKS70SensorComponent(id, cua).getIsFound(), cua == 1 && (id == 5 || id == 6))
                << int(id) << " on " << cua;
    // Ids 1 to 127 without units 5 and 6 leave 125. Node 0x10 was already listed and adds nothing.
    EXPECT_EQ(manager->getForeignNodeIds(1).size(), 125u);
    // The two early frames of node 0x10 plus three rounds of 125 make 377; frames are counted each
    // time, while the id list no longer grows.
    EXPECT_EQ(manager->getForeignFrameCount(1), 2u + 3 * 125);

    manager->reset();
    EXPECT_EQ(manager->getForeignFrameCount(1), 0u);
    EXPECT_TRUE(manager->getForeignNodeIds(2).empty());
}
