/*
 * Checks when a Quilo protocol device counts as healthy, judged by how recently its controller was
 * heard. Frames go onto an in-process bus under a fresh endpoint, the manager stores them for the
 * device, and each check fetches a new copy to ask whether its data is valid. The clock is manual,
 * so message age moves only when a test advances it. The manager is one shared instance, so the
 * fixture resets it before and after each case.
 */
#include "zysensors/zysensors.h"
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

using namespace Sensors;

namespace {

constexpr unsigned char kDevice = 91;
constexpr int kAdapter = 2;

class ProtocolHealth : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager->reset();
        // The reset comes first because it forgets devices; putting device 91 also makes the bus
        // on adapter 2 available for controllerSends().
        manager->putQuiloCommProtocol(QuiloCommProtocol(nullptr, kDevice, kAdapter));
    }
    void TearDown() override { manager->reset(); }

    // A value message from the controller, arriving through the bus now.
    void controllerSends()
    {
        unsigned char message[QuiloProtocol::QUILO_MESSAGE_SIZE];
        QuiloProtocol::BuildValueMessage(40, 11, 1.5, message);
        manager->getBus(kAdapter)->send(
            QuiloProtocol::MakeFrame(QuiloProtocol::QUILO_CAN_ID_FROM_CONTROLLER, kDevice, message),
            CanBus::newEndpoint());
    }
    // Fetches a new copy on each call, since an object fetched earlier would not show later
    // messages or edits.
    bool healthy() { return manager->getQuiloCommProtocol(kDevice, -1).getIsDataValid(); }

    ZyClock::ManualClockScope clock;
    SensorManager* manager = SensorManager::getInstance();
};

} // namespace

TEST_F(ProtocolHealth, HealthyFromTheFirstMessageUntilALifetimeOfSilence)
{
    // Health follows the controller's traffic: none before a message, up to and including one lifetime after it.
    EXPECT_FALSE(healthy()) << "never heard from";
    controllerSends();
    EXPECT_TRUE(healthy());
    ZyClock::TickClock::advance(QuiloCommProtocol::kDefaultReceivedLifetimeMs);
    EXPECT_TRUE(healthy()) << "exactly one lifetime old";
    // The limit is inclusive: an age equal to the lifetime is healthy, and lifetime + 1 is not.
    ZyClock::TickClock::advance(1);
    EXPECT_FALSE(healthy()) << "one tick past the lifetime";
    controllerSends();
    EXPECT_TRUE(healthy()) << "talking again";
}

TEST_F(ProtocolHealth, LifetimeIsTheDevicesOwnAndNegativeNeverRunsOut)
{
    manager->updateQuiloCommProtocol(kDevice, [](QuiloCommProtocol& p) { p.setReceivedValueLifetime(100); });
    controllerSends();
    ZyClock::TickClock::advance(101);
    EXPECT_FALSE(healthy());

    // No new message is sent here. The one already 101 ticks old against a limit of 100 becomes
    // valid again, so health is worked out from the current lifetime and not latched.
    manager->updateQuiloCommProtocol(kDevice, [](QuiloCommProtocol& p) { p.setReceivedValueLifetime(-1); });
    ZyClock::TickClock::advance(1000000);
    EXPECT_TRUE(healthy());
}

TEST_F(ProtocolHealth, ForcedStateWinsUntilCleared)
{
    // A test can force either answer regardless of traffic, and hand control back.
    manager->updateQuiloCommProtocol(kDevice, [](QuiloCommProtocol& p) { p.setDataValid(true); });
    EXPECT_TRUE(healthy()) << "forced healthy without any message";
    // Gives the traffic rule a healthy answer, so the forced false has something to override and
    // clearing it shows true with no further message.
    controllerSends();
    manager->updateQuiloCommProtocol(kDevice, [](QuiloCommProtocol& p) { p.setDataValid(false); });
    EXPECT_FALSE(healthy()) << "forced unhealthy while talking";
    manager->updateQuiloCommProtocol(kDevice, [](QuiloCommProtocol& p) { p.clearDataValid(); });
    EXPECT_TRUE(healthy()) << "back to the traffic rule";
}

TEST_F(ProtocolHealth, UnknownDeviceAndMalformedMessagesAreNotHealth)
{
    // Device 92 was never put, so the fetch returns a default object instead of failing.
    EXPECT_FALSE(manager->getQuiloCommProtocol(kDevice + 1, -1).getIsDataValid());
    unsigned char garbage[QuiloProtocol::QUILO_MESSAGE_SIZE] = {9, 40, 0, 0, 0, 0, 0, 0};
    // Hands the bytes straight to the manager, without the bus, so the rejection shows up as the
    // return value.
    EXPECT_FALSE(manager->receiveQuiloMessage(kDevice, garbage, ZyClock::TickClock::now()));
    EXPECT_FALSE(healthy()) << "a rejected message is not a sign of a working controller";
}
