#include "ExtensionSensorNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

using CoreUnit::ExtensionSensorNode;

namespace {

// The extension node is abstract: this one stores a length as a derived node
// would and answers the rest of the geometry interface with nothing.
class MeasuredLength : public ExtensionSensorNode
{
public:
    MeasuredLength() : ExtensionSensorNode(nullptr, "length") {}

    void measure(double length) { mMeasurementDistance = applyDebugScaleToValue(length); }
    std::string classPath() const { return mClassPath.utf8(); }

    bool hasPosition(ValueKey) override { return false; }
    bool isPositionConfigured(ValueKey) override { return true; }
    Quat getOrientation(ValueKey) override { return Quat(); }
    bool hasOrientation(ValueKey) override { return false; }
    bool isOrientationConfigured(ValueKey) override { return false; }
    Vector3d getScale(ValueKey) override { return Vector3d(); }
    bool hasScale(ValueKey) override { return false; }
    bool isScaleConfigured(ValueKey) override { return false; }
    double getHeading(ValueKey) override { return 0.0; }
    bool hasHeading(ValueKey) override { return false; }
    bool isHeadingConfigured(ValueKey) override { return false; }
    Vector3d getVelocity(ValueKey) override { return Vector3d(); }
    bool hasVelocity(ValueKey) override { return false; }
    bool isVelocityConfigured(ValueKey) override { return false; }
    Vector3d getGravitationVector(ValueKey) override { return Vector3d(); }
    bool hasGravitationVector(ValueKey) override { return false; }
    bool isGravitationVectorConfigured(ValueKey) override { return false; }
};

void expectVector(const Vector3d& v, double x, double y, double z)
{
    EXPECT_DOUBLE_EQ(v.GetX(), x);
    EXPECT_DOUBLE_EQ(v.GetY(), y);
    EXPECT_DOUBLE_EQ(v.GetZ(), z);
}

std::vector<std::pair<std::string, std::string>> attributesOf(const CoreUnit::CoreElement& element)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& entry : element.getAttributeSet().entries())
        result.emplace_back(entry.first, entry.second.utf8());
    return result;
}

} // namespace

TEST(ExtensionSensorNode, PositionPerKeyWithOffsetAndInversion)
{
    // Only key 0 applies offset and sign; keys 1 and 2 give the raw length (not a unit
    // direction), others nothing.
    struct Case
    {
        bool inverted;
        int key;
        double y;
    };
    const Case cases[] = {
        {false, 0, 2.3}, {false, 1, 2.5}, {false, 2, -2.5}, {false, 3, 0.0},
        {true, 0, -2.3}, {true, 1, 2.5},  {true, 2, -2.5},  {true, 3, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("key " + std::to_string(c.key) + (c.inverted ? " inverted" : ""));
        MeasuredLength node;
        node.measure(2.5);
        node.setOffset(0.2);
        node.setInverted(c.inverted);
        expectVector(node.getPosition(static_cast<ValueKey>(c.key)), 0.0, c.y, 0.0);
    }
}

TEST(ExtensionSensorNode, InvertedDefaultPositionIsTheWholeVectorNegated)
{
    // Inversion multiplies the whole vector by -1, so x and z become negative zeros.
    MeasuredLength node;
    node.measure(1.0);
    node.setInverted(true);
    const Vector3d position = node.getPosition(VALUE_KEY_DEFAULT);
    EXPECT_TRUE(std::signbit(position.GetX()));
    EXPECT_TRUE(std::signbit(position.GetZ()));
    EXPECT_DOUBLE_EQ(position.GetY(), -1.0);
}

TEST(ExtensionSensorNode, FreshNodeIsAtTheOriginForEveryKey)
{
    // Nothing measured and no offset: every key answers the zero vector.
    MeasuredLength node;
    for (int key = 0; key <= 3; ++key)
        expectVector(node.getPosition(static_cast<ValueKey>(key)), 0.0, 0.0, 0.0);
    EXPECT_EQ(node.getMeasurementDistance(), 0.0);
    EXPECT_EQ(node.classPath(), "CoreUnit.iNode.SensorNode.ExtensionSensorNode");
}

TEST(ExtensionSensorNode, DebugScaleMultipliesUnlessZero)
{
    // A debug scale of 0 leaves values alone; any other scale, negative too, multiplies.
    const std::pair<const char*, double> cases[] = {{"0", 2.5}, {"2", 5.0}, {"-1", -2.5}};
    for (const auto& [scale, expected] : cases)
    {
        SCOPED_TRACE(scale);
        MeasuredLength node;
        node.setAttribute("debug_scale", scale);
        node.readAttributes();
        EXPECT_DOUBLE_EQ(node.applyDebugScaleToValue(2.5), expected);
        node.measure(2.5);
        EXPECT_DOUBLE_EQ(node.getMeasurementDistance(), expected);
    }
}

TEST(ExtensionSensorNode, LoadingReadsOffsetInversionAndScale)
{
    // The three keys are read after the base's; absent ones take 0, false and 0.
    MeasuredLength node;
    node.setAttribute("id", "4");
    node.setAttribute("offset", "0.125");
    node.setAttribute("invert", "true");
    node.setAttribute("debug_scale", "3");
    node.readAttributes();
    EXPECT_EQ(node.getSensorID(), 4);
    EXPECT_EQ(node.getOffset(), 0.125);
    EXPECT_TRUE(node.isInverted());
    EXPECT_EQ(node.applyDebugScaleToValue(1.0), 3.0);

    MeasuredLength bare;
    bare.setOffset(9.0);
    bare.setInverted(true);
    bare.readAttributes();
    EXPECT_EQ(bare.getOffset(), 0.0);
    EXPECT_FALSE(bare.isInverted());
    EXPECT_EQ(bare.applyDebugScaleToValue(1.0), 1.0);
}

TEST(ExtensionSensorNode, SavingWritesOffsetAndInversionButNotTheDebugScale)
{
    // Save order: offset, invert, then the base's enabled and cua_id; debug_scale stays as loaded.
    // The offset is written unclamped with nine decimals, and a false inversion is written too.
    const std::pair<double, bool> cases[] = {{0.3333333333333, true}, {-1.5, false}, {2.75, false}};
    const char* const offsets[] = {"0.333333333", "-1.5", "2.75"};
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& [offset, inverted] = cases[i];
        SCOPED_TRACE(offsets[i]);
        MeasuredLength node;
        node.setAttribute("debug_scale", "2");
        node.readAttributes();
        node.setOffset(offset);
        node.setInverted(inverted);
        node.writeAttributes();
        EXPECT_EQ(attributesOf(node), (std::vector<std::pair<std::string, std::string>>{{"debug_scale", "2"},
                                                                                        {"offset", offsets[i]},
                                                                                        {"invert", inverted ? "true" : "false"},
                                                                                        {"enabled", "true"},
                                                                                        {"cua_id", "-1"}}));
    }
}
