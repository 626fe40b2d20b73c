// The exported headset calls end to end: a real headset made through veyr_createHeadset
// against the simulated runtime service in this process, read through the C functions, then
// destroyed.
#include "LocalSimService.h"
#include "support/LogCapture.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using VeyrTest::LogCapture;

namespace {

const auto kCapabilities = static_cast<Veyr_ClientCapabilities>(
    Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_OrientationTracking |
    Veyr_ClientCapabilities_PositionTracking | Veyr_ClientCapabilities_GazedObjectDetection);

// Retries a call for up to ten seconds until it succeeds (the first heartbeat maps the data).
Veyr_ErrorCode untilNone(const std::function<Veyr_ErrorCode()>& call)
{
    Veyr_ErrorCode code = call();
    for (int i = 0; i < 1000 && code != Veyr_ErrorCode_None; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        code = call();
    }
    return code;
}

// Waits for the next eye frame and fetches it, again while the outcome is one a loaded machine
// explains: the frame signal's location request expired unsent behind a heartbeat exchange, or a
// heartbeat expired and closed the slots (Connect_NotConnected); or the service's publishing
// thread, starved, posted no frame within the wait's 200 ms (API_Timeout). Any other outcome is
// returned at once, and a wait that never sees a frame still fails.
Veyr_ErrorCode nextFrame(Veyr_Headset handle, Veyr_FrameTimestamp* frame)
{
    Veyr_ErrorCode code = veyr_Headset_waitAndFetchNextEyeTrackingData(handle, frame);
    for (int i = 0; i < 20 && (code == Veyr_ErrorCode_Connect_NotConnected || code == Veyr_ErrorCode_API_Timeout);
         ++i)
        code = veyr_Headset_waitAndFetchNextEyeTrackingData(handle, frame);
    return code;
}

bool finite(const Veyr_Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

class HeadsetEntryPointsTest : public ::testing::Test {
protected:
    ~HeadsetEntryPointsTest() override
    {
        if (handle_)
            veyr_Headset_destroy(handle_);
        sim_.stop();
    }

    VeyrTest::LocalSimService sim_;
    LogCapture log_;
    Veyr_Headset handle_ = nullptr;
};

TEST_F(HeadsetEntryPointsTest, CreateReadAndDestroy)
{
    ASSERT_EQ(veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &handle_), Veyr_ErrorCode_None);
    ASSERT_NE(handle_, nullptr);
    Veyr_Vec3 left{}, right{};
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &left), Veyr_ErrorCode_API_NotRegistered)
        << "the operation's code passes through";

    ASSERT_EQ(veyr_Headset_registerCapabilities(handle_, kCapabilities), Veyr_ErrorCode_None);
    Veyr_FrameTimestamp frame{};
    ASSERT_EQ(untilNone([&] { return veyr_Headset_fetchEyeTrackingData(handle_, &frame); }), Veyr_ErrorCode_None);
    Veyr_FrameTimestamp next{};
    EXPECT_EQ(nextFrame(handle_, &next), Veyr_ErrorCode_None);
    EXPECT_GE(next.id, frame.id);
    EXPECT_EQ(nextFrame(handle_, nullptr), Veyr_ErrorCode_None);

    ASSERT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &left), Veyr_ErrorCode_None);
    ASSERT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Right, &right), Veyr_ErrorCode_None);
    EXPECT_TRUE(finite(left) && finite(right));
    Veyr_Vec3 five{};
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, static_cast<Veyr_Eye>(5), &five), Veyr_ErrorCode_None);
    EXPECT_EQ(five.x, right.x) << "every eye value but 0 reads the right eye";
    EXPECT_EQ(five.z, right.z);
    Veyr_Ray ray{};
    EXPECT_EQ(veyr_Headset_getCombinedGazeRay(handle_, &ray), Veyr_ErrorCode_None);
    EXPECT_TRUE(finite(ray.direction));

    ASSERT_EQ(untilNone([&] { return veyr_Headset_fetchPoseData(handle_, nullptr); }), Veyr_ErrorCode_None);
    Veyr_Pose pose{};
    EXPECT_EQ(veyr_Headset_getPose(handle_, &pose), Veyr_ErrorCode_None);
    EXPECT_NE(pose.orientation.w, 0.f);

    EXPECT_EQ(veyr_Headset_removeGazableObject(handle_, 42), Veyr_ErrorCode_API_InvalidArgument);

    ASSERT_EQ(veyr_Headset_destroy(handle_), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_getGazeVector(handle_, Veyr_Eye_Left, &left), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(veyr_Headset_destroy(handle_), Veyr_ErrorCode_API_InvalidArgument);
    handle_ = nullptr;
}

TEST_F(HeadsetEntryPointsTest, TwoHeadsetsAreTwoHandles)
{
    Veyr_Headset second = nullptr;
    ASSERT_EQ(veyr_createHeadset(kCapabilities, &handle_), Veyr_ErrorCode_None);
    ASSERT_EQ(veyr_createHeadset(kCapabilities, &second), Veyr_ErrorCode_None);
    EXPECT_NE(handle_, second);
    ASSERT_EQ(veyr_Headset_destroy(second), Veyr_ErrorCode_None);
    bool ready = false;
    EXPECT_EQ(veyr_Headset_isPositionReady(second, &ready), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_NE(veyr_Headset_isPositionReady(handle_, &ready), Veyr_ErrorCode_API_InvalidArgument);
}

// A headset whose handle could not be handed back would run on with no way to end it.
TEST_F(HeadsetEntryPointsTest, CreateWithoutAnOutputMakesNothing)
{
    EXPECT_EQ(veyr_createHeadset(kCapabilities, nullptr), Veyr_ErrorCode_API_NullInPointer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sim_.service().received().empty()) << "no headset connected";
}

// Counts and addresses from the application are checked before anything is read from them.
TEST_F(HeadsetEntryPointsTest, MalformedGazableObjectsAreRefused)
{
    ASSERT_EQ(veyr_createHeadset(kCapabilities, &handle_), Veyr_ErrorCode_None);
    Veyr_GazableObject object{};
    object.id = 1;
    object.pose.scale = {1, 1, 1};
    object.pose.rotation.w = 1;
    object.colliderCount = 2;
    EXPECT_EQ(veyr_Headset_registerGazableObject(handle_, &object), Veyr_ErrorCode_API_NullInPointer);

    Veyr_ObjectCollider collider{};
    collider.type = Veyr_ColliderType_Mesh;
    collider.shape.mesh.vertexCount = 3;
    collider.shape.mesh.triangleCount = 1;
    object.colliderCount = 1;
    object.colliders = &collider;
    EXPECT_EQ(veyr_Headset_registerGazableObject(handle_, &object), Veyr_ErrorCode_API_InvalidArgument)
        << "null vertices";

    // 3 x 0x55555556 wraps to 2 in 32 bits; in 64 it is far more than the two vertices given.
    const Veyr_Vec3 vertices[2] = {{0, 0, 0}, {1, 0, 0}};
    collider.shape.mesh.vertices = vertices;
    collider.shape.mesh.vertexCount = 2;
    collider.shape.mesh.triangleCount = 0x55555556u;
    EXPECT_EQ(veyr_Headset_registerGazableObject(handle_, &object), Veyr_ErrorCode_API_InvalidArgument);

    collider.type = Veyr_ColliderType_Sphere;
    collider.shape.sphereRadius = 1.f;
    EXPECT_EQ(veyr_Headset_registerGazableObject(handle_, &object), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_registerGazableObject(handle_, &object), Veyr_ErrorCode_Object_AlreadyRegistered);
    Veyr_ObjectPose pose = object.pose;
    EXPECT_EQ(veyr_Headset_updateGazableObject(handle_, 1, &pose), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Headset_removeGazableObject(handle_, 1), Veyr_ErrorCode_None);
}

} // namespace
