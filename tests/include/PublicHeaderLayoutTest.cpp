// The public header as C++ code sees it: the same layout as in C, records that can be
// copied as bytes, and enumerations that are distinct signed 32-bit types accepting every
// 32-bit number an application may pass.
#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace {

// Most checks are static assertions, settled while compiling: two templates test whole lists of
// types at once, then single assertions repeat the layout numbers for C++. What cannot be settled
// that way is left to three tests at run time: enumerations carrying arbitrary numbers, a texture
// record recovered from a pointer to its head, and a callback with its user data. The second test
// builds on the assertions, since its cast is valid only for standard-layout records whose head
// comes first.
template <class... T>
constexpr bool allPlainRecords = ((std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>) && ...);

// Trivially copyable means memcpy gives a valid copy; standard layout makes offsetof well defined
// and lets a pointer to a record serve as one to its first member. The list is kept by hand, so a
// new record is checked only once it is added here. A failure does not name the type at fault, as
// the fold yields one result for all.
static_assert(allPlainRecords<Veyr_Vec2, Veyr_Vec3, Veyr_Quaternion, Veyr_Ray, Veyr_Matrix44,
    Veyr_Versions, Veyr_HeadsetHardwareInfo, Veyr_FrameTimestamp, Veyr_Pose, Veyr_Buffer,
    Veyr_BitmapImage, Veyr_EyeShape, Veyr_PupilShape, Veyr_ProjectionParams,
    Veyr_CalibrationOptions, Veyr_CalibrationTarget, Veyr_CalibrationData, Veyr_ObjectPose,
    Veyr_BoundingBox, Veyr_ColliderMesh, Veyr_ColliderShape, Veyr_ObjectCollider,
    Veyr_GazableObject, Veyr_CameraObject, Veyr_AdapterId, Veyr_CompositorLayerCreateInfo,
    Veyr_CompositorLayer, Veyr_TextureBounds, Veyr_CompositorTexture, Veyr_DX11Texture,
    Veyr_GLTexture, Veyr_MetalTexture, Veyr_VulkanContext, Veyr_VulkanTexture,
    Veyr_CompositorLayerEyeSubmitInfo, Veyr_CompositorLayerSubmitInfo>);

// Comparing the underlying type with int also rejects unsigned int, which would pass the size and
// alignment checks.
template <class... E>
constexpr bool allInt32Enums = ((std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int> &&
    sizeof(E) == 4 && alignof(E) == 4) && ...);

// The same 13 enumerations are listed in the C check and in the run-time test below, so a new one
// belongs in all three places.
static_assert(allInt32Enums<Veyr_ErrorCode, Veyr_ClientCapabilities, Veyr_Eye, Veyr_EyeState,
    Veyr_CalibrationState, Veyr_CalibrationMethod, Veyr_EyeByEyeCalibration, Veyr_ColliderType,
    Veyr_GazeCastPolicy, Veyr_LogLevel, Veyr_GraphicsAPI, Veyr_AlphaMode, Veyr_CompositorLayerType>);

// Distinct types, so that the library can overload on them.
static_assert(!std::is_same_v<Veyr_ErrorCode, Veyr_ClientCapabilities>);
// Both types have a Default of 0 and stand side by side in Veyr_CalibrationOptions. As C++ does
// not convert one enumeration to another implicitly, assigning one to the other's field fails to
// compile.
static_assert(!std::is_same_v<Veyr_CalibrationMethod, Veyr_EyeByEyeCalibration>);

// Sizes and offsets, as in the C layout check; C++ could differ in bool or enum width.
static_assert(sizeof(Veyr_Matrix44) == 64 && offsetof(Veyr_Matrix44, mat[2][3]) == 44);
static_assert(sizeof(Veyr_Versions) == 44 && offsetof(Veyr_Versions, tooOldHeadsetConnected) == 40);
static_assert(sizeof(Veyr_HeadsetHardwareInfo) == 768 && offsetof(Veyr_HeadsetHardwareInfo, modelName) == 512);
static_assert(sizeof(Veyr_FrameTimestamp) == 16 && offsetof(Veyr_FrameTimestamp, timestamp) == 8);

// The size alone would not notice two fields trading places: with position and standingPosition
// swapped the record would still have 104 bytes, and only the offsets 56 and 68 would give it
// away.
static_assert(sizeof(Veyr_Pose) == 104);
static_assert(offsetof(Veyr_Pose, orientation) == 16);
static_assert(offsetof(Veyr_Pose, angularVelocity) == 32);
static_assert(offsetof(Veyr_Pose, angularAcceleration) == 44);
static_assert(offsetof(Veyr_Pose, position) == 56);
static_assert(offsetof(Veyr_Pose, standingPosition) == 68);
static_assert(offsetof(Veyr_Pose, velocity) == 80);
static_assert(offsetof(Veyr_Pose, acceleration) == 92);

static_assert(sizeof(Veyr_BitmapImage) == 24 && offsetof(Veyr_BitmapImage, image) == 8);
static_assert(sizeof(Veyr_Buffer) == 16 && offsetof(Veyr_Buffer, length) == 8);
static_assert(sizeof(Veyr_EyeShape) == 96);
static_assert(sizeof(Veyr_PupilShape) == 20 && offsetof(Veyr_PupilShape, angle) == 16);
static_assert(sizeof(Veyr_ProjectionParams) == 16 && offsetof(Veyr_ProjectionParams, bottom) == 12);

// This record shows the width of bool: with 4-byte flags restart would move to 4, eyeByEye to 8
// and method to 12, for a size of 16.
static_assert(sizeof(Veyr_CalibrationOptions) == 12);
static_assert(offsetof(Veyr_CalibrationOptions, restart) == 1);
static_assert(offsetof(Veyr_CalibrationOptions, eyeByEye) == 4);
static_assert(offsetof(Veyr_CalibrationOptions, method) == 8);
static_assert(sizeof(Veyr_CalibrationTarget) == 16 && offsetof(Veyr_CalibrationTarget, size) == 12);
// This one shows the width of the enumerations: if they took one byte each, state would be at 1
// and targetL at 4.
static_assert(sizeof(Veyr_CalibrationData) == 40);
static_assert(offsetof(Veyr_CalibrationData, state) == 4);
static_assert(offsetof(Veyr_CalibrationData, targetL) == 8);
static_assert(offsetof(Veyr_CalibrationData, targetR) == 24);

static_assert(sizeof(Veyr_ObjectPose) == 52);
static_assert(offsetof(Veyr_ObjectPose, rotation) == 12);
static_assert(offsetof(Veyr_ObjectPose, position) == 28);
static_assert(offsetof(Veyr_ObjectPose, velocity) == 40);
static_assert(sizeof(Veyr_GazableObject) == 72);
static_assert(offsetof(Veyr_GazableObject, pose) == 4);
static_assert(offsetof(Veyr_GazableObject, group) == 56);
static_assert(offsetof(Veyr_GazableObject, colliderCount) == 60);
static_assert(offsetof(Veyr_GazableObject, colliders) == 64);
static_assert(sizeof(Veyr_CameraObject) == 60);
static_assert(offsetof(Veyr_CameraObject, pose) == 4);
static_assert(offsetof(Veyr_CameraObject, groupMask) == 56);
static_assert(sizeof(Veyr_BoundingBox) == 24 && offsetof(Veyr_BoundingBox, extents) == 12);
static_assert(sizeof(Veyr_ColliderMesh) == 56);
static_assert(offsetof(Veyr_ColliderMesh, vertexCount) == 8);
static_assert(offsetof(Veyr_ColliderMesh, indices) == 16);
static_assert(offsetof(Veyr_ColliderMesh, triangleCount) == 24);
static_assert(offsetof(Veyr_ColliderMesh, boundingBox) == 28);
// Colliders are reached through a pointer and a count in Veyr_GazableObject, so this size is also
// the distance from one to the next; 72 = 9 * 8 keeps each of them aligned.
static_assert(sizeof(Veyr_ObjectCollider) == 72 && alignof(Veyr_ObjectCollider) == 8);
static_assert(offsetof(Veyr_ObjectCollider, type) == 12);
static_assert(offsetof(Veyr_ObjectCollider, shape) == 16);

static_assert(sizeof(Veyr_CompositorLayerCreateInfo) == 16);
static_assert(offsetof(Veyr_CompositorLayerCreateInfo, disableTimeWarp) == 4);
static_assert(offsetof(Veyr_CompositorLayerCreateInfo, alphaMode) == 8);
static_assert(offsetof(Veyr_CompositorLayerCreateInfo, disableFading) == 12);
static_assert(offsetof(Veyr_CompositorLayerCreateInfo, disableDistortion) == 13);
static_assert(sizeof(Veyr_CompositorLayer) == 12 && offsetof(Veyr_CompositorLayer, height) == 8);
static_assert(sizeof(Veyr_TextureBounds) == 16 && offsetof(Veyr_TextureBounds, right) == 8);
static_assert(sizeof(Veyr_CompositorLayerEyeSubmitInfo) == 24);
static_assert(offsetof(Veyr_CompositorLayerEyeSubmitInfo, bounds) == 8);
// In an array the second element starts at 160, which puts its pose at 168, still a multiple of 8.
static_assert(sizeof(Veyr_CompositorLayerSubmitInfo) == 160);
static_assert(offsetof(Veyr_CompositorLayerSubmitInfo, pose) == 8);
static_assert(offsetof(Veyr_CompositorLayerSubmitInfo, left) == 112);
static_assert(offsetof(Veyr_CompositorLayerSubmitInfo, right) == 136);

static_assert(sizeof(Veyr_CompositorTexture) == 4);
static_assert(sizeof(Veyr_DX11Texture) == 24 && offsetof(Veyr_DX11Texture, reserved) == 16);
static_assert(sizeof(Veyr_GLTexture) == 16);
static_assert(offsetof(Veyr_GLTexture, textureId) == 4 && offsetof(Veyr_GLTexture, context) == 8);
static_assert(sizeof(Veyr_MetalTexture) == 16 && offsetof(Veyr_MetalTexture, texture) == 8);
static_assert(sizeof(Veyr_VulkanContext) == 64);
static_assert(offsetof(Veyr_VulkanContext, presentationQueue) == 32);
static_assert(offsetof(Veyr_VulkanContext, transferQueue) == 40);
static_assert(offsetof(Veyr_VulkanContext, graphicsQueueFamily) == 48);
static_assert(offsetof(Veyr_VulkanContext, presentationQueueFamily) == 52);
static_assert(offsetof(Veyr_VulkanContext, transferQueueFamily) == 56);
// Offsets in the nested context add to its own offset of 8: transferQueueFamily, at 56 there, lies
// at 64 in the texture record.
static_assert(sizeof(Veyr_VulkanTexture) == 104);
static_assert(offsetof(Veyr_VulkanTexture, context) == 8);
static_assert(offsetof(Veyr_VulkanTexture, deviceMemory) == 72);
static_assert(offsetof(Veyr_VulkanTexture, image) == 80);
static_assert(offsetof(Veyr_VulkanTexture, imageView) == 88);
static_assert(offsetof(Veyr_VulkanTexture, width) == 96);
static_assert(offsetof(Veyr_VulkanTexture, height) == 100);

// Reads a value back through a volatile object, so that the sanitizer's check on loads of
// enumeration values sees every number.
template <class E>
int32_t roundTrip(int32_t number)
{
    // The volatile object forces a real store and load, which the compiler could otherwise fold
    // away. The cast is defined for every number only if the enumeration has a fixed underlying
    // type; without one, a number outside the range of its constants would be undefined behaviour.
    volatile E stored = static_cast<E>(number);
    return static_cast<int32_t>(stored);
}

// Runs the round trip for one enumeration; the type is given explicitly, as it cannot be deduced
// from the name.
template <class E>
void expectHoldsEveryInt32(const char* name)
{
    // All enumerations share the one EXPECT_EQ below, so without this trace a failure would not
    // say which type it came from.
    SCOPED_TRACE(name);
    // The numbers cover both ends of the range, a negative one and some without a constant: 5 lies
    // beyond the two eyes, and 0x40000 is the first bit above the highest capability, 0x20000.
    // INT32_MIN is bit 31 alone.
    for (const int32_t number : {INT32_MIN, -1, 0, 5, 0x40000, INT32_MAX})
        EXPECT_EQ(roundTrip<E>(number), number);
}

TEST(PublicHeaderLayoutTest, EnumerationsHoldEveryInt32Value)
{
    // Applications pass numbers the library has never heard of (error codes, capability
    // sets with bit 31, unknown policies); they must survive as values of the type.
    expectHoldsEveryInt32<Veyr_ErrorCode>("Veyr_ErrorCode");
    expectHoldsEveryInt32<Veyr_ClientCapabilities>("Veyr_ClientCapabilities");
    expectHoldsEveryInt32<Veyr_Eye>("Veyr_Eye");
    expectHoldsEveryInt32<Veyr_EyeState>("Veyr_EyeState");
    expectHoldsEveryInt32<Veyr_CalibrationState>("Veyr_CalibrationState");
    expectHoldsEveryInt32<Veyr_CalibrationMethod>("Veyr_CalibrationMethod");
    expectHoldsEveryInt32<Veyr_EyeByEyeCalibration>("Veyr_EyeByEyeCalibration");
    expectHoldsEveryInt32<Veyr_ColliderType>("Veyr_ColliderType");
    expectHoldsEveryInt32<Veyr_GazeCastPolicy>("Veyr_GazeCastPolicy");
    expectHoldsEveryInt32<Veyr_LogLevel>("Veyr_LogLevel");
    expectHoldsEveryInt32<Veyr_GraphicsAPI>("Veyr_GraphicsAPI");
    expectHoldsEveryInt32<Veyr_AlphaMode>("Veyr_AlphaMode");
    expectHoldsEveryInt32<Veyr_CompositorLayerType>("Veyr_CompositorLayerType");
}

TEST(PublicHeaderLayoutTest, TextureRecordsAreReachedThroughTheirCommonHead)
{
    // The compositor functions take a pointer to the head and read the full record after
    // looking at the tag; this is the conversion the library relies on.
    Veyr_VulkanTexture vulkan{};
    // Set explicitly because the zeroed record would read as Veyr_GraphicsAPI_DirectX.
    vulkan.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    // The three values lie far apart, at offsets 64, 88 and 100, all beyond the 4-byte head, so
    // reading them back shows that the whole record is reached.
    vulkan.context.transferQueueFamily = 7;
    // Uses the upper 32 bits too: a handle cut to 32 bits would come back as 0x9abcdef0 and fail
    // the comparison.
    vulkan.imageView = 0x1234'5678'9abc'def0ULL;
    vulkan.height = 1080;

    Veyr_CompositorLayerSubmitInfo submit{};
    submit.left.texture = &vulkan.header;

    const Veyr_CompositorTexture* head = submit.left.texture;
    // ASSERT, not EXPECT: with a wrong tag the test ends here, before the head is taken for a
    // Vulkan record.
    ASSERT_EQ(head->graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    // Valid because the head is the first member of a standard-layout record and really belongs to
    // a Veyr_VulkanTexture; for a record of another API the reads below would run into other
    // fields or past its end.
    const auto* full = reinterpret_cast<const Veyr_VulkanTexture*>(head);
    EXPECT_EQ(full->context.transferQueueFamily, 7u);
    EXPECT_EQ(full->imageView, 0x1234'5678'9abc'def0ULL);
    EXPECT_EQ(full->height, 1080u);
    // Only the left eye was given a texture; the braces on submit set the right one to null.
    EXPECT_EQ(submit.right.texture, nullptr);
}

TEST(PublicHeaderLayoutTest, CallbackAndFlagSetAreUsableFromCpp)
{
    // Must outlive the call below, since the callback gets only its address.
    std::string received;
    // A lambda converts to a plain function pointer only if it captures nothing, so the target
    // string has to travel through userData. The assignment copies the characters, and the text
    // need not live on after the call.
    Veyr_StringCallback callback = [](const char* text, void* userData) {
        *static_cast<std::string*>(userData) = text;
    };
    callback("profile", &received);
    EXPECT_EQ(received, "profile");

    // A capability set combines bits as integers and converts back explicitly.
    const auto caps = static_cast<Veyr_ClientCapabilities>(
        Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_GazeDepth);
    // 0x8 | 0x10 = 0x18, a number with no constant of its own that the type still has to hold.
    EXPECT_EQ(static_cast<int32_t>(caps), 0x18);
}

} // namespace
