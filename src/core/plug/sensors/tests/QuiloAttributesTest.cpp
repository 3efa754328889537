// The protocol node's attributes: texts that are not taken are reported once at
// load, and the node keeps working with the value it uses instead.

#include "QuiloCommProtocolNode.h"

#include "core/CoreBase.h"
#include "zyclock/TickClock.h"
#include "zylog/Streamer.h"
#include "zysensors/SensorManager.h"

#include <gtest/gtest.h>

#include <string>

using CoreUnit::QuiloCommProtocolNode;
using CoreUnit::String;

namespace {

// A controller node under a root, loaded from one attribute text besides a usable id and device id.
class QuiloAttributes : public ::testing::Test
{
protected:
    void SetUp() override { Sensors::SensorManager::getInstance()->reset(); }
    void TearDown() override { Sensors::SensorManager::getInstance()->reset(); }

    QuiloCommProtocolNode* load(const char* key, const char* text)
    {
        auto* node = new QuiloCommProtocolNode(&root, "Drill");
        node->setAttribute("id", "91");
        node->setAttribute("device_id", "1");
        node->setAttribute(key, text);
        node->readAttributes();
        return node;
    }

    static std::string saved(QuiloCommProtocolNode& node, const char* key)
    {
        node.writeAttributes();
        return node.getAttribute(key, "").utf8();
    }

    ZyClock::ManualClockScope clock;
    CoreUnit::CoreBase root{"Core"};
};

} // namespace

TEST_F(QuiloAttributes, IntervalThatIsNotPositiveAndFiniteIsRefusedForTheDefault)
{
    // "0", negative and non-finite intervals give one record naming the text; the node keeps 0.02 s,
    // so its first update registers it for periodic updates (heartbeat and sending go on).
    for (const char* text : {"0", "-0.5", "-0", "inf", "nan", "soon"})
    {
        SCOPED_TRACE(text);
        ZyLog::ScopedCapture capture;
        QuiloCommProtocolNode* node = load("auto_update_interval", text);
        const auto records = capture.recordsOf("readAttributes", 3);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find("/Core/Drill: attribute \"auto_update_interval\" = \"" + std::string(text) + "\""),
                  std::string::npos)
            << records[0].text;
        EXPECT_NE(records[0].text.find("using 0.02"), std::string::npos) << records[0].text;

        node->Update();
        EXPECT_TRUE(node->isAutoUpdaterEnabled());
        EXPECT_EQ(saved(*node, "auto_update_interval"), "0.02");
        root.deleteChild(node);
    }
}

TEST_F(QuiloAttributes, TextsThatDoNotConvertAreReportedOnceAndSavedAsTheValuesInUse)
{
    // Each attribute names its fallback in one record at load; a save writes what the node uses.
    const struct { const char* key; const char* text; const char* used; } cases[] = {
        {"ack_timeout", "soon", "500"},
        {"device_id", "five", "1"},
        {"id", "x91", "91"},
        {"auto_update_interval", "0,05", "0.02"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        ZyLog::ScopedCapture capture;
        QuiloCommProtocolNode* node = load(c.key, c.text);
        const auto records = capture.recordsOf("readAttributes", 3);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find("\"" + std::string(c.key) + "\" = \"" + c.text + "\""), std::string::npos)
            << records[0].text;
        EXPECT_NE(records[0].text.find(std::string("using ") + c.used), std::string::npos) << records[0].text;
        EXPECT_EQ(saved(*node, c.key), c.used);
        root.deleteChild(node);
    }
}

TEST_F(QuiloAttributes, UsableTextsAreTakenWithoutARecord)
{
    // Values that convert, small positive intervals included, are used as they stand.
    ZyLog::ScopedCapture capture;
    QuiloCommProtocolNode* node = load("auto_update_interval", "0.005");
    node->setAttribute("ack_timeout", "250");
    node->readAttributes();
    EXPECT_TRUE(capture.recordsOf("readAttributes").empty());
    EXPECT_EQ(saved(*node, "auto_update_interval"), "0.005");
    EXPECT_EQ(saved(*node, "ack_timeout"), "250");
}
