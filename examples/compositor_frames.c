/* compositor_frames: an application of libVeyrClient that hands rendered frames to the headset's
 * compositor. It makes a headset, a compositor client and one Base layer, renders each eye on
 * a Vulkan device of its own (a background colour that follows the head's orientation and a
 * square where that eye looks), submits both eyes, waits for the pose of the compositor's next
 * frame, and renders that frame with it. At the end it prints the frame rate; every failed
 * call is printed by name the first time, and counted.
 *
 * The library copies the application's images with the application's own device, so the
 * device is made with the extensions that copying needs: VK_KHR_external_memory,
 * VK_KHR_external_memory_fd, VK_KHR_dedicated_allocation and VK_KHR_get_memory_requirements2.
 *
 * Usage: compositor_frames [SECONDS]   (default 5; the runtime service and the compositor
 * service must be running, see scripts/run-example.sh) */
#define _POSIX_C_SOURCE 200809L

#include <VeyrClient.h>
#include <vulkan/vulkan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Maps a code to its enumerator name without the Veyr_ErrorCode_ prefix. The results are string
   literals, so callers may keep the pointer and must not free it. A value with no case here comes
   back as "unnamed code", which is why check and the summary in main print the number beside the
   name. A new code needs its own case to be printed by name. */
static const char* errorName(Veyr_ErrorCode code)
{
    switch (code) {
    case Veyr_ErrorCode_None: return "None";
    case Veyr_ErrorCode_Connect_RuntimeVersionTooOld: return "Connect_RuntimeVersionTooOld";
    case Veyr_ErrorCode_Connect_ClientVersionTooOld: return "Connect_ClientVersionTooOld";
    case Veyr_ErrorCode_Connect_NotConnected: return "Connect_NotConnected";
    case Veyr_ErrorCode_API_InvalidArgument: return "API_InvalidArgument";
    case Veyr_ErrorCode_API_NotRegistered: return "API_NotRegistered";
    case Veyr_ErrorCode_API_NullInPointer: return "API_NullInPointer";
    case Veyr_ErrorCode_API_InvalidEnumValue: return "API_InvalidEnumValue";
    case Veyr_ErrorCode_API_NullOutPointersOnly: return "API_NullOutPointersOnly";
    case Veyr_ErrorCode_API_OverlappingOutPointers: return "API_OverlappingOutPointers";
    case Veyr_ErrorCode_Compositor_NotSwapped: return "Compositor_NotSwapped";
    case Veyr_ErrorCode_API_MissingArgument: return "API_MissingArgument";
    case Veyr_ErrorCode_API_Timeout: return "API_Timeout";
    case Veyr_ErrorCode_Data_Unreadable: return "Data_Unreadable";
    case Veyr_ErrorCode_Data_NoUpdate: return "Data_NoUpdate";
    case Veyr_ErrorCode_Data_Uncalibrated: return "Data_Uncalibrated";
    case Veyr_ErrorCode_Data_Unreliable: return "Data_Unreliable";
    case Veyr_ErrorCode_Data_LowAccuracy: return "Data_LowAccuracy";
    case Veyr_ErrorCode_Hardware_Disconnected: return "Hardware_Disconnected";
    case Veyr_ErrorCode_Hardware_WrongFirmwareVersion: return "Hardware_WrongFirmwareVersion";
    case Veyr_ErrorCode_Code_NotImplementedYet: return "Code_NotImplementedYet";
    case Veyr_ErrorCode_Code_FunctionDeprecated: return "Code_FunctionDeprecated";
    case Veyr_ErrorCode_Position_ObjectNotTracked: return "Position_ObjectNotTracked";
    case Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext: return "Compositor_UnableToCreateDeviceAndContext";
    case Veyr_ErrorCode_Compositor_UnableToUseTexture: return "Compositor_UnableToUseTexture";
    case Veyr_ErrorCode_Compositor_DeviceMismatch: return "Compositor_DeviceMismatch";
    case Veyr_ErrorCode_Compositor_DisconnectedFromRuntime: return "Compositor_DisconnectedFromRuntime";
    case Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice: return "Compositor_ErrorCreatingTexturesOnDevice";
    case Veyr_ErrorCode_Compositor_NoEyeSpecifiedForSubmit: return "Compositor_NoEyeSpecifiedForSubmit";
    case Veyr_ErrorCode_UnknownError: return "UnknownError";
    case Veyr_ErrorCode_Object_AlreadyRegistered: return "Object_AlreadyRegistered";
    case Veyr_ErrorCode_Calibration_OtherRendererPrioritized: return "Calibration_OtherRendererPrioritized";
    case Veyr_ErrorCode_Profile_DoesntExist: return "Profile_DoesntExist";
    case Veyr_ErrorCode_Profile_NotAvailable: return "Profile_NotAvailable";
    case Veyr_ErrorCode_Profile_InvalidName: return "Profile_InvalidName";
    case Veyr_ErrorCode_Config_DoesntExist: return "Config_DoesntExist";
    case Veyr_ErrorCode_Config_TypeMismatch: return "Config_TypeMismatch";
    default: return "unnamed code";
    }
}

/* A frame loop at 90 frames per second would print the same failure 90 times a second: each
 * pair of call and code is printed once, when first met, and counted for the summary. */
enum { kMaxFailures = 32 };
/* One entry for each distinct pair of call and code. The call pointer is kept as given and its
   text is not copied, so check must be passed strings that outlive the run, as the literals used
   throughout are. */
static struct Failure {
    const char* call;
    Veyr_ErrorCode code;
    unsigned long count;
} failures[kMaxFailures];
/* The number of entries of failures in use, filled from index 0. It never goes above kMaxFailures,
   so the loops over the table need no other limit. */
static int failureCount;

/* True when the call succeeded. */
static int check(const char* call, Veyr_ErrorCode code)
{
    /* Success leaves no trace in the table, so the summary at the end of main lists failures only. */
    if (code == Veyr_ErrorCode_None)
        return 1;
    /* The text is compared and not the address, because equal literals at different call sites
       need not share one address. The same call failing with another code is a new entry. */
    for (int i = 0; i < failureCount; ++i)
        if (failures[i].code == code && strcmp(failures[i].call, call) == 0) {
            ++failures[i].count;
            return 0;
        }
    printf("  %s: %s (%d)\n", call, errorName(code), (int)code);
    /* The test keeps the write inside the array. The count starts at 1 because this first failure
       is itself one of the occurrences. */
    if (failureCount < kMaxFailures)
        failures[failureCount++] = (struct Failure){call, code, 1};
    return 0;
}

/* Uses the monotonic clock, so setting the system time during a run neither stretches nor cuts it.
   start must have been taken from the same clock. */
static double secondsSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The nanosecond difference may be negative, and the sum still comes out right. From 1.9 s to
       3.1 s the parts are 2 and -0.8, which gives 1.2. */
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* ---- The application's Vulkan device ---------------------------------------------------- */

static const char* const kDeviceExtensions[] = {
    "VK_KHR_external_memory",
    "VK_KHR_external_memory_fd",
    "VK_KHR_dedicated_allocation",
    "VK_KHR_get_memory_requirements2",
};
/* An enum constant, so it follows the array when an extension is added. Both the device search and
   vkCreateDevice use it, so what is looked for is what gets enabled. */
enum { kDeviceExtensionCount = sizeof kDeviceExtensions / sizeof kDeviceExtensions[0] };

/* Side of the square drawn where an eye looks, in pixels. */
enum { kMarkerSize = 64 };

/* Everything the example makes on its Vulkan device. main zeroes it before createGpu, and
   destroyGpu relies on that: a handle that was never created is still null. One queue, one command
   buffer and one fence are enough because renderEyes waits for each submission before it returns. */
struct Gpu {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;
    uint32_t queueFamily;
    VkCommandPool pool;
    VkCommandBuffer commands;
    VkFence fence;
    /* kMarkerSize x kMarkerSize RGBA pixels of the marker's colour, copied into the eyes. */
    VkBuffer marker;
    /* Must outlive the marker buffer bound to it, so destroyGpu frees it after destroying the
       buffer. */
    VkDeviceMemory markerMemory;
};

/* One eye's image and the record that describes it to the library. The record holds the raw
   handles as numbers, so the image, memory and view have to stay alive for as long as the record
   is submitted. */
struct EyeImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    /* The layout the image will be in once all commands recorded so far have run. transition reads
       it as the old layout and then updates it, so layout changes must go through that function. */
    VkImageLayout layout;
    Veyr_VulkanTexture record;
};

/* Counterpart of check for Vulkan calls: prints each failure and returns 1 or 0, so that calls can
   be chained with && and ||. Only VK_SUCCESS passes, so a caller that accepts VK_INCOMPLETE has to
   test for it first. */
static int vkCheck(const char* call, VkResult result)
{
    if (result == VK_SUCCESS)
        return 1;
    printf("%s failed: VkResult %d\n", call, (int)result);
    return 0;
}

/* Returns the lowest memory type index that the resource allows and that has all the requested
   flags. bits is the memoryTypeBits mask of the resource: 0x6, for example, allows types 1 and 2
   only. *out is written only on success. */
static int findMemoryType(const struct Gpu* gpu, uint32_t bits, VkMemoryPropertyFlags flags, uint32_t* out)
{
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(gpu->physicalDevice, &props);
    /* Comparing the masked flags with flags demands every requested property. A plain non-zero
       test would accept a type that is host visible but not coherent, and createMarker depends on
       both. */
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
            *out = i;
            return 1;
        }
    printf("no Vulkan memory type with flags 0x%x\n", (unsigned)flags);
    return 0;
}

/* The first physical device that has every extension in kDeviceExtensions and a graphics
 * queue family. */
static int choosePhysicalDevice(struct Gpu* gpu)
{
    /* Fixed arrays hold the results. The count goes in as the capacity and comes back as the
       number written, so VK_INCOMPLETE only means that more devices exist than fit, and those
       returned can still be used. */
    VkPhysicalDevice devices[16];
    uint32_t count = 16;
    VkResult result = vkEnumeratePhysicalDevices(gpu->instance, &count, devices);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return vkCheck("vkEnumeratePhysicalDevices", result);
    for (uint32_t d = 0; d < count; ++d) {
        VkExtensionProperties extensions[512];
        uint32_t extensionCount = 512;
        result = vkEnumerateDeviceExtensionProperties(devices[d], NULL, &extensionCount, extensions);
        /* A device whose extensions cannot be listed is passed over, and the search goes on with
           the next one. */
        if (result != VK_SUCCESS && result != VK_INCOMPLETE)
            continue;
        /* Counts the required extensions that are present. The break after a match lets each one
           add at most 1, so found equals kDeviceExtensionCount exactly when none is missing. */
        int found = 0;
        for (int e = 0; e < kDeviceExtensionCount; ++e)
            for (uint32_t i = 0; i < extensionCount; ++i)
                if (strcmp(extensions[i].extensionName, kDeviceExtensions[e]) == 0) {
                    ++found;
                    break;
                }
        if (found != kDeviceExtensionCount)
            continue;
        VkQueueFamilyProperties families[16];
        uint32_t familyCount = 16;
        vkGetPhysicalDeviceQueueFamilyProperties(devices[d], &familyCount, families);
        /* The first family with graphics is taken. Vulkan lets a graphics family do transfer work
           as well, so this one queue can run the clears and copies and also be given to the
           library. */
        for (uint32_t f = 0; f < familyCount; ++f)
            if (families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                gpu->physicalDevice = devices[d];
                gpu->queueFamily = f;
                VkPhysicalDeviceProperties props;
                vkGetPhysicalDeviceProperties(devices[d], &props);
                printf("Vulkan device: %s, queue family %u\n", props.deviceName, f);
                return 1;
            }
    }
    /* Reached when no device met both conditions. The extensions are listed so that the user can
       compare them with what the driver offers. */
    printf("no Vulkan device has a graphics queue and the extensions");
    for (int e = 0; e < kDeviceExtensionCount; ++e)
        printf(" %s", kDeviceExtensions[e]);
    printf("\n");
    return 0;
}

/* Makes the buffer that recordEye copies into the eyes, and fills it once, since its pixels do not
   change afterwards. On failure it returns with whatever was made still stored in gpu, for
   destroyGpu to release. */
static int createMarker(struct Gpu* gpu)
{
    /* Four bytes per pixel, tightly packed: 64 x 64 x 4 = 16384. The allocation below uses
       req.size instead, because the driver may need more than the buffer's own size. */
    const VkDeviceSize bytes = (VkDeviceSize)kMarkerSize * kMarkerSize * 4;
    const VkBufferCreateInfo info = {.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                     .size = bytes,
                                     .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    if (!vkCheck("vkCreateBuffer", vkCreateBuffer(gpu->device, &info, NULL, &gpu->marker)))
        return 0;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(gpu->device, gpu->marker, &req);
    VkMemoryAllocateInfo alloc = {.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, .allocationSize = req.size};
    /* Host visible memory can be mapped and written by the CPU. Coherent memory needs no explicit
       flush, and none is made after the pixels are written. */
    if (!findMemoryType(gpu, req.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        &alloc.memoryTypeIndex) ||
        !vkCheck("vkAllocateMemory", vkAllocateMemory(gpu->device, &alloc, NULL, &gpu->markerMemory)) ||
        !vkCheck("vkBindBufferMemory", vkBindBufferMemory(gpu->device, gpu->marker, gpu->markerMemory, 0)))
        return 0;
    unsigned char* pixels = NULL;
    if (!vkCheck("vkMapMemory", vkMapMemory(gpu->device, gpu->markerMemory, 0, bytes, 0, (void**)&pixels)))
        return 0;
    /* White with a dark rim, so that it shows on any background. */
    for (int y = 0; y < kMarkerSize; ++y)
        for (int x = 0; x < kMarkerSize; ++x) {
            /* The rim is 3 pixels wide: with a side of 64, it covers columns and rows 0 to 2 and
               61 to 63. */
            const int rim = x < 3 || y < 3 || x >= kMarkerSize - 3 || y >= kMarkerSize - 3;
            /* Rows follow each other without padding, so pixel x = 2, y = 1 starts at byte (64 +
               2) x 4 = 264. The copy in recordEye leaves its row length at 0, which tells Vulkan
               to expect this packing. */
            unsigned char* p = pixels + ((size_t)y * kMarkerSize + (size_t)x) * 4;
            p[0] = p[1] = p[2] = rim ? 0 : 255;
            p[3] = 255;
        }
    vkUnmapMemory(gpu->device, gpu->markerMemory);
    return 1;
}

/* Builds everything in order of dependence: instance, physical device, device, queue, pool, fence,
   command buffer, marker. It stops at the first failure and cleans up nothing itself; main calls
   destroyGpu in either case. */
static int createGpu(struct Gpu* gpu)
{
    const VkApplicationInfo app = {.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                   .pApplicationName = "compositor_frames",
                                   .apiVersion = VK_API_VERSION_1_1};
    /* No instance extensions are asked for: the example opens no window and needs no surface,
       because its images go to the compositor. */
    const VkInstanceCreateInfo instanceInfo = {.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                               .pApplicationInfo = &app};
    if (!vkCheck("vkCreateInstance", vkCreateInstance(&instanceInfo, NULL, &gpu->instance)) ||
        !choosePhysicalDevice(gpu))
        return 0;
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo = {.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                               .queueFamilyIndex = gpu->queueFamily,
                                               .queueCount = 1,
                                               .pQueuePriorities = &priority};
    const VkDeviceCreateInfo deviceInfo = {.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                           .queueCreateInfoCount = 1,
                                           .pQueueCreateInfos = &queueInfo,
                                           .enabledExtensionCount = kDeviceExtensionCount,
                                           .ppEnabledExtensionNames = kDeviceExtensions};
    if (!vkCheck("vkCreateDevice", vkCreateDevice(gpu->physicalDevice, &deviceInfo, NULL, &gpu->device)))
        return 0;
    vkGetDeviceQueue(gpu->device, gpu->queueFamily, 0, &gpu->queue);
    /* The reset flag is required, because renderEyes resets and records the same command buffer
       again for each frame. */
    const VkCommandPoolCreateInfo poolInfo = {.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                              .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                              .queueFamilyIndex = gpu->queueFamily};
    /* Created unsignalled, as the first vkQueueSubmit needs it. renderEyes puts it back into that
       state after each wait. */
    const VkFenceCreateInfo fenceInfo = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!vkCheck("vkCreateCommandPool", vkCreateCommandPool(gpu->device, &poolInfo, NULL, &gpu->pool)) ||
        !vkCheck("vkCreateFence", vkCreateFence(gpu->device, &fenceInfo, NULL, &gpu->fence)))
        return 0;
    const VkCommandBufferAllocateInfo commandsInfo = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                      .commandPool = gpu->pool,
                                                      .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                      .commandBufferCount = 1};
    return vkCheck("vkAllocateCommandBuffers", vkAllocateCommandBuffers(gpu->device, &commandsInfo, &gpu->commands)) &&
           createMarker(gpu);
}

/* Null handles are skipped, so this also cleans up after a set-up that stopped halfway. */
static void destroyGpu(struct Gpu* gpu)
{
    /* Children go before the device, and the device before the instance. Destroying the pool also
       frees the command buffer, so that has no call of its own. */
    if (gpu->device) {
        vkDestroyBuffer(gpu->device, gpu->marker, NULL);
        vkFreeMemory(gpu->device, gpu->markerMemory, NULL);
        vkDestroyFence(gpu->device, gpu->fence, NULL);
        vkDestroyCommandPool(gpu->device, gpu->pool, NULL);
        vkDestroyDevice(gpu->device, NULL);
    }
    if (gpu->instance)
        vkDestroyInstance(gpu->instance, NULL);
}

/* Mip level 0 and array layer 0, the only ones an eye image has. The view, the barriers and the
   clear share it, so each covers the whole image. */
static const VkImageSubresourceRange kColorRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

/* An RGBA image the size the compositor asks for, which the library samples when it copies. */
static int createEyeImage(const struct Gpu* gpu, uint32_t width, uint32_t height, struct EyeImage* eye)
{
    /* Transfer destination usage is for the clear and the marker copy recorded here; sampled usage
       is for the library's read. The image starts undefined, and recordEye overwrites all of it
       before anything reads it. */
    const VkImageCreateInfo info = {.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                    .imageType = VK_IMAGE_TYPE_2D,
                                    .format = VK_FORMAT_R8G8B8A8_UNORM,
                                    .extent = {width, height, 1},
                                    .mipLevels = 1,
                                    .arrayLayers = 1,
                                    .samples = VK_SAMPLE_COUNT_1_BIT,
                                    .tiling = VK_IMAGE_TILING_OPTIMAL,
                                    .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (!vkCheck("vkCreateImage", vkCreateImage(gpu->device, &info, NULL, &eye->image)))
        return 0;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(gpu->device, eye->image, &req);
    VkMemoryAllocateInfo alloc = {.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, .allocationSize = req.size};
    if (!findMemoryType(gpu, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &alloc.memoryTypeIndex) ||
        !vkCheck("vkAllocateMemory", vkAllocateMemory(gpu->device, &alloc, NULL, &eye->memory)) ||
        !vkCheck("vkBindImageMemory", vkBindImageMemory(gpu->device, eye->image, eye->memory, 0)))
        return 0;
    const VkImageViewCreateInfo viewInfo = {.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                            .image = eye->image,
                                            .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                            .format = VK_FORMAT_R8G8B8A8_UNORM,
                                            .subresourceRange = kColorRange};
    if (!vkCheck("vkCreateImageView", vkCreateImageView(gpu->device, &viewInfo, NULL, &eye->view)))
        return 0;
    eye->layout = VK_IMAGE_LAYOUT_UNDEFINED;

    /* Describes the image to the library. Fields not set here keep the zeros from the memset in
       main. */
    Veyr_VulkanTexture* r = &eye->record;
    r->header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    /* Instance, physical device, device and queue are dispatchable handles, which are pointers, so
       they go through uintptr_t before being widened to 64 bits. */
    r->context.instance = (uint64_t)(uintptr_t)gpu->instance;
    r->context.physicalDevice = (uint64_t)(uintptr_t)gpu->physicalDevice;
    r->context.device = (uint64_t)(uintptr_t)gpu->device;
    /* The device has a single queue, so it fills all three roles, and the family fields below must
       name the same family. */
    r->context.graphicsQueue = r->context.presentationQueue = r->context.transferQueue =
        (uint64_t)(uintptr_t)gpu->queue;
    r->context.graphicsQueueFamily = r->context.presentationQueueFamily = r->context.transferQueueFamily =
        gpu->queueFamily;
    /* Non-dispatchable handles are 64-bit numbers on 64-bit platforms and pointers on others;
     * the cast through uint64_t is right for both. */
    r->deviceMemory = (uint64_t)eye->memory;
    r->image = (uint64_t)eye->image;
    r->imageView = (uint64_t)eye->view;
    r->width = width;
    r->height = height;
    return 1;
}

/* Needs the device, so it has to run before destroyGpu. Vulkan ignores null handles here, so an
   image whose creation stopped halfway, or never began, can be passed too. */
static void destroyEyeImage(const struct Gpu* gpu, struct EyeImage* eye)
{
    if (!gpu->device)
        return;
    vkDestroyImageView(gpu->device, eye->view, NULL);
    vkDestroyImage(gpu->device, eye->image, NULL);
    vkFreeMemory(gpu->device, eye->memory, NULL);
}

/* Records a layout change together with the ordering it needs: srcStage work finishes before
   dstStage work begins, and the writes in srcAccess become visible to dstAccess. */
static void transition(VkCommandBuffer commands, struct EyeImage* eye, VkImageLayout to, VkPipelineStageFlags srcStage,
                       VkAccessFlags srcAccess, VkPipelineStageFlags dstStage, VkAccessFlags dstAccess)
{
    const VkImageMemoryBarrier barrier = {.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                          .srcAccessMask = srcAccess,
                                          .dstAccessMask = dstAccess,
                                          .oldLayout = eye->layout,
                                          .newLayout = to,
                                          .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .image = eye->image,
                                          .subresourceRange = kColorRange};
    vkCmdPipelineBarrier(commands, srcStage, dstStage, 0, 0, NULL, 0, NULL, 1, &barrier);
    /* Updated when the barrier is recorded, before the GPU has run it. A recorded buffer that is
       never submitted would leave this value wrong, and runFrames ends its loop when renderEyes
       fails. */
    eye->layout = to;
}

/* Clears the eye to the background and copies the marker centred on the gaze point, given in
 * screen coordinates (-1 to 1, y up); the eye is left ready for the library to sample it. */
static void recordEye(const struct Gpu* gpu, struct EyeImage* eye, const VkClearColorValue* background,
                      const Veyr_Vec2* gaze)
{
    VkCommandBuffer commands = gpu->commands;
    /* The library's copy of the previous frame read the image in a fragment shader. */
    transition(commands, eye, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
               VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    /* Covers the whole image, so nothing of the previous frame shows through, and it does not
       matter that the first transition from the undefined layout discards the contents. */
    vkCmdClearColorImage(commands, eye->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, background, 1, &kColorRange);
    const uint32_t width = eye->record.width, height = eye->record.height;
    /* A null gaze means no gaze point for this eye, which then shows the background only. The size
       test keeps the copy inside the image and stops the unsigned subtractions below from
       wrapping. */
    if (gaze && width >= kMarkerSize && height >= kMarkerSize) {
        /* Maps -1..1 to 0..1 and flips y, because image rows run downwards: gaze y = 1 gives fy =
           0, the top row. */
        const float fx = (gaze->x + 1.0f) * 0.5f, fy = (1.0f - gaze->y) * 0.5f;
        /* Half the marker is taken off so that its centre, not its corner, lands on the gaze
           point. In an image 1440 wide, gaze x = 0 gives 720 - 32 = 688. */
        long x = (long)(fx * (float)width) - kMarkerSize / 2, y = (long)(fy * (float)height) - kMarkerSize / 2;
        /* Clamped so that the marker stays whole at the edges. With a width of 1440, gaze x = 1
           gives 1408, which becomes 1376, the last offset where 64 pixels still fit. */
        x = x < 0 ? 0 : x > (long)(width - kMarkerSize) ? (long)(width - kMarkerSize) : x;
        y = y < 0 ? 0 : y > (long)(height - kMarkerSize) ? (long)(height - kMarkerSize) : y;
        const VkBufferImageCopy region = {.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                          .imageOffset = {(int32_t)x, (int32_t)y, 0},
                                          .imageExtent = {kMarkerSize, kMarkerSize, 1}};
        /* The clear and the copy both write the image in the transfer stage. Without this barrier
           they could overlap, and the clear could wipe out the marker. */
        const VkMemoryBarrier clearThenCopy = {.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                               .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                               .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                             &clearThenCopy, 0, NULL, 0, NULL);
        vkCmdCopyBufferToImage(commands, gpu->marker, eye->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    transition(commands, eye, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
               VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
}

/* A quaternion component as a colour channel; a head turned by 30 degrees moves it by half. */
static float colourOf(float component)
{
    /* The centre 0.5 stands for no rotation about that axis, and the channel saturates once the
       component passes 0.25 either way. A 10 degree turn about x gives sin(5°) = 0.087 and a
       channel of about 0.67. */
    const float c = 0.5f + 2.0f * component;
    return c < 0.0f ? 0.0f : c > 1.0f ? 1.0f : c;
}

/* Renders both eyes and waits for the GPU: the images are complete before they are submitted. */
static int renderEyes(const struct Gpu* gpu, struct EyeImage eyes[2], const Veyr_Pose* pose, const Veyr_Vec2* gaze[2])
{
    /* The orientation's vector part, around mid-grey: turning the head changes the colour. */
    const VkClearColorValue background = {{colourOf(pose->orientation.x), colourOf(pose->orientation.y),
                                           colourOf(pose->orientation.z), 1.0f}};
    const VkCommandBufferBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                            .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    /* The buffer can be reset here because the previous call waited on the fence, so the GPU no
       longer uses it. */
    if (!vkCheck("vkResetCommandBuffer", vkResetCommandBuffer(gpu->commands, 0)) ||
        !vkCheck("vkBeginCommandBuffer", vkBeginCommandBuffer(gpu->commands, &begin)))
        return 0;
    recordEye(gpu, &eyes[0], &background, gaze[0]);
    recordEye(gpu, &eyes[1], &background, gaze[1]);
    const VkSubmitInfo submit = {.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                 .commandBufferCount = 1,
                                 .pCommandBuffers = &gpu->commands};
    /* The && chain keeps the order and stops at the first failure, so nothing is submitted if
       recording failed. The fence is reset last, ready for the next frame's submission. */
    return vkCheck("vkEndCommandBuffer", vkEndCommandBuffer(gpu->commands)) &&
           vkCheck("vkQueueSubmit", vkQueueSubmit(gpu->queue, 1, &submit, gpu->fence)) &&
           vkCheck("vkWaitForFences", vkWaitForFences(gpu->device, 1, &gpu->fence, VK_TRUE, UINT64_MAX)) &&
           vkCheck("vkResetFences", vkResetFences(gpu->device, 1, &gpu->fence));
}

enum { kReadySeconds = 5 };

/* Polls every 50 ms until the compositor reports ready and a head pose can be fetched, or
   kReadySeconds have passed. The calls do not go through check, so the refusals expected during
   start-up are neither printed nor counted. main carries on even when this returns 0. */
static int waitUntilReady(Veyr_Headset headset, Veyr_Compositor compositor)
{
    const struct timespec step = {0, 50 * 1000 * 1000};
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (secondsSince(&start) < kReadySeconds) {
        bool ready = false;
        Veyr_FrameTimestamp poseFrame;
        if (veyr_Compositor_isReady(compositor, &ready) == Veyr_ErrorCode_None && ready &&
            veyr_Headset_fetchPoseData(headset, &poseFrame) == Veyr_ErrorCode_None)
            return 1;
        nanosleep(&step, NULL);
    }
    return 0;
}

/* ---- The frame loop --------------------------------------------------------------------- */

/* Renders, submits and waits for the next render pose until the time is up; returns the
 * number of frames submitted. */
static unsigned long runFrames(Veyr_Headset headset, Veyr_Compositor compositor, int32_t layerId,
                               const struct Gpu* gpu, struct EyeImage eyes[2], double seconds, double* elapsed)
{
    /* Starts as the identity rotation, so there is a valid orientation to render with before the
       first wait has filled one in. */
    Veyr_Pose pose;
    memset(&pose, 0, sizeof pose);
    pose.orientation.w = 1.0f;
    unsigned long frames = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    /* The first frame is rendered with the pose of the compositor's coming frame, like all
     * later ones. */
    check("veyr_Compositor_waitForRenderPose", veyr_Compositor_waitForRenderPose(compositor, &pose));
    /* The time is tested only between frames, so a run lasts until the frame in progress has
       finished, including its wait for the next pose. */
    while (secondsSince(&start) < seconds) {
        Veyr_Vec2 gazePoints[2];
        /* Reset for every frame, so a gaze point that could not be read leaves its eye without a
           marker instead of showing the last known position. */
        const Veyr_Vec2* gaze[2] = {NULL, NULL};
        Veyr_FrameTimestamp eyeFrame;
        if (check("veyr_Headset_fetchEyeTrackingData", veyr_Headset_fetchEyeTrackingData(headset, &eyeFrame))) {
            if (check("veyr_Headset_getGazeScreenPosition(left)",
                      veyr_Headset_getGazeScreenPosition(headset, Veyr_Eye_Left, &gazePoints[0])))
                gaze[0] = &gazePoints[0];
            if (check("veyr_Headset_getGazeScreenPosition(right)",
                      veyr_Headset_getGazeScreenPosition(headset, Veyr_Eye_Right, &gazePoints[1])))
                gaze[1] = &gazePoints[1];
        }
        /* A Vulkan failure ends the run, while a failed library call is only recorded by check and
           the loop goes on. */
        if (!renderEyes(gpu, eyes, &pose, gaze))
            break;

        Veyr_CompositorLayerSubmitInfo submit;
        memset(&submit, 0, sizeof submit);
        submit.layerId = layerId;
        /* The same pose the images were rendered with. The wait below overwrites pose, so it has
           to come after the submission. */
        submit.pose = pose;
        /* Only the header's address is handed over. It lies inside the full Vulkan record, which
           main keeps alive until after the compositor client is destroyed. */
        submit.left.texture = &eyes[0].record.header;
        submit.left.bounds = (Veyr_TextureBounds){0.0f, 0.0f, 1.0f, 1.0f};
        submit.right.texture = &eyes[1].record.header;
        submit.right.bounds = (Veyr_TextureBounds){0.0f, 0.0f, 1.0f, 1.0f};
        /* Only accepted submissions count, so the frame rate and the exit status in main reflect
           frames the compositor client took. */
        if (check("veyr_Compositor_submit", veyr_Compositor_submit(compositor, &submit, 1)))
            ++frames;
        check("veyr_Compositor_waitForRenderPose", veyr_Compositor_waitForRenderPose(compositor, &pose));
        if (frames > 0 && frames % 90 == 0) {
            printf("  frame %lu  pose %llu  orientation (%+.3f %+.3f %+.3f %+.3f)\n", frames,
                   (unsigned long long)pose.id, pose.orientation.x, pose.orientation.y, pose.orientation.z,
                   pose.orientation.w);
            fflush(stdout);
        }
    }
    *elapsed = secondsSince(&start);
    return frames;
}

int main(int argc, char** argv)
{
    /* atof gives 0 for text that is not a number. The loop then submits no frame and the program
       ends with status 1. */
    const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    const Veyr_ClientCapabilities wanted =
        (Veyr_ClientCapabilities)(Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_OrientationTracking |
                                  Veyr_ClientCapabilities_PositionTracking);
    /* Starts as failure, so each jump to done reports one without setting it. Only a run that
       submitted a frame sets it to 0, and a failed clean-up call can turn it back to 1. */
    int status = 1;
    struct Gpu gpu;
    struct EyeImage eyes[2];
    /* Zeroed before the first goto, because the clean-up at done runs for every exit past the
       headset's creation and tells from null handles what was never made. */
    memset(&gpu, 0, sizeof gpu);
    memset(eyes, 0, sizeof eyes);
    Veyr_Headset headset = NULL;
    Veyr_Compositor compositor = NULL;
    Veyr_CompositorLayer layer = {0, 0, 0};

    /* Returning directly is right only here: without a headset there is nothing to clean up. */
    if (!check("veyr_createHeadset", veyr_createHeadset((Veyr_ClientCapabilities)0, &headset)))
        return 1;
    /* The result is reported but not acted on. Without eye tracking, for instance, frames are
       still rendered, just without markers. */
    check("veyr_Headset_registerCapabilities", veyr_Headset_registerCapabilities(headset, wanted));
    if (!check("veyr_Headset_createCompositor", veyr_Headset_createCompositor(headset, &compositor)))
        goto done;
    /* The compositor client registers in the background, and the runtime service maps its data
     * after the first heartbeat: give both a moment, so that the first frames are not
     * answered with "not connected" or "not registered". */
    if (!waitUntilReady(headset, compositor))
        printf("the compositor or the head pose is not ready after %d s; going on\n", kReadySeconds);
    const Veyr_CompositorLayerCreateInfo layerInfo = {Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto,
                                                      false, false};
    /* A refused layer leaves the record as it was: a layer id of 0 means no layer. */
    if (!check("veyr_Compositor_createLayer", veyr_Compositor_createLayer(compositor, &layerInfo, &layer)) ||
        layer.layerId == 0 || layer.width <= 0 || layer.height <= 0) {
        printf("no compositor layer (id %d, %d x %d)\n", (int)layer.layerId, (int)layer.width, (int)layer.height);
        goto done;
    }
    printf("layer %d, %d x %d per eye\n", (int)layer.layerId, (int)layer.width, (int)layer.height);
    /* The images take the size the layer reported, which is why the layer is created first and its
       size is checked above for being positive before the casts to unsigned. */
    if (!createGpu(&gpu) || !createEyeImage(&gpu, (uint32_t)layer.width, (uint32_t)layer.height, &eyes[0]) ||
        !createEyeImage(&gpu, (uint32_t)layer.width, (uint32_t)layer.height, &eyes[1]))
        goto done;

    double elapsed = 0.0;
    const unsigned long frames = runFrames(headset, compositor, layer.layerId, &gpu, eyes, seconds, &elapsed);
    printf("%lu frames in %.2f s: %.1f frames per second\n", frames, elapsed, elapsed > 0 ? frames / elapsed : 0.0);
    status = frames > 0 ? 0 : 1;

done:
    /* Clean-up runs in reverse order of creation: layer, compositor client, headset, then the
       Vulkan objects. The tests skip what a set-up that ended early never made. */
    if (layer.layerId != 0 && !check("veyr_Compositor_deleteLayer", veyr_Compositor_deleteLayer(compositor, layer.layerId)))
        status = 1;
    /* The compositor client holds copies of the frames on this application's device: it goes
     * before the device does. */
    if (compositor && !check("veyr_Compositor_destroy", veyr_Compositor_destroy(compositor)))
        status = 1;
    if (!check("veyr_Headset_destroy", veyr_Headset_destroy(headset)))
        status = 1;
    /* Vulkan objects must not be destroyed while the GPU still uses them, so all work on the
       device is waited for first. */
    if (gpu.device)
        vkDeviceWaitIdle(gpu.device);
    destroyEyeImage(&gpu, &eyes[0]);
    destroyEyeImage(&gpu, &eyes[1]);
    destroyGpu(&gpu);
    /* Printed after the clean-up calls, so that their failures are in the summary as well. */
    for (int i = 0; i < failureCount; ++i)
        printf("failed: %s: %s (%d), %lu times\n", failures[i].call, errorName(failures[i].code),
               (int)failures[i].code, failures[i].count);
    printf(status == 0 ? "done\n" : "failed\n");
    return status;
}
