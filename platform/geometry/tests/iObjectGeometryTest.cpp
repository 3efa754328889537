/*
 * Pins down how isOk questions an object, using a mock in place of a real geometry. The first
 * three tests script the has-answers and check which questions are asked, in what order and where
 * they stop. The last one bypasses isOk and checks that key values without a name pass through the
 * virtual call. Unmet expectations are reported when each test's mock is destroyed.
 */
#include "GeometryMath/iObjectGeometry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::InSequence;
using ::testing::Return;

namespace {

// Mocks every pure virtual method but leaves isOk alone, so the tests run the real implementation
// against scripted answers.
class MockGeometry : public Math::Geometry::iObjectGeometry
{
public:
    MOCK_METHOD(Vector3d, getPosition, (ValueKey), (override));
    MOCK_METHOD(bool, hasPosition, (ValueKey), (override));
    MOCK_METHOD(bool, isPositionConfigured, (ValueKey), (override));
    MOCK_METHOD(Quat, getOrientation, (ValueKey), (override));
    MOCK_METHOD(bool, hasOrientation, (ValueKey), (override));
    MOCK_METHOD(bool, isOrientationConfigured, (ValueKey), (override));
    MOCK_METHOD(Vector3d, getScale, (ValueKey), (override));
    MOCK_METHOD(bool, hasScale, (ValueKey), (override));
    MOCK_METHOD(bool, isScaleConfigured, (ValueKey), (override));
    MOCK_METHOD(double, getHeading, (ValueKey), (override));
    MOCK_METHOD(bool, hasHeading, (ValueKey), (override));
    MOCK_METHOD(bool, isHeadingConfigured, (ValueKey), (override));
    MOCK_METHOD(Vector3d, getVelocity, (ValueKey), (override));
    MOCK_METHOD(bool, hasVelocity, (ValueKey), (override));
    MOCK_METHOD(bool, isVelocityConfigured, (ValueKey), (override));
    MOCK_METHOD(Vector3d, getGravitationVector, (ValueKey), (override));
    MOCK_METHOD(bool, hasGravitationVector, (ValueKey), (override));
    MOCK_METHOD(bool, isGravitationVectorConfigured, (ValueKey), (override));
};

} // namespace

TEST(iObjectGeometry, IsOkAsksFiveQuantitiesInOrderUnderTheDefaultKey)
{
    // With nothing available, isOk asks position, scale, orientation, heading, gravitation, then says false.
    MockGeometry geometry;
    // Ties the expectations below to the order in which they are written; without it any order of
    // the five calls would pass.
    InSequence order;
    EXPECT_CALL(geometry, hasPosition(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasScale(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasOrientation(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasHeading(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasGravitationVector(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    // No argument list means any key, so a velocity question under another key would fail too.
    EXPECT_CALL(geometry, hasVelocity).Times(0);
    EXPECT_FALSE(geometry.isOk());
}

TEST(iObjectGeometry, IsOkStopsAtTheFirstAvailableQuantity)
{
    // A true answer ends the questions.
    MockGeometry geometry;
    // No sequence here: this test is about where the questions end, and the order is checked
    // above.
    EXPECT_CALL(geometry, hasPosition(VALUE_KEY_DEFAULT)).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasScale(VALUE_KEY_DEFAULT)).WillOnce(Return(true));
    // These would fail if the || chain were replaced by something that evaluates all operands,
    // such as |.
    EXPECT_CALL(geometry, hasOrientation).Times(0);
    EXPECT_CALL(geometry, hasHeading).Times(0);
    EXPECT_CALL(geometry, hasGravitationVector).Times(0);
    EXPECT_TRUE(geometry.isOk());
}

TEST(iObjectGeometry, VelocityAloneDoesNotMakeAnObjectOk)
{
    // An object whose only valid quantity is its velocity is not ok.
    MockGeometry geometry;
    // Only sets an answer and demands no call. It would make the object ok if isOk ever asked for
    // the velocity.
    ON_CALL(geometry, hasVelocity).WillByDefault(Return(true));
    // All five must say false, or isOk would stop early and the remaining expectations would go
    // unmet.
    EXPECT_CALL(geometry, hasPosition).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasScale).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasOrientation).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasHeading).WillOnce(Return(false));
    EXPECT_CALL(geometry, hasGravitationVector).WillOnce(Return(false));
    EXPECT_FALSE(geometry.isOk());
}

TEST(iObjectGeometry, KeysBeyondTheNamedOnesReachTheObjectUnchanged)
{
    // Any key is a valid value: objects answer keys they do not know, so 7 or 255 must arrive intact.
    MockGeometry geometry;
    for (const int key : {3, 7, 9, 255})
    {
        // Well defined only because ValueKey has int as its fixed underlying type; otherwise 255
        // would lie outside the enum's range.
        const auto valueKey = static_cast<ValueKey>(key);
        // The answer depends on the key, 3.5 for 7 and 127.5 for 255, so a changed key cannot
        // return the right value. Halves of small integers are exact in a double, which allows the
        // plain comparison.
        EXPECT_CALL(geometry, getHeading(valueKey)).WillOnce(Return(0.5 * key));
        EXPECT_EQ(geometry.getHeading(valueKey), 0.5 * key);
    }
}
