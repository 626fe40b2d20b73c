/* Public C interface of libVeyrClient: the records, enumerations and handle types that an
 * application exchanges with the library. Usable from C11 and from C++.
 *
 * Binary layout: every record is a plain structure with natural alignment and no packing,
 * little-endian, with one-byte bool and 64-bit pointers. Applications read and write these
 * records by offset, so no field may move.
 *
 * Enumerations: every public enumeration is stored and passed as a signed 32-bit integer.
 * Each is declared as a C enum with two extra enumerators at INT32_MIN and INT32_MAX. That
 * range forces the compiler to give the enum the underlying type int (signed, 4 bytes, also
 * under -fshort-enums), and makes every 32-bit value a valid value of the type in C++, where
 * the library receives unchecked numbers from applications. Keeping them distinct enum types
 * (rather than int32_t typedefs) lets C++ code overload on them.
 */
#ifndef VEYR_CLIENT_H
#define VEYR_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Marks the functions that the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define VEYR_API __attribute__((visibility("default")))
#else
#define VEYR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The range enumerators of every public enumeration (see the top of this file). They name no
 * value; never pass them. */
#define VEYR_ENUM_FORCE_INT32(prefix) \
    prefix##_ForceInt32Min_ = (-0x7fffffff - 1), prefix##_ForceInt32Max_ = 0x7fffffff

/* ---------------------------------------------------------------------------------------- */
/* Handles                                                                                  */
/* ---------------------------------------------------------------------------------------- */

/* A headset object. The application never looks inside. */
typedef struct Veyr_Headset_* Veyr_Headset;

/* A compositor client made from a headset. The application never looks inside. */
typedef struct Veyr_Compositor_* Veyr_Compositor;

/* Hands a string of any length to the application. `text` is zero-terminated and valid only
 * while the callback runs; `userData` is the pointer the application passed with it. */
typedef void (*Veyr_StringCallback)(const char* text, void* userData);

/* ---------------------------------------------------------------------------------------- */
/* Enumerations                                                                             */
/* ---------------------------------------------------------------------------------------- */

/* Result of every exported function; 0 is success. The numbers are part of the interface. */
typedef enum Veyr_ErrorCode {
    Veyr_ErrorCode_None = 0,
    Veyr_ErrorCode_Connect_RuntimeVersionTooOld = 4,
    Veyr_ErrorCode_Connect_ClientVersionTooOld = 6,
    Veyr_ErrorCode_Connect_NotConnected = 7,
    Veyr_ErrorCode_API_InvalidArgument = 103,
    Veyr_ErrorCode_API_NotRegistered = 104,
    Veyr_ErrorCode_API_NullInPointer = 110,
    Veyr_ErrorCode_API_InvalidEnumValue = 111,
    Veyr_ErrorCode_API_NullOutPointersOnly = 120,
    Veyr_ErrorCode_API_OverlappingOutPointers = 121,
    Veyr_ErrorCode_Compositor_NotSwapped = 122,
    Veyr_ErrorCode_API_MissingArgument = 123,
    Veyr_ErrorCode_API_Timeout = 130,
    Veyr_ErrorCode_Data_Unreadable = 1002,
    Veyr_ErrorCode_Data_NoUpdate = 1003,
    Veyr_ErrorCode_Data_Uncalibrated = 1004,
    Veyr_ErrorCode_Data_Unreliable = 1006,
    /* Still comes with a usable value. */
    Veyr_ErrorCode_Data_LowAccuracy = 1007,
    Veyr_ErrorCode_Hardware_Disconnected = 2006,
    Veyr_ErrorCode_Hardware_WrongFirmwareVersion = 2007,
    Veyr_ErrorCode_Code_NotImplementedYet = 4000,
    Veyr_ErrorCode_Code_FunctionDeprecated = 4001,
    Veyr_ErrorCode_Position_ObjectNotTracked = 5008,
    Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext = 8000,
    Veyr_ErrorCode_Compositor_UnableToUseTexture = 8001,
    Veyr_ErrorCode_Compositor_DeviceMismatch = 8002,
    Veyr_ErrorCode_Compositor_DisconnectedFromRuntime = 8006,
    Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice = 8008,
    Veyr_ErrorCode_Compositor_NoEyeSpecifiedForSubmit = 8009,
    /* An exported function failed unexpectedly; the reason is in the log. */
    Veyr_ErrorCode_UnknownError = 9000,
    Veyr_ErrorCode_Object_AlreadyRegistered = 10000,
    Veyr_ErrorCode_Calibration_OtherRendererPrioritized = 11000,
    Veyr_ErrorCode_Profile_DoesntExist = 13000,
    Veyr_ErrorCode_Profile_NotAvailable = 13001,
    Veyr_ErrorCode_Profile_InvalidName = 13002,
    Veyr_ErrorCode_Config_DoesntExist = 14000,
    Veyr_ErrorCode_Config_TypeMismatch = 14001,
    VEYR_ENUM_FORCE_INT32(Veyr_ErrorCode)
} Veyr_ErrorCode;

/* What a headset client registers for, as a set of bits; 0 requests nothing. A read whose
 * capability is not registered fails with API_NotRegistered. */
typedef enum Veyr_ClientCapabilities {
    Veyr_ClientCapabilities_OrientationTracking = 0x1,
    Veyr_ClientCapabilities_PositionTracking = 0x2,
    Veyr_ClientCapabilities_PositionImage = 0x4,
    Veyr_ClientCapabilities_EyeTracking = 0x8,
    Veyr_ClientCapabilities_GazeDepth = 0x10,
    Veyr_ClientCapabilities_UserPresence = 0x20,
    Veyr_ClientCapabilities_UserAttentionShift = 0x40,
    Veyr_ClientCapabilities_UserIOD = 0x80,
    Veyr_ClientCapabilities_UserIPD = 0x100,
    Veyr_ClientCapabilities_EyeTorsion = 0x200,
    Veyr_ClientCapabilities_EyeShape = 0x400,
    Veyr_ClientCapabilities_EyesImage = 0x800,
    Veyr_ClientCapabilities_EyeballRadius = 0x1000,
    Veyr_ClientCapabilities_IrisRadius = 0x2000,
    Veyr_ClientCapabilities_PupilRadius = 0x4000,
    Veyr_ClientCapabilities_GazedObjectDetection = 0x8000,
    Veyr_ClientCapabilities_DirectScreenAccess = 0x10000,
    Veyr_ClientCapabilities_PupilShape = 0x20000,
    VEYR_ENUM_FORCE_INT32(Veyr_ClientCapabilities)
} Veyr_ClientCapabilities;

/* One of the two eyes; the library treats every value other than Left as Right. */
typedef enum Veyr_Eye {
    Veyr_Eye_Left = 0,
    Veyr_Eye_Right = 1,
    VEYR_ENUM_FORCE_INT32(Veyr_Eye)
} Veyr_Eye;

/* Openness of one eye as the service reports it. */
typedef enum Veyr_EyeState {
    Veyr_EyeState_NotDetected = 0,
    Veyr_EyeState_Opened = 1,
    Veyr_EyeState_Closed = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_EyeState)
} Veyr_EyeState;

/* Progress and outcome of an eye-tracking calibration. */
typedef enum Veyr_CalibrationState {
    Veyr_CalibrationState_NotStarted = 0,
    Veyr_CalibrationState_HeadsetAdjustment = 1,
    Veyr_CalibrationState_WaitingForUser = 2,
    Veyr_CalibrationState_CollectingData = 3,
    Veyr_CalibrationState_ProcessingData = 4,
    Veyr_CalibrationState_Successful_HighQuality = 5,
    Veyr_CalibrationState_Successful_MediumQuality = 6,
    Veyr_CalibrationState_Successful_LowQuality = 7,
    Veyr_CalibrationState_Failed_Unknown = 8,
    Veyr_CalibrationState_Failed_InaccurateData = 9,
    Veyr_CalibrationState_Failed_NoRenderer = 10,
    Veyr_CalibrationState_Failed_NoUser = 11,
    Veyr_CalibrationState_Failed_Aborted = 12,
    VEYR_ENUM_FORCE_INT32(Veyr_CalibrationState)
} Veyr_CalibrationState;

/* Calibration method. The service numbers its methods one lower, without Default. */
typedef enum Veyr_CalibrationMethod {
    Veyr_CalibrationMethod_Default = 0,
    Veyr_CalibrationMethod_OnePoint = 1,
    Veyr_CalibrationMethod_Spiral = 2,
    Veyr_CalibrationMethod_OnePointWithNoGlassesSpiralWithGlasses = 3,
    VEYR_ENUM_FORCE_INT32(Veyr_CalibrationMethod)
} Veyr_CalibrationMethod;

/* Whether a calibration treats each eye on its own. */
typedef enum Veyr_EyeByEyeCalibration {
    Veyr_EyeByEyeCalibration_Default = 0,
    Veyr_EyeByEyeCalibration_Disabled = 1,
    Veyr_EyeByEyeCalibration_Enabled = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_EyeByEyeCalibration)
} Veyr_EyeByEyeCalibration;

/* Shape of a gaze collider; selects the member of Veyr_ObjectCollider.shape. */
typedef enum Veyr_ColliderType {
    Veyr_ColliderType_Cube = 0,
    Veyr_ColliderType_Sphere = 1,
    Veyr_ColliderType_Mesh = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_ColliderType)
} Veyr_ColliderType;

/* When an eye-tracking fetch casts the gaze against the registered objects. */
typedef enum Veyr_GazeCastPolicy {
    Veyr_GazeCastPolicy_EitherEyeValid = 0,
    Veyr_GazeCastPolicy_BothEyesValid = 1,
    Veyr_GazeCastPolicy_Always = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_GazeCastPolicy)
} Veyr_GazeCastPolicy;

/* Severity of a message the application logs, least severe first. */
typedef enum Veyr_LogLevel {
    Veyr_LogLevel_Debug = 0,
    Veyr_LogLevel_Warning = 1,
    Veyr_LogLevel_Error = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_LogLevel)
} Veyr_LogLevel;

/* Graphics API of a submitted texture; the tag that starts every texture record. */
typedef enum Veyr_GraphicsAPI {
    Veyr_GraphicsAPI_DirectX = 0,
    Veyr_GraphicsAPI_OpenGL = 1,
    Veyr_GraphicsAPI_Metal = 2,
    Veyr_GraphicsAPI_Vulkan = 3,
    VEYR_ENUM_FORCE_INT32(Veyr_GraphicsAPI)
} Veyr_GraphicsAPI;

/* How a compositor layer's alpha is treated. */
typedef enum Veyr_AlphaMode {
    Veyr_AlphaMode_Auto = 0,
    Veyr_AlphaMode_One = 1,
    Veyr_AlphaMode_Sample = 2,
    VEYR_ENUM_FORCE_INT32(Veyr_AlphaMode)
} Veyr_AlphaMode;

/* Kind of a compositor layer; the numbers are those of the compositor protocol. */
typedef enum Veyr_CompositorLayerType {
    Veyr_CompositorLayerType_Base = 0,
    Veyr_CompositorLayerType_Overlay = 0x10000,
    Veyr_CompositorLayerType_Diagnostic = 0x20000,
    VEYR_ENUM_FORCE_INT32(Veyr_CompositorLayerType)
} Veyr_CompositorLayerType;

/* ---------------------------------------------------------------------------------------- */
/* Basic geometry                                                                           */
/* ---------------------------------------------------------------------------------------- */

/* 2D vector. */
typedef struct Veyr_Vec2 {
    float x;
    float y;
} Veyr_Vec2;

/* 3D vector. */
typedef struct Veyr_Vec3 {
    float x;
    float y;
    float z;
} Veyr_Vec3;

/* Rotation; w is the scalar part (identity 0, 0, 0, 1). */
typedef struct Veyr_Quaternion {
    float x;
    float y;
    float z;
    float w;
} Veyr_Quaternion;

/* Half-line from an origin along a direction. */
typedef struct Veyr_Ray {
    Veyr_Vec3 origin;
    Veyr_Vec3 direction;
} Veyr_Ray;

/* 4x4 matrix for column vectors: mat[column][row]. */
typedef struct Veyr_Matrix44 {
    float mat[4][4];
} Veyr_Matrix44;

/* ---------------------------------------------------------------------------------------- */
/* Headset records                                                                          */
/* ---------------------------------------------------------------------------------------- */

/* Versions of this library, the running service and the headset firmware; -1 marks a
 * version that could not be learned. */
typedef struct Veyr_Versions {
    int32_t clientMajor;
    int32_t clientMinor;
    int32_t clientBuild;
    int32_t clientProtocol;
    int32_t runtimeMajor;
    int32_t runtimeMinor;
    int32_t runtimeBuild;
    int32_t firmware;
    int32_t maxFirmware;
    int32_t minFirmware;
    bool tooOldHeadsetConnected;
} Veyr_Versions;

/* Identity of the connected headset, each a zero-terminated ASCII string. */
typedef struct Veyr_HeadsetHardwareInfo {
    char serialNumber[256];
    char manufacturer[256];
    char modelName[256];
} Veyr_HeadsetHardwareInfo;

/* Frame id and time of the record that a fetch has just copied. */
typedef struct Veyr_FrameTimestamp {
    uint64_t id;
    uint64_t timestamp;
} Veyr_FrameTimestamp;

/* Pose of the tracked headset with its derivatives. */
typedef struct Veyr_Pose {
    uint64_t id;
    uint64_t timestamp;
    Veyr_Quaternion orientation;
    Veyr_Vec3 angularVelocity;
    Veyr_Vec3 angularAcceleration;
    Veyr_Vec3 position;
    /* position shifted by the configured camera offsets, y from the user's standing height */
    Veyr_Vec3 standingPosition;
    Veyr_Vec3 velocity;
    Veyr_Vec3 acceleration;
} Veyr_Pose;

/* A run of bytes owned by the library. */
typedef struct Veyr_Buffer {
    const uint8_t* data;
    uint64_t length;
} Veyr_Buffer;

/* A camera image. The bytes belong to the headset handle and are overwritten by the next
 * fetch that refreshes the same kind of image. */
typedef struct Veyr_BitmapImage {
    uint64_t timestamp;
    Veyr_Buffer image;
} Veyr_BitmapImage;

/* Outline of one eye: twelve points in the order the service reports them. */
typedef struct Veyr_EyeShape {
    Veyr_Vec2 outline[12];
} Veyr_EyeShape;

/* Pupil ellipse of one eye. */
typedef struct Veyr_PupilShape {
    Veyr_Vec2 center;
    Veyr_Vec2 size;
    float angle;
} Veyr_PupilShape;

/* Edges of one eye's view frustum at distance 1 (signed tangents of the half-angles). */
typedef struct Veyr_ProjectionParams {
    float left;
    float right;
    float top;
    float bottom;
} Veyr_ProjectionParams;

/* Options of a calibration request, forwarded to the service unchanged. */
typedef struct Veyr_CalibrationOptions {
    bool lazy;
    bool restart;
    Veyr_EyeByEyeCalibration eyeByEye;
    Veyr_CalibrationMethod method;
} Veyr_CalibrationOptions;

/* Where the application draws one calibration target, and how large. */
typedef struct Veyr_CalibrationTarget {
    Veyr_Vec3 position;
    float size;
} Veyr_CalibrationTarget;

/* State of a running calibration, filled by a calibration tick. */
typedef struct Veyr_CalibrationData {
    Veyr_CalibrationMethod method;
    Veyr_CalibrationState state;
    Veyr_CalibrationTarget targetL;
    Veyr_CalibrationTarget targetR;
} Veyr_CalibrationData;

/* ---------------------------------------------------------------------------------------- */
/* Gaze-casting records (copied by the library at registration)                             */
/* ---------------------------------------------------------------------------------------- */

/* Transform of a gazable object or camera: translation, rotation and scale. */
typedef struct Veyr_ObjectPose {
    Veyr_Vec3 scale;
    Veyr_Quaternion rotation;
    Veyr_Vec3 position;
    /* scene units per second; ignored at registration, stored by updates */
    Veyr_Vec3 velocity;
} Veyr_ObjectPose;

/* Axis-aligned box in object space; extents are half sizes. Extents whose product is 0 ask
 * the library to compute the box from the mesh. */
typedef struct Veyr_BoundingBox {
    Veyr_Vec3 center;
    Veyr_Vec3 extents;
} Veyr_BoundingBox;

/* Triangle mesh of a collider. With null indices, triangle i uses vertices 3i, 3i+1, 3i+2. */
typedef struct Veyr_ColliderMesh {
    const Veyr_Vec3* vertices;
    uint32_t vertexCount;
    /* three vertex indices per triangle, or null */
    const int32_t* indices;
    uint32_t triangleCount;
    Veyr_BoundingBox boundingBox;
} Veyr_ColliderMesh;

/* The shape of a collider, chosen by Veyr_ObjectCollider.type. Named rather than anonymous
 * so that the header stays valid for every C and C++ dialect the library supports. */
typedef union Veyr_ColliderShape {
    /* Cube: full edge lengths */
    Veyr_Vec3 cubeSize;
    /* Sphere */
    float sphereRadius;
    /* Mesh */
    Veyr_ColliderMesh mesh;
} Veyr_ColliderShape;

/* One collider of a gazable object, offset by center from the object's origin. */
typedef struct Veyr_ObjectCollider {
    Veyr_Vec3 center;
    Veyr_ColliderType type;
    Veyr_ColliderShape shape;
} Veyr_ObjectCollider;

/* An object the gaze can hit, registered with a headset. */
typedef struct Veyr_GazableObject {
    /* chosen by the application: 0 or more and unique */
    int32_t id;
    Veyr_ObjectPose pose;
    /* groups the object belongs to, matched against the cameras' masks */
    uint32_t group;
    uint32_t colliderCount;
    const Veyr_ObjectCollider* colliders;
} Veyr_GazableObject;

/* A camera the gaze is cast from; it sees objects whose group shares a bit with groupMask. */
typedef struct Veyr_CameraObject {
    int32_t id;
    Veyr_ObjectPose pose;
    uint32_t groupMask;
} Veyr_CameraObject;

/* ---------------------------------------------------------------------------------------- */
/* Compositor records                                                                       */
/* ---------------------------------------------------------------------------------------- */

/* Identity of the compositor's graphics adapter. The Linux and macOS builds exchange no
 * adapter data, never write this record and treat all adapters as equal. */
typedef struct Veyr_AdapterId {
    uint64_t value;
} Veyr_AdapterId;

/* What a new compositor layer is for and how it is drawn. */
typedef struct Veyr_CompositorLayerCreateInfo {
    Veyr_CompositorLayerType layerType;
    bool disableTimeWarp;
    Veyr_AlphaMode alphaMode;
    bool disableFading;
    bool disableDistortion;
} Veyr_CompositorLayerCreateInfo;

/* A created layer: its id (1 or more) and the per-eye resolution the compositor asks for. */
typedef struct Veyr_CompositorLayer {
    int32_t layerId;
    int32_t width;
    int32_t height;
} Veyr_CompositorLayer;

/* Part of a texture to submit, in texture coordinates. */
typedef struct Veyr_TextureBounds {
    float left;
    float top;
    float right;
    float bottom;
} Veyr_TextureBounds;

/* Common head of every texture record; graphicsAPI tells which record follows. */
typedef struct Veyr_CompositorTexture {
    Veyr_GraphicsAPI graphicsAPI;
} Veyr_CompositorTexture;

/* A Direct3D 11 texture (header.graphicsAPI DirectX). No backend of the Linux and macOS
 * builds accepts it. */
typedef struct Veyr_DX11Texture {
    Veyr_CompositorTexture header;
    void* texture;
    void* reserved;
} Veyr_DX11Texture;

/* An OpenGL texture (header.graphicsAPI OpenGL). */
typedef struct Veyr_GLTexture {
    Veyr_CompositorTexture header;
    uint32_t textureId;
    /* the platform's GL context; filled on macOS only */
    void* context;
} Veyr_GLTexture;

/* A Metal texture (header.graphicsAPI Metal). */
typedef struct Veyr_MetalTexture {
    Veyr_CompositorTexture header;
    /* the Metal texture object */
    void* texture;
} Veyr_MetalTexture;

/* The application's Vulkan objects. Handles are held as 64-bit numbers so that this header
 * needs no Vulkan header and keeps its layout on every platform. The library never destroys
 * any of them. A compositor given a Vulkan texture works on the device the texture's context
 * lends, and the application that lends it:
 * - destroys every object the library made on the device before it destroys the device: the
 *   compositor (veyr_Compositor_destroy ends its layers, its rendering backend on the device
 *   and the textures it made there) goes first, then the application's images, then the
 *   device. veyr_Compositor_destroy returns only once nothing of the compositor is left on
 *   the device: calls still running on it on other threads are made to give up their waits
 *   (each within its bound) and are waited for, so the device may go as soon as it returns;
 * - keeps its own use of the lent queues apart from the library's, as Vulkan requires of a
 *   queue (externally synchronised): veyr_Compositor_submit records work and submits it on the
 *   graphics and transfer queues named here, and veyr_Compositor_waitForRenderPose and
 *   veyr_Compositor_destroy wait for that work and, should a wait fail, idle the graphics
 *   queue. No vkQueueSubmit, vkQueueWaitIdle or vkQueuePresentKHR of the application on those
 *   queues may run while one of these calls runs on another thread;
 * - has created the device with VK_KHR_external_memory, VK_KHR_external_memory_fd,
 *   VK_KHR_dedicated_allocation and VK_KHR_get_memory_requirements2 enabled (a Vulkan 1.1
 *   device has all but the fd one). A device without VK_KHR_external_memory_fd is refused
 *   (the submit gives Compositor_UnableToCreateDeviceAndContext); the lack of the others
 *   cannot be told, and gives validation errors on the library's calls. */
typedef struct Veyr_VulkanContext {
    uint64_t instance;
    uint64_t physicalDevice;
    uint64_t device;
    uint64_t graphicsQueue;
    uint64_t presentationQueue;
    uint64_t transferQueue;
    uint32_t graphicsQueueFamily;
    uint32_t presentationQueueFamily;
    uint32_t transferQueueFamily;
} Veyr_VulkanContext;

/* A Vulkan texture (header.graphicsAPI Vulkan) with the context it lives in. */
typedef struct Veyr_VulkanTexture {
    Veyr_CompositorTexture header;
    Veyr_VulkanContext context;
    uint64_t deviceMemory;
    uint64_t image;
    uint64_t imageView;
    uint32_t width;
    uint32_t height;
} Veyr_VulkanTexture;

/* What one eye of a layer submits; a null texture leaves that eye out. */
typedef struct Veyr_CompositorLayerEyeSubmitInfo {
    const Veyr_CompositorTexture* texture;
    Veyr_TextureBounds bounds;
} Veyr_CompositorLayerEyeSubmitInfo;

/* One layer's frame: the pose it was rendered for and both eyes' textures. */
typedef struct Veyr_CompositorLayerSubmitInfo {
    int32_t layerId;
    Veyr_Pose pose;
    Veyr_CompositorLayerEyeSubmitInfo left;
    Veyr_CompositorLayerEyeSubmitInfo right;
} Veyr_CompositorLayerSubmitInfo;

/* ---------------------------------------------------------------------------------------- */
/* Exported functions                                                                       */
/* ---------------------------------------------------------------------------------------- */
/* Every function returns a Veyr_ErrorCode and may be called from any thread. A null required
 * pointer gives API_NullInPointer, a handle that is not live API_InvalidArgument, an
 * unexpected failure UnknownError (with the reason in the log). Outputs are written only when
 * the call has a value to give. Text comes back through a Veyr_StringCallback, called on the
 * calling thread before the function returns. A handle must not be destroyed while another
 * thread may still pass it: a call already running keeps the object alive, but the handle's
 * address may be reused by a later create. veyr_Compositor_destroy waits for the calls already
 * running on the compositor and ends it before it returns; made from a callback of a call on
 * the same compositor, it does not wait, and the compositor ends when that call returns.
 * A child process forked by the application may use the library through handles it makes
 * itself; handles made before the fork are refused there (API_NotRegistered), and their
 * threads stay behind in the parent. What POSIX leaves undefined in a child forked from a
 * process with threads, for the application's own code, is the application's. */

/* Headset lifetime and status */
VEYR_API Veyr_ErrorCode veyr_createHeadset(Veyr_ClientCapabilities capabilities, Veyr_Headset* outHeadset);
VEYR_API Veyr_ErrorCode veyr_Headset_destroy(Veyr_Headset headset);
VEYR_API Veyr_ErrorCode veyr_Headset_isHardwareConnected(Veyr_Headset headset, bool* outConnected);
VEYR_API Veyr_ErrorCode veyr_Headset_isHardwareReady(Veyr_Headset headset, bool* outReady);
VEYR_API Veyr_ErrorCode veyr_Headset_isMotionReady(Veyr_Headset headset, bool* outReady);
VEYR_API Veyr_ErrorCode veyr_Headset_checkSoftwareVersions(Veyr_Headset headset);
VEYR_API Veyr_ErrorCode veyr_Headset_getSoftwareVersions(Veyr_Headset headset, Veyr_Versions* outVersions);
VEYR_API Veyr_ErrorCode veyr_Headset_getHardwareInfo(Veyr_Headset headset, Veyr_HeadsetHardwareInfo* outInfo);
/* Always succeed once the handle is live, whether or not the registered set changed. */
VEYR_API Veyr_ErrorCode veyr_Headset_registerCapabilities(Veyr_Headset headset, Veyr_ClientCapabilities capabilities);
VEYR_API Veyr_ErrorCode veyr_Headset_unregisterCapabilities(Veyr_Headset headset, Veyr_ClientCapabilities capabilities);

/* Eye tracking: fetch a record, then read from it. outTimestamp may be null. */
VEYR_API Veyr_ErrorCode veyr_Headset_waitAndFetchNextEyeTrackingData(Veyr_Headset headset, Veyr_FrameTimestamp* outTimestamp);
VEYR_API Veyr_ErrorCode veyr_Headset_fetchEyeTrackingData(Veyr_Headset headset, Veyr_FrameTimestamp* outTimestamp);
VEYR_API Veyr_ErrorCode veyr_Headset_getGazeVector(Veyr_Headset headset, Veyr_Eye eye, Veyr_Vec3* outDirection);
VEYR_API Veyr_ErrorCode veyr_Headset_getGazeScreenPosition(Veyr_Headset headset, Veyr_Eye eye, Veyr_Vec2* outPosition);
VEYR_API Veyr_ErrorCode veyr_Headset_getCombinedGazeRay(Veyr_Headset headset, Veyr_Ray* outRay);
VEYR_API Veyr_ErrorCode veyr_Headset_getCombinedGazeDepth(Veyr_Headset headset, float* outDepth);
VEYR_API Veyr_ErrorCode veyr_Headset_isUserShiftingAttention(Veyr_Headset headset, bool* outShifting);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeState(Veyr_Headset headset, Veyr_Eye eye, Veyr_EyeState* outState);
VEYR_API Veyr_ErrorCode veyr_Headset_isEyeTrackingEnabled(Veyr_Headset headset, bool* outEnabled);
VEYR_API Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibrated(Veyr_Headset headset, bool* outCalibrated);
VEYR_API Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibrating(Veyr_Headset headset, bool* outCalibrating);
VEYR_API Veyr_ErrorCode veyr_Headset_isEyeTrackingCalibratedForGlasses(Veyr_Headset headset, bool* outCalibrated);
VEYR_API Veyr_ErrorCode veyr_Headset_isHmdAdjustmentGuiVisible(Veyr_Headset headset, bool* outVisible);
VEYR_API Veyr_ErrorCode veyr_Headset_hasHmdAdjustmentGuiTimeout(Veyr_Headset headset, bool* outTimedOut);
VEYR_API Veyr_ErrorCode veyr_Headset_isEyeTrackingReady(Veyr_Headset headset, bool* outReady);
VEYR_API Veyr_ErrorCode veyr_Headset_isUserPresent(Veyr_Headset headset, bool* outPresent);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyesImage(Veyr_Headset headset, Veyr_BitmapImage* outImage);
VEYR_API Veyr_ErrorCode veyr_Headset_getUserIPD(Veyr_Headset headset, float* outIPD);
VEYR_API Veyr_ErrorCode veyr_Headset_getUserIOD(Veyr_Headset headset, float* outIOD);
VEYR_API Veyr_ErrorCode veyr_Headset_getPupilRadius(Veyr_Headset headset, Veyr_Eye eye, float* outRadius);
VEYR_API Veyr_ErrorCode veyr_Headset_getIrisRadius(Veyr_Headset headset, Veyr_Eye eye, float* outRadius);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeballRadius(Veyr_Headset headset, Veyr_Eye eye, float* outRadius);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeTorsion(Veyr_Headset headset, Veyr_Eye eye, float* outTorsion);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeShape(Veyr_Headset headset, Veyr_Eye eye, Veyr_EyeShape* outShape);
VEYR_API Veyr_ErrorCode veyr_Headset_getPupilShape(Veyr_Headset headset, Veyr_Eye eye, Veyr_PupilShape* outShape);

/* Sensors and calibration. options may be null (all fields zero). */
VEYR_API Veyr_ErrorCode veyr_Headset_tareOrientationSensor(Veyr_Headset headset);
VEYR_API Veyr_ErrorCode veyr_Headset_startEyeTrackingCalibration(Veyr_Headset headset, const Veyr_CalibrationOptions* options);
VEYR_API Veyr_ErrorCode veyr_Headset_stopEyeTrackingCalibration(Veyr_Headset headset);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeTrackingCalibrationState(Veyr_Headset headset, Veyr_CalibrationState* outState);
VEYR_API Veyr_ErrorCode veyr_Headset_tickEyeTrackingCalibration(Veyr_Headset headset, float timeStep, bool targetVisible, Veyr_CalibrationData* outData);

/* Gaze-cast objects and cameras (copied at registration). Update and remove give
 * API_InvalidArgument for an id that is not registered. */
VEYR_API Veyr_ErrorCode veyr_Headset_getGazedObjectId(Veyr_Headset headset, int* outId);
VEYR_API Veyr_ErrorCode veyr_Headset_registerGazableObject(Veyr_Headset headset, const Veyr_GazableObject* object);
VEYR_API Veyr_ErrorCode veyr_Headset_updateGazableObject(Veyr_Headset headset, int id, const Veyr_ObjectPose* pose);
VEYR_API Veyr_ErrorCode veyr_Headset_removeGazableObject(Veyr_Headset headset, int id);
VEYR_API Veyr_ErrorCode veyr_Headset_registerCameraObject(Veyr_Headset headset, const Veyr_CameraObject* camera);
VEYR_API Veyr_ErrorCode veyr_Headset_updateCameraObject(Veyr_Headset headset, int id, const Veyr_ObjectPose* pose);
VEYR_API Veyr_ErrorCode veyr_Headset_removeCameraObject(Veyr_Headset headset, int id);
VEYR_API Veyr_ErrorCode veyr_Headset_getGazeCastPolicy(Veyr_Headset headset, Veyr_GazeCastPolicy* outPolicy);
VEYR_API Veyr_ErrorCode veyr_Headset_setGazeCastPolicy(Veyr_Headset headset, Veyr_GazeCastPolicy policy);

/* Pose, images and projection. The projection calls accept one null output of the two. */
VEYR_API Veyr_ErrorCode veyr_Headset_isPositionReady(Veyr_Headset headset, bool* outReady);
VEYR_API Veyr_ErrorCode veyr_Headset_tarePositionSensors(Veyr_Headset headset);
VEYR_API Veyr_ErrorCode veyr_Headset_fetchPoseData(Veyr_Headset headset, Veyr_FrameTimestamp* outTimestamp);
VEYR_API Veyr_ErrorCode veyr_Headset_getPose(Veyr_Headset headset, Veyr_Pose* outPose);
VEYR_API Veyr_ErrorCode veyr_Headset_getPositionImage(Veyr_Headset headset, Veyr_BitmapImage* outImage);
VEYR_API Veyr_ErrorCode veyr_Headset_getProjectionMatricesLH(Veyr_Headset headset, float nearPlane, float farPlane, Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight);
VEYR_API Veyr_ErrorCode veyr_Headset_getProjectionMatricesRH(Veyr_Headset headset, float nearPlane, float farPlane, Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight);
VEYR_API Veyr_ErrorCode veyr_Headset_getRawProjectionValues(Veyr_Headset headset, Veyr_ProjectionParams* outLeft, Veyr_ProjectionParams* outRight);
VEYR_API Veyr_ErrorCode veyr_Headset_getEyeToHeadMatrices(Veyr_Headset headset, Veyr_Matrix44* outLeft, Veyr_Matrix44* outRight);
VEYR_API Veyr_ErrorCode veyr_Headset_getRenderIOD(Veyr_Headset headset, float* outIOD);

/* User profiles */
VEYR_API Veyr_ErrorCode veyr_Headset_createProfile(Veyr_Headset headset, const char* name);
VEYR_API Veyr_ErrorCode veyr_Headset_renameProfile(Veyr_Headset headset, const char* oldName, const char* newName);
VEYR_API Veyr_ErrorCode veyr_Headset_deleteProfile(Veyr_Headset headset, const char* name);
VEYR_API Veyr_ErrorCode veyr_Headset_listProfiles(Veyr_Headset headset, Veyr_StringCallback callback, void* userData);
VEYR_API Veyr_ErrorCode veyr_Headset_setCurrentProfile(Veyr_Headset headset, const char* name);
VEYR_API Veyr_ErrorCode veyr_Headset_getCurrentProfile(Veyr_Headset headset, Veyr_StringCallback callback, void* userData);
VEYR_API Veyr_ErrorCode veyr_Headset_getProfileDataPath(Veyr_Headset headset, const char* profileName, Veyr_StringCallback callback, void* userData);

/* Compositor. veyr_Headset_createCompositor makes a client of the compositor service for a
 * headset (the headset handle may be destroyed afterwards; the compositor keeps working).
 * Submission copies the application's textures at once; waitForRenderPose waits up to 200 ms
 * for the compositor's next frame and gives the pose to render it with (outPose may be null:
 * then it only waits). While the compositor is away, submit and waitForRenderPose return
 * Compositor_DisconnectedFromRuntime at once. createLayer leaves *outLayer untouched when the
 * compositor refuses the layer: start with a layerId of 0 and treat 0 as no layer.
 * deleteLayer deletes only layers the application made: the id of a layer the library made
 * for itself gives API_InvalidArgument, an id no layer has API_NotRegistered. */
VEYR_API Veyr_ErrorCode veyr_Headset_createCompositor(Veyr_Headset headset, Veyr_Compositor* outCompositor);
VEYR_API Veyr_ErrorCode veyr_Compositor_destroy(Veyr_Compositor compositor);
VEYR_API Veyr_ErrorCode veyr_Compositor_createLayer(Veyr_Compositor compositor, const Veyr_CompositorLayerCreateInfo* info, Veyr_CompositorLayer* outLayer);
/* Exported only under the C++ name of a function taking (Veyr_Compositor_**, int); the label
 * makes C and C++ callers link against that symbol. */
VEYR_API Veyr_ErrorCode veyr_Compositor_deleteLayer(Veyr_Compositor compositor, int32_t layerId)
    __asm__("_Z27veyr_Compositor_deleteLayerPP16Veyr_Compositor_i");
VEYR_API Veyr_ErrorCode veyr_Compositor_submit(Veyr_Compositor compositor, const Veyr_CompositorLayerSubmitInfo* layers, size_t layerCount);
VEYR_API Veyr_ErrorCode veyr_Compositor_waitForRenderPose(Veyr_Compositor compositor, Veyr_Pose* outPose);
VEYR_API Veyr_ErrorCode veyr_Compositor_getLastRenderPose(Veyr_Compositor compositor, Veyr_Pose* outPose);
VEYR_API Veyr_ErrorCode veyr_Compositor_isReady(Veyr_Compositor compositor, bool* outReady);
VEYR_API Veyr_ErrorCode veyr_Compositor_getAdapterId(Veyr_Compositor compositor, Veyr_AdapterId* outAdapterId);

/* Writes the text into the library's log: Debug and Warning as debug lines, Error as a
 * warning line. */
VEYR_API Veyr_ErrorCode veyr_logText(Veyr_LogLevel level, const char* text);

/* Configuration keys by name. Unknown names give Config_DoesntExist, a key of another type
 * Config_TypeMismatch. Reads take the environment variable "VEYR_" + key first, then the
 * configuration file, then the compiled default; writes go to the configuration file. A
 * string value may not contain a line feed or carriage return (API_InvalidArgument). */
VEYR_API Veyr_ErrorCode veyr_Config_getValue_bool(const char* key, bool* outValue);
VEYR_API Veyr_ErrorCode veyr_Config_getValue_int(const char* key, int* outValue);
VEYR_API Veyr_ErrorCode veyr_Config_getValue_float(const char* key, float* outValue);
VEYR_API Veyr_ErrorCode veyr_Config_getValue_string(const char* key, Veyr_StringCallback callback, void* userData);
VEYR_API Veyr_ErrorCode veyr_Config_setValue_bool(const char* key, bool value);
VEYR_API Veyr_ErrorCode veyr_Config_setValue_int(const char* key, int value);
VEYR_API Veyr_ErrorCode veyr_Config_setValue_float(const char* key, float value);
VEYR_API Veyr_ErrorCode veyr_Config_setValue_string(const char* key, const char* value);
/* Stores the key's compiled default; a key the file holds keeps a line with that value. */
VEYR_API Veyr_ErrorCode veyr_Config_clearValue(const char* key);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEYR_CLIENT_H */
