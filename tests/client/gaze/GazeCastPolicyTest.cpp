// Whether a fetch casts the gaze: the three policies, eye validity, and unknown policies.
#include "client/gaze/GazeCastPolicy.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Veyr;

// Checks the two decisions behind a gaze cast separately: whether one eye counts as valid, and
// whether a policy casts given the validity of both eyes. The first turns an error code and an eye
// state into a flag, and the second takes two such flags. A policy value outside the enum must
// throw, not fall back to an answer.
TEST(GazeCastPolicyTest, PoliciesByEyeValidity)
{
    struct Case {
        Veyr_GazeCastPolicy policy;
        bool left, right, cast;
    } cases[] = {
        {Veyr_GazeCastPolicy_EitherEyeValid, true, true, true},   {Veyr_GazeCastPolicy_EitherEyeValid, true, false, true},
        {Veyr_GazeCastPolicy_EitherEyeValid, false, true, true},  {Veyr_GazeCastPolicy_EitherEyeValid, false, false, false},
        {Veyr_GazeCastPolicy_BothEyesValid, true, true, true},    {Veyr_GazeCastPolicy_BothEyesValid, true, false, false},
        {Veyr_GazeCastPolicy_BothEyesValid, false, true, false},  {Veyr_GazeCastPolicy_Always, false, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldCastGaze(c.policy, c.left, c.right), c.cast) << c.policy << c.left << c.right;
}

TEST(GazeCastPolicyTest, EyeValidity)
{
    EXPECT_TRUE(isEyeValidForGazeCast(Veyr_ErrorCode_None, Veyr_EyeState_Opened));
    // Low accuracy still counts as valid, while missing new data or an eye that is not open does
    // not.
    EXPECT_TRUE(isEyeValidForGazeCast(Veyr_ErrorCode_Data_LowAccuracy, Veyr_EyeState_Opened));
    EXPECT_FALSE(isEyeValidForGazeCast(Veyr_ErrorCode_Data_NoUpdate, Veyr_EyeState_Opened));
    EXPECT_FALSE(isEyeValidForGazeCast(Veyr_ErrorCode_None, Veyr_EyeState_Closed));
    EXPECT_FALSE(isEyeValidForGazeCast(Veyr_ErrorCode_None, Veyr_EyeState_NotDetected));
}

TEST(GazeCastPolicyTest, UnknownPolicyThrows)
{
    for (int value : {3, 7, -1}) {
        try {
            shouldCastGaze(static_cast<Veyr_GazeCastPolicy>(value), true, true);
            // Reached only when nothing was thrown; the value tells which round failed.
            ADD_FAILURE() << value;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Encountered unknown gaze cast policy");
        }
    }
}
