/* Compiles the public header as strict C11 and pins its binary interface: every record's
 * size and field offsets and every enumeration's width and numbers. Applications read these
 * records by offset, so a failure here is an ABI break, not a test to adjust. */
#include <VeyrClient.h>

#include <stddef.h>

/* Nearly all the work happens while compiling: the three macros and INT32_ENUM expand to
   _Static_assert, so a mismatch stops the build with a message naming the record, field or
   constant. The enumerations come first, because the records that hold them take their offsets
   from a 4-byte width. Sizes and offsets are pinned together, since a changed field can hide in
   padding and leave the size alone. The small program at the end uses a few records as a C
   application would and reports the result as its exit status. */
#define SIZE(T, n) _Static_assert(sizeof(T) == (n), #T " size")
/* offsetof takes a whole member path, so a field of a nested record or an array element, such as
   shape.mesh.boundingBox.extents or mat[2][3], can be pinned as directly as a plain field. */
#define AT(T, field, n) _Static_assert(offsetof(T, field) == (n), #T "." #field " offset")
/* Pins only the number of a constant; the width and sign of its type are INT32_ENUM's part. */
#define VALUE(E, n) _Static_assert((E) == (n), #E " value")

/* Enumerations: signed, 4 bytes, every 32-bit value representable. */
#define INT32_ENUM(E)                                                        \
    SIZE(E, 4);                                                              \
    _Static_assert((E)-1 < (E)0, #E " is signed");                           \
    _Static_assert(_Alignof(E) == 4, #E " alignment")

/* The sign check converts -1 to the enumeration: in an unsigned type it becomes 4294967295, which
   is not below 0, and the assertion fails. It is needed because C lets the compiler choose the
   type, and some choose unsigned int when no constant is negative. */
INT32_ENUM(Veyr_ErrorCode);
INT32_ENUM(Veyr_ClientCapabilities);
INT32_ENUM(Veyr_Eye);
INT32_ENUM(Veyr_EyeState);
INT32_ENUM(Veyr_CalibrationState);
INT32_ENUM(Veyr_CalibrationMethod);
INT32_ENUM(Veyr_EyeByEyeCalibration);
INT32_ENUM(Veyr_ColliderType);
INT32_ENUM(Veyr_GazeCastPolicy);
INT32_ENUM(Veyr_LogLevel);
INT32_ENUM(Veyr_GraphicsAPI);
INT32_ENUM(Veyr_AlphaMode);
INT32_ENUM(Veyr_CompositorLayerType);

/* The codes are sparse (4 is followed by 6, 104 by 110), so a constant's place in the list says
   nothing about its number and each one is pinned by itself. */
VALUE(Veyr_ErrorCode_None, 0);
VALUE(Veyr_ErrorCode_Connect_RuntimeVersionTooOld, 4);
VALUE(Veyr_ErrorCode_Connect_ClientVersionTooOld, 6);
VALUE(Veyr_ErrorCode_Connect_NotConnected, 7);
VALUE(Veyr_ErrorCode_API_InvalidArgument, 103);
VALUE(Veyr_ErrorCode_API_NotRegistered, 104);
VALUE(Veyr_ErrorCode_API_NullInPointer, 110);
VALUE(Veyr_ErrorCode_API_InvalidEnumValue, 111);
VALUE(Veyr_ErrorCode_API_NullOutPointersOnly, 120);
VALUE(Veyr_ErrorCode_API_OverlappingOutPointers, 121);
VALUE(Veyr_ErrorCode_Compositor_NotSwapped, 122);
VALUE(Veyr_ErrorCode_API_MissingArgument, 123);
VALUE(Veyr_ErrorCode_API_Timeout, 130);
VALUE(Veyr_ErrorCode_Data_Unreadable, 1002);
VALUE(Veyr_ErrorCode_Data_NoUpdate, 1003);
VALUE(Veyr_ErrorCode_Data_Uncalibrated, 1004);
VALUE(Veyr_ErrorCode_Data_Unreliable, 1006);
VALUE(Veyr_ErrorCode_Data_LowAccuracy, 1007);
VALUE(Veyr_ErrorCode_Hardware_Disconnected, 2006);
VALUE(Veyr_ErrorCode_Hardware_WrongFirmwareVersion, 2007);
VALUE(Veyr_ErrorCode_Code_NotImplementedYet, 4000);
VALUE(Veyr_ErrorCode_Code_FunctionDeprecated, 4001);
VALUE(Veyr_ErrorCode_Position_ObjectNotTracked, 5008);
VALUE(Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext, 8000);
VALUE(Veyr_ErrorCode_Compositor_UnableToUseTexture, 8001);
VALUE(Veyr_ErrorCode_Compositor_DeviceMismatch, 8002);
VALUE(Veyr_ErrorCode_Compositor_DisconnectedFromRuntime, 8006);
VALUE(Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice, 8008);
VALUE(Veyr_ErrorCode_Compositor_NoEyeSpecifiedForSubmit, 8009);
VALUE(Veyr_ErrorCode_UnknownError, 9000);
VALUE(Veyr_ErrorCode_Object_AlreadyRegistered, 10000);
VALUE(Veyr_ErrorCode_Calibration_OtherRendererPrioritized, 11000);
VALUE(Veyr_ErrorCode_Profile_DoesntExist, 13000);
VALUE(Veyr_ErrorCode_Profile_NotAvailable, 13001);
VALUE(Veyr_ErrorCode_Profile_InvalidName, 13002);
VALUE(Veyr_ErrorCode_Config_DoesntExist, 14000);
VALUE(Veyr_ErrorCode_Config_TypeMismatch, 14001);

/* Each capability is one bit of its own, from bit 0 to bit 17 without a gap, so a set is the
   bitwise OR of its members: 0x8 | 0x10 = 0x18. */
VALUE(Veyr_ClientCapabilities_OrientationTracking, 0x1);
VALUE(Veyr_ClientCapabilities_PositionTracking, 0x2);
VALUE(Veyr_ClientCapabilities_PositionImage, 0x4);
VALUE(Veyr_ClientCapabilities_EyeTracking, 0x8);
VALUE(Veyr_ClientCapabilities_GazeDepth, 0x10);
VALUE(Veyr_ClientCapabilities_UserPresence, 0x20);
VALUE(Veyr_ClientCapabilities_UserAttentionShift, 0x40);
VALUE(Veyr_ClientCapabilities_UserIOD, 0x80);
VALUE(Veyr_ClientCapabilities_UserIPD, 0x100);
VALUE(Veyr_ClientCapabilities_EyeTorsion, 0x200);
VALUE(Veyr_ClientCapabilities_EyeShape, 0x400);
VALUE(Veyr_ClientCapabilities_EyesImage, 0x800);
VALUE(Veyr_ClientCapabilities_EyeballRadius, 0x1000);
VALUE(Veyr_ClientCapabilities_IrisRadius, 0x2000);
VALUE(Veyr_ClientCapabilities_PupilRadius, 0x4000);
VALUE(Veyr_ClientCapabilities_GazedObjectDetection, 0x8000);
VALUE(Veyr_ClientCapabilities_DirectScreenAccess, 0x10000);
VALUE(Veyr_ClientCapabilities_PupilShape, 0x20000);

/* From here to Veyr_AlphaMode each enumeration counts up from 0 without a gap, so a field in a
   zeroed record holds the first constant of its type. */
VALUE(Veyr_Eye_Left, 0);
VALUE(Veyr_Eye_Right, 1);
VALUE(Veyr_EyeState_NotDetected, 0);
VALUE(Veyr_EyeState_Opened, 1);
VALUE(Veyr_EyeState_Closed, 2);
VALUE(Veyr_CalibrationState_NotStarted, 0);
VALUE(Veyr_CalibrationState_HeadsetAdjustment, 1);
VALUE(Veyr_CalibrationState_WaitingForUser, 2);
VALUE(Veyr_CalibrationState_CollectingData, 3);
VALUE(Veyr_CalibrationState_ProcessingData, 4);
/* The finished states form two runs: 5 to 7 are successes in order of falling quality, 8 to 12 are
   failures. */
VALUE(Veyr_CalibrationState_Successful_HighQuality, 5);
VALUE(Veyr_CalibrationState_Successful_MediumQuality, 6);
VALUE(Veyr_CalibrationState_Successful_LowQuality, 7);
VALUE(Veyr_CalibrationState_Failed_Unknown, 8);
VALUE(Veyr_CalibrationState_Failed_InaccurateData, 9);
VALUE(Veyr_CalibrationState_Failed_NoRenderer, 10);
VALUE(Veyr_CalibrationState_Failed_NoUser, 11);
VALUE(Veyr_CalibrationState_Failed_Aborted, 12);
/* Default is 0 here and in Veyr_EyeByEyeCalibration, so zeroed calibration options ask for the
   default in both. */
VALUE(Veyr_CalibrationMethod_Default, 0);
VALUE(Veyr_CalibrationMethod_OnePoint, 1);
VALUE(Veyr_CalibrationMethod_Spiral, 2);
VALUE(Veyr_CalibrationMethod_OnePointWithNoGlassesSpiralWithGlasses, 3);
VALUE(Veyr_EyeByEyeCalibration_Default, 0);
VALUE(Veyr_EyeByEyeCalibration_Disabled, 1);
VALUE(Veyr_EyeByEyeCalibration_Enabled, 2);
VALUE(Veyr_ColliderType_Cube, 0);
VALUE(Veyr_ColliderType_Sphere, 1);
VALUE(Veyr_ColliderType_Mesh, 2);
VALUE(Veyr_GazeCastPolicy_EitherEyeValid, 0);
VALUE(Veyr_GazeCastPolicy_BothEyesValid, 1);
VALUE(Veyr_GazeCastPolicy_Always, 2);
VALUE(Veyr_LogLevel_Debug, 0);
VALUE(Veyr_LogLevel_Warning, 1);
VALUE(Veyr_LogLevel_Error, 2);
/* As DirectX is 0, a zeroed texture record already reads as a DirectX one; the tag has to be set
   for the other three. */
VALUE(Veyr_GraphicsAPI_DirectX, 0);
VALUE(Veyr_GraphicsAPI_OpenGL, 1);
VALUE(Veyr_GraphicsAPI_Metal, 2);
VALUE(Veyr_GraphicsAPI_Vulkan, 3);
VALUE(Veyr_AlphaMode_Auto, 0);
VALUE(Veyr_AlphaMode_One, 1);
VALUE(Veyr_AlphaMode_Sample, 2);
VALUE(Veyr_CompositorLayerType_Base, 0);
/* The layer types do not count up by one: these are 0x10000 and 0x20000, which need more than 16
   bits. */
VALUE(Veyr_CompositorLayerType_Overlay, 65536);
VALUE(Veyr_CompositorLayerType_Diagnostic, 131072);

/* Handles and the callback are plain pointers. */
SIZE(Veyr_Headset, 8);
/* Pointers of 8 bytes tie this check to 64-bit targets; a 32-bit build fails here. */
SIZE(Veyr_Compositor, 8);
SIZE(Veyr_StringCallback, 8);
/* Neighbouring flags, such as lazy and restart at offsets 0 and 1, depend on this width. */
SIZE(bool, 1);

/* Basic geometry. */
SIZE(Veyr_Vec2, 8);
AT(Veyr_Vec2, x, 0);
AT(Veyr_Vec2, y, 4);
/* Three floats with no padding to 16: a vector type with stricter alignment would move every field
   that follows a Veyr_Vec3, such as the direction of a ray at 12. */
SIZE(Veyr_Vec3, 12);
AT(Veyr_Vec3, x, 0);
AT(Veyr_Vec3, y, 4);
AT(Veyr_Vec3, z, 8);
SIZE(Veyr_Quaternion, 16);
AT(Veyr_Quaternion, x, 0);
AT(Veyr_Quaternion, y, 4);
AT(Veyr_Quaternion, z, 8);
AT(Veyr_Quaternion, w, 12);
SIZE(Veyr_Ray, 24);
AT(Veyr_Ray, origin, 0);
AT(Veyr_Ray, direction, 12);
SIZE(Veyr_Matrix44, 64);
AT(Veyr_Matrix44, mat, 0);
AT(Veyr_Matrix44, mat[2][3], 44); /* element [i][j] at 16 i + 4 j */
/* 3 * 16 + 2 * 4 = 56, while the mirrored element above lies at 44. */
AT(Veyr_Matrix44, mat[3][2], 56);

/* Headset records. */
SIZE(Veyr_Versions, 44);
/* Ten fields 4 bytes apart fill the bytes up to 40, and the last field, with any padding after it,
   ends the record at 44. */
AT(Veyr_Versions, clientMajor, 0);
AT(Veyr_Versions, clientMinor, 4);
AT(Veyr_Versions, clientBuild, 8);
AT(Veyr_Versions, clientProtocol, 12);
AT(Veyr_Versions, runtimeMajor, 16);
AT(Veyr_Versions, runtimeMinor, 20);
AT(Veyr_Versions, runtimeBuild, 24);
AT(Veyr_Versions, firmware, 28);
AT(Veyr_Versions, maxFirmware, 32);
AT(Veyr_Versions, minFirmware, 36);
AT(Veyr_Versions, tooOldHeadsetConnected, 40);

/* Three fields of 256 bytes each lie in the record itself, 3 * 256 = 768, so a larger capacity for
   one would move those after it. */
SIZE(Veyr_HeadsetHardwareInfo, 768);
AT(Veyr_HeadsetHardwareInfo, serialNumber, 0);
AT(Veyr_HeadsetHardwareInfo, manufacturer, 256);
AT(Veyr_HeadsetHardwareInfo, modelName, 512);

SIZE(Veyr_FrameTimestamp, 16);
AT(Veyr_FrameTimestamp, id, 0);
AT(Veyr_FrameTimestamp, timestamp, 8);

/* The head matches Veyr_FrameTimestamp, with id at 0 and timestamp at 8. The quaternion ends at 32
   and six vectors of 12 bytes follow: 32 + 72 = 104, a multiple of 8, so no padding is added. */
SIZE(Veyr_Pose, 104);
AT(Veyr_Pose, id, 0);
AT(Veyr_Pose, timestamp, 8);
AT(Veyr_Pose, orientation, 16);
AT(Veyr_Pose, angularVelocity, 32);
AT(Veyr_Pose, angularAcceleration, 44);
AT(Veyr_Pose, position, 56);
AT(Veyr_Pose, standingPosition, 68);
AT(Veyr_Pose, velocity, 80);
AT(Veyr_Pose, acceleration, 92);

SIZE(Veyr_Buffer, 16);
AT(Veyr_Buffer, data, 0);
AT(Veyr_Buffer, length, 8);
/* The buffer is embedded, not pointed to: 8 + 16 = 24. */
SIZE(Veyr_BitmapImage, 24);
AT(Veyr_BitmapImage, timestamp, 0);
AT(Veyr_BitmapImage, image, 8);

/* Twelve points of 8 bytes make 96; pinning the last one, at 11 * 8 = 88, fixes the element size
   as well as the count. */
SIZE(Veyr_EyeShape, 96);
AT(Veyr_EyeShape, outline, 0);
AT(Veyr_EyeShape, outline[11], 88);

SIZE(Veyr_PupilShape, 20);
AT(Veyr_PupilShape, center, 0);
AT(Veyr_PupilShape, size, 8);
AT(Veyr_PupilShape, angle, 16);

SIZE(Veyr_ProjectionParams, 16);
AT(Veyr_ProjectionParams, left, 0);
AT(Veyr_ProjectionParams, right, 4);
AT(Veyr_ProjectionParams, top, 8);
AT(Veyr_ProjectionParams, bottom, 12);

/* Two one-byte flags are followed by two bytes of padding, because eyeByEye needs an offset that
   is a multiple of 4. */
SIZE(Veyr_CalibrationOptions, 12);
AT(Veyr_CalibrationOptions, lazy, 0);
AT(Veyr_CalibrationOptions, restart, 1);
AT(Veyr_CalibrationOptions, eyeByEye, 4);
AT(Veyr_CalibrationOptions, method, 8);

SIZE(Veyr_CalibrationTarget, 16);
AT(Veyr_CalibrationTarget, position, 0);
AT(Veyr_CalibrationTarget, size, 12);

/* Two enumerations take 8 bytes, then come two targets of 16 bytes: 8 + 2 * 16 = 40. */
SIZE(Veyr_CalibrationData, 40);
AT(Veyr_CalibrationData, method, 0);
AT(Veyr_CalibrationData, state, 4);
AT(Veyr_CalibrationData, targetL, 8);
AT(Veyr_CalibrationData, targetR, 24);

/* Gaze-casting records. */
SIZE(Veyr_ObjectPose, 52);
AT(Veyr_ObjectPose, scale, 0);
AT(Veyr_ObjectPose, rotation, 12);
AT(Veyr_ObjectPose, position, 28);
AT(Veyr_ObjectPose, velocity, 40);

/* The pose ends at 4 + 52 = 56, and two 4-byte fields bring the pointer to 64, already a multiple
   of 8, so there is no gap before it. */
SIZE(Veyr_GazableObject, 72);
_Static_assert(_Alignof(Veyr_GazableObject) == 8, "Veyr_GazableObject alignment");
AT(Veyr_GazableObject, id, 0);
AT(Veyr_GazableObject, pose, 4);
AT(Veyr_GazableObject, group, 56);
AT(Veyr_GazableObject, colliderCount, 60);
AT(Veyr_GazableObject, colliders, 64);

SIZE(Veyr_BoundingBox, 24);
AT(Veyr_BoundingBox, center, 0);
AT(Veyr_BoundingBox, extents, 12);

/* The box ends at 28 + 24 = 52; the pointers give the record an alignment of 8, so 4 bytes of tail
   padding take it to 56. */
SIZE(Veyr_ColliderMesh, 56);
AT(Veyr_ColliderMesh, vertices, 0);
AT(Veyr_ColliderMesh, vertexCount, 8);
AT(Veyr_ColliderMesh, indices, 16);
AT(Veyr_ColliderMesh, triangleCount, 24);
AT(Veyr_ColliderMesh, boundingBox, 28);

/* The shape is as large as its mesh alternative, so a collider takes 16 + 56 = 72 bytes even when
   it is a cube or a sphere. */
SIZE(Veyr_ColliderShape, 56);
SIZE(Veyr_ObjectCollider, 72);
_Static_assert(_Alignof(Veyr_ObjectCollider) == 8, "Veyr_ObjectCollider alignment");
AT(Veyr_ObjectCollider, center, 0);
AT(Veyr_ObjectCollider, type, 12);
AT(Veyr_ObjectCollider, shape, 16);
/* All three alternatives start at the same byte, so writing one overwrites the others, and only
   the type field tells which one to read. */
AT(Veyr_ObjectCollider, shape.cubeSize, 16);
AT(Veyr_ObjectCollider, shape.sphereRadius, 16);
AT(Veyr_ObjectCollider, shape.mesh, 16);
/* 16 for the shape, 28 for the box in the mesh and 12 for the extents in the box add up to 56. */
AT(Veyr_ObjectCollider, shape.mesh.boundingBox.extents, 56);

/* Without a pointer the alignment stays 4, so 4 + 52 + 4 = 60 is not rounded up to 64. */
SIZE(Veyr_CameraObject, 60);
AT(Veyr_CameraObject, id, 0);
AT(Veyr_CameraObject, pose, 4);
AT(Veyr_CameraObject, groupMask, 56);

/* Compositor records. */
SIZE(Veyr_CompositorLayerCreateInfo, 16);
AT(Veyr_CompositorLayerCreateInfo, layerType, 0);
AT(Veyr_CompositorLayerCreateInfo, disableTimeWarp, 4);
AT(Veyr_CompositorLayerCreateInfo, alphaMode, 8);
/* The two flags share one 4-byte unit, and padding after them brings the record to 16. */
AT(Veyr_CompositorLayerCreateInfo, disableFading, 12);
AT(Veyr_CompositorLayerCreateInfo, disableDistortion, 13);

SIZE(Veyr_CompositorLayer, 12);
AT(Veyr_CompositorLayer, layerId, 0);
AT(Veyr_CompositorLayer, width, 4);
AT(Veyr_CompositorLayer, height, 8);

/* The order differs from Veyr_ProjectionParams, which has right at 4 and top at 8. Both records
   are 16 bytes, so copying one onto the other as bytes would exchange the two values. */
SIZE(Veyr_TextureBounds, 16);
AT(Veyr_TextureBounds, left, 0);
AT(Veyr_TextureBounds, top, 4);
AT(Veyr_TextureBounds, right, 8);
AT(Veyr_TextureBounds, bottom, 12);

SIZE(Veyr_CompositorLayerEyeSubmitInfo, 24);
AT(Veyr_CompositorLayerEyeSubmitInfo, texture, 0);
AT(Veyr_CompositorLayerEyeSubmitInfo, bounds, 8);

/* veyr_Compositor_submit walks an array of these with a 160-byte stride. */
SIZE(Veyr_CompositorLayerSubmitInfo, 160);
/* The pose needs an alignment of 8, which leaves a gap after layerId. From there the parts join
   up: 8 + 104 = 112, 112 + 24 = 136 and 136 + 24 = 160. */
AT(Veyr_CompositorLayerSubmitInfo, layerId, 0);
AT(Veyr_CompositorLayerSubmitInfo, pose, 8);
AT(Veyr_CompositorLayerSubmitInfo, left, 112);
AT(Veyr_CompositorLayerSubmitInfo, right, 136);

/* This head is the first member of each texture record below, so its tag is at offset 0 whichever
   API the record is for. */
SIZE(Veyr_CompositorTexture, 4);
AT(Veyr_CompositorTexture, graphicsAPI, 0);

SIZE(Veyr_DX11Texture, 24);
AT(Veyr_DX11Texture, header, 0);
AT(Veyr_DX11Texture, texture, 8);
AT(Veyr_DX11Texture, reserved, 16);

/* textureId fills the 4 bytes after the head that are padding in the DirectX, Metal and Vulkan
   records. */
SIZE(Veyr_GLTexture, 16);
AT(Veyr_GLTexture, header, 0);
AT(Veyr_GLTexture, textureId, 4);
AT(Veyr_GLTexture, context, 8);

SIZE(Veyr_MetalTexture, 16);
AT(Veyr_MetalTexture, header, 0);
AT(Veyr_MetalTexture, texture, 8);

/* Six 8-byte fields end at 48 and three 4-byte ones at 60; tail padding makes it 64. */
SIZE(Veyr_VulkanContext, 64);
AT(Veyr_VulkanContext, instance, 0);
AT(Veyr_VulkanContext, physicalDevice, 8);
AT(Veyr_VulkanContext, device, 16);
AT(Veyr_VulkanContext, graphicsQueue, 24);
AT(Veyr_VulkanContext, presentationQueue, 32);
AT(Veyr_VulkanContext, transferQueue, 40);
AT(Veyr_VulkanContext, graphicsQueueFamily, 48);
AT(Veyr_VulkanContext, presentationQueueFamily, 52);
AT(Veyr_VulkanContext, transferQueueFamily, 56);

/* The embedded context ends at 8 + 64 = 72, so any growth of Veyr_VulkanContext moves every field
   from deviceMemory on. */
SIZE(Veyr_VulkanTexture, 104);
AT(Veyr_VulkanTexture, header, 0);
AT(Veyr_VulkanTexture, context, 8);
AT(Veyr_VulkanTexture, deviceMemory, 72);
AT(Veyr_VulkanTexture, image, 80);
AT(Veyr_VulkanTexture, imageView, 88);
AT(Veyr_VulkanTexture, width, 96);
AT(Veyr_VulkanTexture, height, 100);

SIZE(Veyr_AdapterId, 8);

/* The texture records are reached through a pointer to their common head. */
static Veyr_GraphicsAPI apiOf(const Veyr_CompositorTexture* texture)
{
    /* Reads nothing beyond the head, so it works for a record of any API: C lets a pointer to a
       structure's first member stand for the structure. */
    return texture->graphicsAPI;
}

/* Exists to be assigned to Veyr_StringCallback, which makes the compiler compare the two
   signatures. The casts to void keep warnings about unused parameters quiet. */
static void ignoreString(const char* text, void* userData)
{
    (void)text;
    (void)userData;
}

/* Returns 0 when both values read back as written and 1 otherwise, so a test runner can judge it
   by exit status. */
int main(void)
{
    Veyr_VulkanTexture vulkan = {0};
    Veyr_CompositorLayerSubmitInfo submit = {0};
    Veyr_ObjectCollider collider = {0};
    Veyr_StringCallback callback = ignoreString;

    vulkan.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    /* The address of the head has the type of the texture field, so no cast is needed. */
    submit.left.texture = &vulkan.header;
    collider.type = Veyr_ColliderType_Sphere;
    /* 0.5 is exact in binary floating point, which allows the plain == below. */
    collider.shape.sphereRadius = 0.5f;
    callback("", NULL);

    return apiOf(submit.left.texture) == Veyr_GraphicsAPI_Vulkan && collider.shape.sphereRadius == 0.5f ? 0 : 1;
}
