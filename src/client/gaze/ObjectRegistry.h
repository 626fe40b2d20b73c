// The application's gazable objects and cameras, and the gaze cast that names the object the
// user is looking at.
#pragma once

#include "VeyrClient.h"
#include "client/gaze/GazeCollider.h"
#include "client/gaze/GazeVelocityEstimator.h"
#include "client/gaze/TrsTransform.h"
#include "common/Exclusive.h"

#include <glm/glm.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Veyr {

// False when a component is NaN or infinite or the direction is zero: such a ray makes every
// score NaN, and a NaN passes no "too far" test, so it would name an arbitrary object.
bool isUsableGazeRay(const glm::vec3& origin, const glm::vec3& direction);

// What objects and cameras have in common: a pose, a velocity and an id.
class RegistryObject {
public:
    RegistryObject(const TrsTransform& pose, const glm::vec3& velocity, int32_t id)
        : pose_(pose), velocity_(velocity), id_(id)
    {
    }

    virtual void updatePose(const TrsTransform& pose) { pose_ = pose; }
    virtual void updateVelocity(const glm::vec3& velocity) { velocity_ = velocity; }
    virtual TrsTransform getPose() const { return pose_; }
    virtual glm::vec3 getVelocity() const { return velocity_; }
    int32_t id() const { return id_; }

protected:
    // Entries live by value in the registry's maps and are never deleted through this type.
    ~RegistryObject() = default;
    RegistryObject(RegistryObject&&) = default;
    RegistryObject& operator=(RegistryObject&&) = default;

    TrsTransform pose_;
    glm::vec3 velocity_;
    int32_t id_;
};

// Owned by the headset object; every member may be called from any application thread.
// Each map has its own lock, taken cameras before objects when both are needed. Registration
// answers with codes; allocation failures reach the caller as exceptions.
class ObjectRegistry {
public:
    // One camera and object pair of the latest cast. Lengths in scene units, velocities in
    // scene units per second.
    struct Score {
        float angle = 0.f;
        float velocityError = 0.f;
        bool velocityValid = false;
        float distance = 0.f;
        float separation = 0.f;
        float toleranceRadius = 0.f;
        float minimumRadius = 0.f;
        float velocityAllowance = 0.f;
        float depthError = 0.f;
        float depthTolerance = 0.f;
        bool filtered = false;
    };

    // A gazable object. Its pose lives in its colliders; the inherited pose and velocity keep
    // the registration values only.
    class Object final : public RegistryObject {
    public:
        // Builds the colliders of the description; throws when one cannot be built.
        explicit Object(const Veyr_GazableObject& description);
        Object(Object&&) = default;

        void updatePose(const TrsTransform& pose) override;
        void updateVelocity(const glm::vec3& velocity) override { ownVelocity = velocity; }

        std::vector<Score> scores; // emptied, not freed, by every cast
        uint32_t group;
        std::vector<std::unique_ptr<Collider>> colliders;
        glm::vec3 ownVelocity{0.f};
    };

    class Camera final : public RegistryObject {
    public:
        explicit Camera(const Veyr_CameraObject& description);
        Camera(Camera&&) = default;

        GazeVelocityEstimator estimator;
        uint32_t groupMask;
    };

    using CameraMap = std::map<int32_t, Camera>;
    using ObjectMap = std::map<int32_t, Object>;

    ObjectRegistry() = default;
    ObjectRegistry(const ObjectRegistry&) = delete;
    ObjectRegistry& operator=(const ObjectRegistry&) = delete;

    Veyr_ErrorCode registerObject(const Veyr_GazableObject& description);
    bool updateObject(int32_t id, const Veyr_ObjectPose& pose);
    bool removeObject(int32_t id);
    Veyr_ErrorCode registerCamera(const Veyr_CameraObject& description);
    bool updateCamera(int32_t id, const Veyr_ObjectPose& pose);
    bool removeCamera(int32_t id);

    // The id of the object looked at, or −1; the answer is also kept as the previous result
    // of the next cast. Origin and direction are in the headset frame; the direction need not
    // be unit length. depthError is not consulted.
    int32_t findGazedObject(const glm::vec3& origin, const glm::vec3& direction, float depth, Veyr_ErrorCode depthError,
                            uint64_t timestampMs);
    // The object whose ray hit lies nearest to the gaze depth, or −1; keeps no state.
    int32_t findGazedObjectViaRaycast(const glm::vec3& origin, const glm::vec3& direction, float depth);

    // The stages of the cast. The caller holds the locks of the maps it passes.
    void updateAllScores(CameraMap& cameras, ObjectMap& objects, const glm::vec3& origin,
                         const glm::vec3& unitDirection, float depth, uint64_t timestampMs);
    bool gazeSpatialFilter(ObjectMap& objects);
    bool gazeVelocityFilter(ObjectMap& objects);
    bool gazeDepthFilter(ObjectMap& objects);
    void makeFinalDecision(ObjectMap& objects);
    void showBestVelocityMatch(ObjectMap& objects);
    bool finalizeFilter(size_t count, int32_t id);

    // The id the latest decision stored (0 before the first cast).
    int32_t lastResult();

private:
    Exclusive<CameraMap> cameras_;
    Exclusive<ObjectMap> objects_;
    std::atomic<bool> firstObject_{true};
    int32_t lastResult_ = 0; // guarded by the objects lock
};

} // namespace Veyr
