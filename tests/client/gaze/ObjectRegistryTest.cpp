// The gaze-object registry: registration codes and log lines, updates and removals, and the
// gaze cast's decisions (tolerance, previous-result bonus, velocity stage, final decision).
#include "client/gaze/ObjectRegistry.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Veyr;

namespace {

Veyr_ObjectPose poseAt(Veyr_Vec3 position, Veyr_Vec3 velocity = {0, 0, 0}, Veyr_Quaternion rotation = {0, 0, 0, 1})
{
    return Veyr_ObjectPose{{1, 1, 1}, rotation, position, velocity};
}

Veyr_ObjectCollider sphere(float radius, Veyr_Vec3 centre = {0, 0, 0})
{
    Veyr_ObjectCollider c{};
    c.center = centre;
    c.type = Veyr_ColliderType_Sphere;
    c.shape.sphereRadius = radius;
    return c;
}

Veyr_GazableObject object(int32_t id, Veyr_ObjectPose pose, const std::vector<Veyr_ObjectCollider>& colliders,
                          uint32_t group = 1)
{
    return Veyr_GazableObject{id, pose, group, static_cast<uint32_t>(colliders.size()), colliders.data()};
}

Veyr_CameraObject camera(int32_t id, Veyr_ObjectPose pose = poseAt({0, 0, 0}), uint32_t mask = 1)
{
    return Veyr_CameraObject{id, pose, mask};
}

const glm::vec3 kOrigin(0.f);
const glm::vec3 kForward(0.f, 0.f, 1.f);

// Casts the same steady gaze once per 10 ms from t.
int32_t cast(ObjectRegistry& registry, uint64_t t, glm::vec3 direction = kForward)
{
    return registry.findGazedObject(kOrigin, direction, 5.f, Veyr_ErrorCode_None, t);
}

} // namespace

TEST(ObjectRegistryTest, RegistrationCodesAndLogLines)
{
    VeyrTest::LogCapture log;
    ObjectRegistry registry;
    const std::vector<Veyr_ObjectCollider> ball{sphere(1.f)};

    EXPECT_EQ(registry.registerObject(object(-1, poseAt({0, 0, 5}), ball)), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(registry.registerObject(object(3, poseAt({0, 0, 5}), ball)), Veyr_ErrorCode_None);
    EXPECT_EQ(registry.registerObject(object(3, poseAt({0, 0, 5}), ball)), Veyr_ErrorCode_Object_AlreadyRegistered);
    EXPECT_EQ(registry.registerObject(object(4, poseAt({0, 0, 5}), {})), Veyr_ErrorCode_None); // no colliders

    // A collider that cannot be built refuses the whole object, with the reason logged.
    const Veyr_Vec3 vertices[3] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    const int32_t indices[3] = {0, 1, 3};
    Veyr_ObjectCollider mesh{};
    mesh.type = Veyr_ColliderType_Mesh;
    mesh.shape.mesh = Veyr_ColliderMesh{vertices, 3, indices, 1, {}};
    EXPECT_EQ(registry.registerObject(object(5, poseAt({0, 0, 5}), {sphere(1.f), mesh})),
              Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log.contains(LogLevel::Error, "Failed to register gazable object. Error: Mesh has indicies outside of "
                                              "the provided vertex buffer"));
    Veyr_ObjectCollider unknown = sphere(1.f);
    unknown.type = static_cast<Veyr_ColliderType>(9);
    EXPECT_EQ(registry.registerObject(object(6, poseAt({0, 0, 5}), {unknown})), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log.contains(LogLevel::Error,
                             "Failed to register gazable object. Error: Encountered an unsupported collider type: 9"));
    EXPECT_FALSE(registry.removeObject(5));
    EXPECT_FALSE(registry.removeObject(6));

    // Logged once, on the first call although that call failed.
    int firstLines = 0;
    for (const auto& line : log.messages())
        firstLines += line.second == "First object added to registry";
    EXPECT_EQ(firstLines, 1);

    EXPECT_EQ(registry.registerCamera(camera(-1)), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(registry.registerCamera(camera(0)), Veyr_ErrorCode_None);
    EXPECT_EQ(registry.registerCamera(camera(0)), Veyr_ErrorCode_Object_AlreadyRegistered);

    EXPECT_FALSE(registry.updateObject(99, poseAt({0, 0, 0})));
    EXPECT_FALSE(registry.updateCamera(99, poseAt({0, 0, 0})));
    EXPECT_FALSE(registry.removeCamera(99));
    EXPECT_TRUE(registry.updateObject(3, poseAt({0, 0, 6})));
    EXPECT_TRUE(registry.updateCamera(0, poseAt({0, 0, 1})));
    EXPECT_TRUE(registry.removeObject(3));
    EXPECT_FALSE(registry.removeObject(3));
    EXPECT_TRUE(registry.removeCamera(0));
}

TEST(ObjectRegistryTest, GazeFindsTheSphereAhead)
{
    ObjectRegistry registry;
    const std::vector<Veyr_ObjectCollider> ball{sphere(1.f)};
    ASSERT_EQ(registry.registerObject(object(7, poseAt({0, 0, 5}), ball)), Veyr_ErrorCode_None);
    EXPECT_EQ(cast(registry, 1000), -1); // no camera: no scores

    ASSERT_EQ(registry.registerCamera(camera(0)), Veyr_ErrorCode_None);
    EXPECT_EQ(cast(registry, 1010), 7);
    EXPECT_EQ(cast(registry, 1020, {3, 0, 1}), -1); // looking well to the side
    EXPECT_TRUE(registry.updateObject(7, poseAt({5, 0, 5})));
    EXPECT_EQ(cast(registry, 1030, {1, 0, 1}), 7); // the object moved where the gaze went
    EXPECT_TRUE(registry.removeObject(7));
    EXPECT_EQ(cast(registry, 1040, {1, 0, 1}), -1);
}

TEST(ObjectRegistryTest, CameraPoseAndGroups)
{
    const std::vector<Veyr_ObjectCollider> ball{sphere(1.f)};
    const float h = std::sqrt(0.5f);
    {
        // A camera turned 90° about y looks along +x; one moved to z −5 sees the origin ahead.
        ObjectRegistry registry;
        registry.registerObject(object(1, poseAt({5, 0, 0}), ball));
        registry.registerCamera(camera(0, poseAt({0, 0, 0}, {0, 0, 0}, {0, h, 0, h})));
        EXPECT_EQ(cast(registry, 10), 1);
        EXPECT_TRUE(registry.updateCamera(0, poseAt({5, 0, -5})));
        EXPECT_EQ(cast(registry, 20), 1);
        EXPECT_TRUE(registry.updateCamera(0, poseAt({0, 0, -5})));
        EXPECT_EQ(cast(registry, 30), -1);
    }
    {
        // Group 2 is not seen by a camera of mask 1; an object without colliders never scores.
        ObjectRegistry registry;
        registry.registerObject(object(1, poseAt({0, 0, 5}), ball, 2));
        registry.registerObject(object(2, poseAt({0, 0, 5}), {}, 1));
        registry.registerCamera(camera(0, poseAt({0, 0, 0}), 1));
        EXPECT_EQ(cast(registry, 10), -1);
        registry.registerCamera(camera(1, poseAt({0, 0, 0}), 3));
        EXPECT_EQ(cast(registry, 20), 1);
    }
}

TEST(ObjectRegistryTest, UnusableGazeDirectionGazesNothing)
{
    // A zero or NaN direction used to make every score NaN, and NaN passes no distance test,
    // so an arbitrary object was named.
    ObjectRegistry registry;
    registry.registerObject(object(1, poseAt({0, 0, 5}), {sphere(1.f)}));
    registry.registerCamera(camera(0));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (glm::vec3 direction : {glm::vec3(0.f), glm::vec3(nan, 0, 1), glm::vec3(0, inf, 1)}) {
        EXPECT_EQ(cast(registry, 10, direction), -1);
        EXPECT_EQ(registry.findGazedObjectViaRaycast(kOrigin, direction, 4.f), -1);
    }
    EXPECT_EQ(registry.findGazedObject({nan, 0, 0}, kForward, 5.f, Veyr_ErrorCode_None, 20), -1);
    EXPECT_EQ(cast(registry, 30), 1);
}

TEST(ObjectRegistryTest, PreviousResultGetsTwiceTheTolerance)
{
    // A small sphere whose nearest point lies 0.15 beside the gaze at distance 5: beyond the
    // tolerance sum (about 0.105) but within twice it.
    const std::vector<Veyr_ObjectCollider> small{sphere(0.1f)};
    const Veyr_ObjectPose beside = poseAt({0.25f, 0, 5});
    {
        ObjectRegistry registry; // the last result starts at 0: id 0 has the bonus at once
        registry.registerObject(object(0, beside, small));
        registry.registerCamera(camera(0));
        EXPECT_EQ(cast(registry, 10), 0);
    }
    {
        ObjectRegistry registry;
        registry.registerObject(object(5, beside, small));
        registry.registerCamera(camera(0));
        EXPECT_EQ(cast(registry, 10), -1);
        registry.updateObject(5, poseAt({0.05f, 0, 5})); // clearly looked at
        EXPECT_EQ(cast(registry, 20), 5);
        registry.updateObject(5, beside); // now kept with the doubled tolerance
        EXPECT_EQ(cast(registry, 30), 5);
        registry.updateObject(5, poseAt({0.45f, 0, 5})); // beyond twice the tolerance
        EXPECT_EQ(cast(registry, 40), -1);
        registry.updateObject(5, beside); // no longer the previous result
        EXPECT_EQ(cast(registry, 50), -1);
    }
}

TEST(ObjectRegistryTest, SeveralCandidatesWaitForAValidGazeVelocity)
{
    // Two spheres on the gaze line: until the estimator holds three samples the velocity
    // stage has no valid score and decides for none; then the nearer one wins.
    ObjectRegistry registry;
    registry.registerObject(object(1, poseAt({0, 0, 8}), {sphere(1.f)}));
    registry.registerObject(object(2, poseAt({0, 0, 5}), {sphere(1.f)}));
    registry.registerCamera(camera(0));
    EXPECT_EQ(cast(registry, 100), -1);
    EXPECT_EQ(cast(registry, 110), -1);
    EXPECT_EQ(cast(registry, 120), 2);
    EXPECT_EQ(cast(registry, 120), 2); // a repeated time stamp adds no sample
}

TEST(ObjectRegistryTest, StillGazeFollowsTheStillObject)
{
    // The nearer sphere moves across the gaze at 1 unit/s while the gaze stays still: the
    // velocity stage keeps the farther still sphere although the final decision would prefer
    // the nearer one.
    ObjectRegistry registry;
    registry.registerObject(object(1, poseAt({0, 0, 10}), {sphere(0.5f)}));
    registry.registerObject(object(2, poseAt({0, 0, 5}), {sphere(0.5f)}));
    registry.updateObject(2, poseAt({0, 0, 5}, {1, 0, 0}));
    registry.registerCamera(camera(0));
    cast(registry, 100);
    cast(registry, 110);
    EXPECT_EQ(cast(registry, 120), 1);

    // Without the motion the nearer one wins.
    registry.updateObject(2, poseAt({0, 0, 5}));
    EXPECT_EQ(cast(registry, 130), 2);
}

// A time stamp seen again below the newest (a service clock that stepped back once) used to
// give a NaN gaze velocity marked valid: the velocity stage filtered nothing and the moving
// sphere was taken for the gazed one.
TEST(ObjectRegistryTest, StillGazeFollowsTheStillObjectWhateverTheClockDoes)
{
    const struct {
        const char* name;
        std::vector<uint64_t> stamps;
    } cases[] = {
        {"advancing after a step back", {200280, 200300, 200290, 200305}},
        {"the newest stamp seen again", {200280, 200300, 200290, 200300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectRegistry registry;
        registry.registerObject(object(1, poseAt({0, 0, 10}), {sphere(0.5f)}));
        registry.registerObject(object(2, poseAt({0, 0, 5}), {sphere(0.5f)}));
        registry.updateObject(2, poseAt({0, 0, 5}, {1, 0, 0}));
        registry.registerCamera(camera(0));
        int32_t id = -2;
        for (uint64_t t : c.stamps)
            id = cast(registry, t);
        EXPECT_EQ(id, 1);
    }
}

TEST(ObjectRegistryTest, TwoCamerasOnOneObjectNeedTheVelocityStage)
{
    ObjectRegistry registry;
    registry.registerObject(object(3, poseAt({0, 0, 5}), {sphere(1.f)}));
    registry.registerCamera(camera(0));
    registry.registerCamera(camera(1));
    EXPECT_EQ(cast(registry, 100), -1); // two scores, no valid velocity yet
    cast(registry, 110);
    EXPECT_EQ(cast(registry, 120), 3);
}

TEST(ObjectRegistryTest, RaycastPicksTheHitNearestTheDepth)
{
    ObjectRegistry registry;
    registry.registerObject(object(1, poseAt({0, 0, 5}), {sphere(1.f)}));  // hit at 4
    registry.registerObject(object(2, poseAt({0, 0, 10}), {sphere(1.f)})); // hit at 9
    registry.registerCamera(camera(0));
    EXPECT_EQ(registry.findGazedObjectViaRaycast(kOrigin, kForward, 3.f), 1);
    EXPECT_EQ(registry.findGazedObjectViaRaycast(kOrigin, kForward, 8.f), 2);
    EXPECT_EQ(registry.findGazedObjectViaRaycast(kOrigin, {0, 1, 0}, 8.f), -1);
    EXPECT_EQ(registry.lastResult(), 0); // untouched
}

TEST(ObjectRegistryTest, DepthAndBestVelocityStages)
{
    // The stages not used by the cast, run on maps of the test's own.
    ObjectRegistry registry;
    const std::vector<Veyr_ObjectCollider> ball{sphere(1.f)};
    ObjectRegistry::ObjectMap objects;
    objects.emplace(1, ObjectRegistry::Object(object(1, poseAt({0, 0, 5}), ball)));
    objects.emplace(2, ObjectRegistry::Object(object(2, poseAt({0, 0, 10}), ball)));
    ObjectRegistry::CameraMap cameras;
    cameras.emplace(0, ObjectRegistry::Camera(camera(0)));

    registry.updateAllScores(cameras, objects, kOrigin, kForward, 9.2f, 10);
    ASSERT_EQ(objects.at(1).scores.size(), 1u);
    EXPECT_NEAR(objects.at(1).scores[0].distance, 4.f, 1e-4f);
    EXPECT_NEAR(objects.at(2).scores[0].depthError, 0.2f, 1e-4f);
    EXPECT_TRUE(registry.gazeDepthFilter(objects));
    EXPECT_EQ(registry.lastResult(), 2);

    objects.at(1).scores[0].velocityError = 0.5f;
    objects.at(2).scores[0].velocityError = 0.7f;
    registry.showBestVelocityMatch(objects);
    EXPECT_EQ(registry.lastResult(), 1);
    EXPECT_FALSE(registry.finalizeFilter(2, 7));
    EXPECT_EQ(registry.lastResult(), 1);
}
