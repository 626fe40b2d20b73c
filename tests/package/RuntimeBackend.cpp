// A program of the runtime built outside the tree, from the installed headers and the shared
// library alone. Three runs, by its first argument:
//   backends  every Vulkan factory and the selecting factories: no-display and borrowed on the
//             device, windowed and extended (each presenting one cleared frame) on the X server of
//             DISPLAY, HMD (direct mode) refused without a headset display (the library logs why);
//             a Vulkan pass's wait for its frames, and the headset display's lookup, which finds
//             no display on a driver without any;
//   import    opens a render texture that a second process (this program, forked first) made,
//             cleared and exported, and reads its pixels back; reads a setting through the
//             typed configuration getter;
//   headset   a headset object made with ClientHeadset::make on a manager of its own, against
//             the runtime service of VEYR_RUNTIME_IPC_PORT; the service launcher finds this
//             program's own executable as a service next to it, and no service of a name that
//             is not there; the app launcher finds this program running.
// Each check that fails prints "FAILED: ..." and the program exits with 1; its last line is
// "<run> passed" otherwise.
#include "client/headset/ClientHeadset.h"
#include "common/AppLauncher.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/FileDescriptor.h"
#include "common/ServiceLauncher.h"
#include "platform/linux/XDisplay.h"
#include "render/HmdDisplayInfo.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/RenderTextureIdSharedMem.h"
#include "render/RenderingBackend.h"
#include "render/Texture.h"
#include "render/TextureRef.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanDisplayLookup.h"
#include "render/vulkan/VulkanRenderPass.h"

#include <vulkan/vulkan.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Veyr;

namespace {

int failures = 0;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

constexpr int kWidth = 32;
constexpr int kHeight = 16;
// Channels of 0 and 1 only, which read back the same whether the image is stored linear or sRGB.
constexpr uint8_t kExpected[4] = {0, 255, 255, 255};

// The public record of a backend's texture: its image with the device and queue it lives on.
Veyr_VulkanTexture vulkanRecord(ITexture& texture)
{
    std::unique_ptr<TextureRef> ref = texture.textureAddress();
    Veyr_VulkanTexture record{};
    if (ref && ref->compositorTexture() && ref->compositorTexture()->graphicsAPI == Veyr_GraphicsAPI_Vulkan)
        std::memcpy(&record, ref->compositorTexture(), sizeof record);
    return record;
}

// A render texture of the backend, cleared to the expected colour by a pass of its own.
std::shared_ptr<IRenderTexture> clearedRenderTexture(IRenderingBackend& backend)
{
    std::shared_ptr<IRenderTexture> texture =
        backend.createRenderTexture(kWidth, kHeight, SharedTextureAccess::Write, RenderTargetOptions(), TextureSharingOptions());
    if (!texture)
        return nullptr;
    texture->setClearColor(glm::vec4(kExpected[0] / 255.f, kExpected[1] / 255.f, kExpected[2] / 255.f, kExpected[3] / 255.f));
    texture->createRenderPass(nullptr, nullptr)->draw(LoadAction::Clear);
    return texture;
}

// Copies a kWidth x kHeight image made for transfers into host memory, on the device and queue
// of the context.
std::vector<uint8_t> readPixels(const Veyr_VulkanContext& context, VkImage image)
{
    VkDevice device = reinterpret_cast<VkDevice>(context.device);
    VkPhysicalDevice physical = reinterpret_cast<VkPhysicalDevice>(context.physicalDevice);
    VkQueue queue = reinterpret_cast<VkQueue>(context.graphicsQueue);
    const VkDeviceSize bytes = VkDeviceSize(kWidth) * kHeight * 4;
    std::vector<uint8_t> out;

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = bytes;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(device, &bufferInfo, nullptr, &buffer) != VK_SUCCESS)
        return out;
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0;
    while (type < memory.memoryTypeCount &&
           !((needs.memoryTypeBits & (1u << type)) && (memory.memoryTypes[type].propertyFlags & wanted) == wanted))
        ++type;
    VkMemoryAllocateInfo allocation{};
    allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocation.allocationSize = needs.size;
    allocation.memoryTypeIndex = type;
    VkDeviceMemory hostMemory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.queueFamilyIndex = context.graphicsQueueFamily;
    VkCommandBufferAllocateInfo commandInfo{};
    commandInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandInfo.commandBufferCount = 1;
    if (type < memory.memoryTypeCount && vkAllocateMemory(device, &allocation, nullptr, &hostMemory) == VK_SUCCESS &&
        vkBindBufferMemory(device, buffer, hostMemory, 0) == VK_SUCCESS &&
        vkCreateCommandPool(device, &poolInfo, nullptr, &pool) == VK_SUCCESS &&
        (commandInfo.commandPool = pool, vkAllocateCommandBuffers(device, &commandInfo, &commands) == VK_SUCCESS)) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(commands, &begin);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // This device's view of memory another device wrote starts undefined; the memory keeps
        // its texels.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {uint32_t(kWidth), uint32_t(kHeight), 1};
        vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        vkEndCommandBuffer(commands);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands;
        void* mapped = nullptr;
        if (vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS && vkQueueWaitIdle(queue) == VK_SUCCESS &&
            vkMapMemory(device, hostMemory, 0, bytes, 0, &mapped) == VK_SUCCESS) {
            out.assign(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + bytes);
            vkUnmapMemory(device, hostMemory);
        }
    }
    if (pool)
        vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    if (hostMemory)
        vkFreeMemory(device, hostMemory, nullptr);
    return out;
}

// The memory an imported id names, bound once more to an image of this program's own that
// transfers may read (the library's images are for sampling and drawing only); the pixels read
// from it. The id hands its descriptor over, which the import then owns.
std::vector<uint8_t> readExportedPixels(const Veyr_VulkanContext& context, RenderTextureId id)
{
    VkDevice device = reinterpret_cast<VkDevice>(context.device);
    std::vector<uint8_t> out;
    const uint64_t memorySize = id.getDeviceMemorySize();
    FileDescriptor fd = id.leak();
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.pNext = &external;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {uint32_t(kWidth), uint32_t(kHeight), 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    if (!fd.valid() || vkCreateImage(device, &imageInfo, nullptr, &image) != VK_SUCCESS)
        return out;
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    uint32_t type = 0;
    while (type < 32 && !(needs.memoryTypeBits & (1u << type)))
        ++type;
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    import.fd = fd.get();
    VkMemoryAllocateInfo allocation{};
    allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocation.pNext = &import;
    allocation.allocationSize = memorySize;
    allocation.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (memorySize >= needs.size && vkAllocateMemory(device, &allocation, nullptr, &memory) == VK_SUCCESS) {
        fd.release(); // Vulkan's now
        if (vkBindImageMemory(device, image, memory, 0) == VK_SUCCESS)
            out = readPixels(context, image);
        vkFreeMemory(device, memory, nullptr);
    }
    vkDestroyImage(device, image, nullptr);
    return out;
}

// Every pixel of a kWidth x kHeight image has the expected colour.
bool allExpected(const std::vector<uint8_t>& pixels)
{
    if (pixels.size() != size_t(kWidth) * kHeight * 4)
        return false;
    for (size_t i = 0; i < pixels.size(); i += 4)
        if (std::memcmp(&pixels[i], kExpected, 4) != 0)
            return false;
    return true;
}

// Draws one cleared frame into the back buffer and presents it.
void presentFrame(IRenderingBackend& backend, const char* what)
{
    std::shared_ptr<IRenderTarget> backbuffer = backend.backbufferPtr();
    check(backbuffer != nullptr, std::string(what) + ": a back buffer");
    if (!backbuffer)
        return;
    backbuffer->setClearColor(glm::vec4(0.f, 1.f, 1.f, 1.f));
    backbuffer->createRenderPass(nullptr, nullptr)->draw(LoadAction::Clear);
    check(backend.handleInput(), std::string(what) + ": the window still open after a frame");
}

// A drawn Vulkan pass of a render texture waits for its frames in flight (the library logs that
// it does).
void waitForAPass(IRenderTexture& texture)
{
    std::shared_ptr<IRenderPass> pass = texture.createRenderPass(nullptr, nullptr);
    pass->draw(LoadAction::Clear);
    auto* vulkanPass = dynamic_cast<VulkanRenderPass*>(pass.get());
    check(vulkanPass != nullptr, "a Vulkan render texture's pass is a VulkanRenderPass");
    if (vulkanPass)
        vulkanPass->waitAllFences();
}

// The headset display's lookup on the first physical device of an instance of this program's
// own (without layers: the driver offers no VK_KHR_display to enable, so the loader answers
// for it): no display at all, the lookup's refusal.
void lookUpTheHeadsetDisplay()
{
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        check(false, "an instance for the display lookup");
        return;
    }
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
    check((listed == VK_SUCCESS || listed == VK_INCOMPLETE) && count == 1, "a physical device for the display lookup");
    if (physical) {
        std::string refusal = "nothing thrown";
        try {
            getVulkanSurfaceInfoFromEDID(vk::PhysicalDevice(physical), "VEYR");
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
        check(refusal == "VulkanBackend: No display props have been found",
              "the display lookup without displays: " + refusal);
    }
    vkDestroyInstance(instance, nullptr);
}

void backends()
{
    AppLifecycleManager alm(false);
    const FlagSet<GraphicsAPI> vulkan{GraphicsAPI::Vulkan};
    WindowCreateParams params;
    params.title = LocalizedString("runtime backend");
    params.size = glm::ivec2(kWidth, kHeight);

    using NoDisplay = std::shared_ptr<IRenderingBackend> (*)(AppLifecycleManager&, const AdapterId&);
    using Borrowed = std::shared_ptr<IRenderingBackend> (*)(AppLifecycleManager&, const Veyr_CompositorTexture&);
    using Windowed = std::shared_ptr<IRenderingBackend> (*)(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                            const WindowCreateParams&, bool);
    using OnHmd = std::shared_ptr<IRenderingBackend> (*)(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                         const HmdDisplayInfo&);
    struct Unit {
        const char* name;
        NoDisplay noDisplay;
        Borrowed borrowed;
        Windowed windowed;
        OnHmd hmd;
        OnHmd extended;
        bool hasAll; // the Xlib unit has windowed and HMD backends only, and logs so for the others
    };
    const Unit units[] = {
        {"xcb", makeVulkanNoDisplayBackend_Xcb, makeVulkanBorrowedBackend_Xcb, makeVulkanWindowedBackend_Xcb,
         makeVulkanHMDBackend_Xcb, makeVulkanExtendedBackend_Xcb, true},
        {"Xlib", makeVulkanNoDisplayBackend_Xlib, makeVulkanBorrowedBackend_Xlib, makeVulkanWindowedBackend_Xlib,
         makeVulkanHMDBackend_Xlib, makeVulkanExtendedBackend_Xlib, false},
    };
    // The application device the borrowed factories take: a no-display backend's render texture.
    std::shared_ptr<IRenderingBackend> device = makeVulkanNoDisplayBackend_Xcb(alm, AdapterId());
    std::shared_ptr<IRenderTexture> texture = device ? clearedRenderTexture(*device) : nullptr;
    const Veyr_VulkanTexture record = texture ? vulkanRecord(*texture->getTexture()) : Veyr_VulkanTexture{};
    check(record.context.device != 0, "a render texture's record on a no-display backend");
    if (texture)
        waitForAPass(*texture);
    lookUpTheHeadsetDisplay();
    for (const Unit& unit : units) {
        const std::string name = unit.name;
        std::shared_ptr<IRenderingBackend> noDisplay = unit.noDisplay(alm, AdapterId());
        check((noDisplay != nullptr) == unit.hasAll, name + " no-display backend");
        noDisplay.reset();
        if (record.context.device) {
            std::shared_ptr<IRenderingBackend> borrowed = unit.borrowed(alm, record.header);
            check((borrowed != nullptr) == unit.hasAll, name + " borrowed backend");
        }
        std::shared_ptr<IRenderingBackend> windowed = unit.windowed(alm, connectToX(), params, false);
        check(windowed != nullptr, name + " windowed backend");
        if (windowed)
            presentFrame(*windowed, (name + " windowed").c_str());
        windowed.reset();
        std::shared_ptr<IRenderingBackend> extended = unit.extended(alm, connectToX(), veyr0HMDDisplayInfo());
        check((extended != nullptr) == unit.hasAll, name + " extended backend");
        if (extended)
            presentFrame(*extended, (name + " extended").c_str());
        extended.reset();
        // No headset display here: refused, with the library's line saying why.
        std::shared_ptr<IRenderingBackend> hmd = unit.hmd(alm, connectToX(), veyr0HMDDisplayInfo());
        check(hmd == nullptr, name + " HMD backend refused");
        hmd.reset();
    }
    texture.reset();
    device.reset();

    // The selecting factories.
    std::shared_ptr<IRenderingBackend> chosen = IRenderingBackend::createNoDisplayBackend(alm, AdapterId(), vulkan);
    check(chosen != nullptr, "createNoDisplayBackend");
    chosen.reset();
    chosen = IRenderingBackend::createWindowedBackend(alm, params, vulkan, RenderTargetOptions());
    check(chosen != nullptr, "createWindowedBackend");
    if (chosen)
        presentFrame(*chosen, "createWindowedBackend");
    chosen.reset();
    chosen = IRenderingBackend::createWindowedBackend(alm, params, Optional<AdapterId>(AdapterId()), vulkan,
                                                       RenderTargetOptions());
    check(chosen != nullptr, "createWindowedBackend on an adapter");
    chosen.reset();
    // Direct mode needs the headset's display: refused, the search logging that nothing was found.
    chosen = IRenderingBackend::createHMDBackend(alm, LocalizedString("runtime backend"),
                                                 FlagSet<DisplayMode>{DisplayMode::Direct}, vulkan, false,
                                                 RenderTargetOptions());
    check(chosen == nullptr, "createHMDBackend in direct mode without a headset display");
    chosen.reset();
    // Extended mode as well: the extended factory's full-screen window on the desktop.
    chosen = IRenderingBackend::createHMDBackend(alm, LocalizedString("runtime backend"),
                                                 FlagSet<DisplayMode>{DisplayMode::Direct, DisplayMode::Extended},
                                                 vulkan, false, RenderTargetOptions());
    check(chosen != nullptr && chosen->constants().backendType == BackendType::Extended,
          "createHMDBackend in direct or extended mode: an extended backend");
    if (chosen)
        presentFrame(*chosen, "createHMDBackend");
    chosen.reset();
}

// The exporting process: writes the 128-byte record of its cleared render texture to the pipe,
// then keeps the texture until the importer closes its end of the other pipe.
int exportTexture(int recordOut, int doneIn)
{
    AppLifecycleManager alm(false);
    std::shared_ptr<IRenderingBackend> backend = makeVulkanNoDisplayBackend_Xcb(alm, AdapterId());
    std::shared_ptr<IRenderTexture> texture = backend ? clearedRenderTexture(*backend) : nullptr;
    if (!texture || !texture->id().isValid())
        return 1;
    const RenderTextureIdSharedMem record = texture->id().toSharedMem();
    if (write(recordOut, &record, sizeof record) != ssize_t(sizeof record))
        return 1;
    close(recordOut);
    char byte;
    while (read(doneIn, &byte, 1) > 0) {
    }
    return 0;
}

// The typed getter reads a key as the library does, the environment first: the runs set
// VEYR_LOG_WRITE_TO_STDOUT, whose compiled default is false.
void readSetting()
{
    const char* set = std::getenv("VEYR_LOG_WRITE_TO_STDOUT");
    check(set != nullptr && std::string(set) == "true" && Config<ConfigKeys::logWriteToStdout>::value(),
          "LOG_WRITE_TO_STDOUT read through Config as the environment sets it");
}

void import()
{
    readSetting();
    int recordPipe[2], donePipe[2];
    if (pipe(recordPipe) != 0 || pipe(donePipe) != 0) {
        check(false, "pipes");
        return;
    }
    // Forked before this process touches the library: the exporter is a process of its own.
    const pid_t exporter = fork();
    if (exporter == 0) {
        close(recordPipe[0]);
        close(donePipe[1]);
        int code = 1;
        try {
            code = exportTexture(recordPipe[1], donePipe[0]);
        } catch (const std::exception& e) {
            std::printf("exporter: %s\n", e.what());
        }
        std::fflush(stdout);
        _exit(code);
    }
    close(recordPipe[1]);
    close(donePipe[0]);
    RenderTextureIdSharedMem record;
    size_t got = 0;
    while (got < sizeof record) {
        const ssize_t n = read(recordPipe[0], reinterpret_cast<char*>(&record) + got, sizeof record - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    check(got == sizeof record, "the exporter's record");
    if (got == sizeof record) {
        AppLifecycleManager alm(false);
        std::shared_ptr<IRenderingBackend> backend = makeVulkanNoDisplayBackend_Xcb(alm, AdapterId());
        check(backend != nullptr, "importing backend");
        if (backend) {
            std::shared_ptr<IRenderTexture> imported =
                backend->getSharedRenderTexture(RenderTextureId(alm, record), SharedTextureAccess::Read);
            check(imported != nullptr, "imported render texture");
            if (imported) {
                check(imported->size() == glm::ivec2(kWidth, kHeight), "imported size");
                const Veyr_VulkanTexture own = vulkanRecord(*imported->getTexture());
                check(own.context.device != 0 && own.image != 0, "the import's texture record");
                check(allExpected(readExportedPixels(own.context, RenderTextureId(alm, record))),
                      "the exporter's pixels read back");
            }
        }
    }
    close(donePipe[1]);
    int status = 0;
    waitpid(exporter, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the exporter exited with 0");
}

// This program's executable is a file next to itself, as a service is, and a program that runs;
// a name that no file has is a service that neither exists nor runs.
void serviceLauncher()
{
    char exe[4096];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    check(length > 0, "this program's path");
    if (length <= 0)
        return;
    const std::string path(exe, size_t(length));
    const std::string name = path.substr(path.rfind('/') + 1);
    ServiceLauncher self(name, true);
    check(self.isValid() && self.name() == name && self.exists() && self.path() == path,
          "the service launcher finds this program next to itself: " + self.path());
    check(AppLauncher::isLaunched(path), "AppLauncher::isLaunched finds this program running");
    ServiceLauncher missing("veyr-no-such-service", true);
    check(!missing.exists() && missing.path().empty() && !missing.isRunning(),
          "a service that is not there neither exists nor runs");
}

void headset()
{
    AppLifecycleManager alm(false);
    std::unique_ptr<ClientHeadset> headset = ClientHeadset::make(alm, Veyr_ClientCapabilities_EyeTracking,
                                                                 ClientType::Application);
    check(headset != nullptr, "ClientHeadset::make");
    if (!headset)
        return;
    check(headset->clientType() == ClientType::Application, "client type");
    check(&headset->alm() == &alm, "the headset on the program's own manager");
    // The service maps its data after the first heartbeat: asked until it answers, for 10 s at most.
    bool connected = false;
    Veyr_ErrorCode code = Veyr_ErrorCode_None;
    for (int i = 0; i < 200; ++i) {
        code = headset->isHardwareConnected(connected);
        if (code == Veyr_ErrorCode_None && connected)
            break;
        usleep(50 * 1000);
    }
    check(code == Veyr_ErrorCode_None && connected, "hardware connected (" + std::to_string(code) + ")");
    Veyr_Versions versions{};
    check(headset->getSoftwareVersions(versions) == Veyr_ErrorCode_None, "software versions");
    headset.reset();
    serviceLauncher();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string run = argc > 1 ? argv[1] : "";
    try {
        if (run == "backends")
            backends();
        else if (run == "import")
            import();
        else if (run == "headset")
            headset();
        else {
            std::printf("usage: %s backends|import|headset\n", argv[0]);
            return 2;
        }
    } catch (const std::exception& e) {
        check(false, std::string("thrown: ") + e.what());
    }
    if (failures)
        return 1;
    std::printf("%s passed\n", run.c_str());
    return 0;
}
