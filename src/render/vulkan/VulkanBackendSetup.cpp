// The own-device set-up: instance (with optional validation), physical device, surface, queue
// families, logical device and rings, over the choices of VulkanDeviceChoice.
#include "render/vulkan/VulkanBackend.h"

#include "common/Config.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/linux/LinuxConfigKeys.h"
#include "render/vulkan/VulkanDeviceChoice.h"

#include <sstream>

namespace Veyr {

namespace {

// Builds the Vulkan objects of a backend that creates its own device, in one fixed sequence run by
// initVulkan. Where there is a choice to make, a step enumerates what the driver offers, hands
// that to a choosing function in the Vulkan namespace and creates the object from the answer.
// Owning handles and the chosen name lists go to resources_, while plain copies such as instance_
// and device_ serve the later steps. families_ first receives the graphics family found with the
// physical device and is completed once the surface is known.
std::vector<std::string> layerNames()
{
    std::vector<std::string> out;
    for (const auto& layer : vk::enumerateInstanceLayerProperties())
        out.emplace_back(layer.layerName.data());
    return out;
}

std::vector<std::string> instanceExtensionNames()
{
    std::vector<std::string> out;
    for (const auto& extension : vk::enumerateInstanceExtensionProperties())
        out.emplace_back(extension.extensionName.data());
    return out;
}

// Asks for a list of one name: the extension is available when the list of missing names comes
// back empty. The extensions are enumerated anew on each call.
bool hasInstanceExtension(const char* name)
{
    return Vulkan::toFoundAndMissing(instanceExtensionNames(), {name}).second.empty();
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Later steps use handles stored by earlier ones, so the order must stay. Two steps reach virtual
// overrides of the derived backend (platform extensions and surface), so this has to run after the
// base constructor has finished.
void VulkanBackend::initVulkan(BackendType type, bool presentable, bool directMode)
{
    const bool validation = Config<ConfigKeys::vlkRequireValidation>::value();
    Log(LogLevel::Debug) << "VulkanBackend: validation layer required: " << boolText(validation);
    Log(LogLevel::Debug) << "VulkanBackend: direct-mode required: " << boolText(directMode);
    setupVulkanInstance(validation, directMode);
    if (validation) {
        // VK_EXT_debug_utils is preferred and VK_EXT_debug_report is the fallback, so at most one
        // kind of callback is registered.
        if (hasInstanceExtension("VK_EXT_debug_utils"))
            setupDebugMessengers();
        else if (hasInstanceExtension("VK_EXT_debug_report"))
            setupDebugReportCallback();
        else
            Details::ThrowStream("No debug callbacks got registered");
    }
    if (directMode) {
        if (hasInstanceExtension("VK_EXT_direct_mode_display"))
            setupDirectModeExtensions();
        else
            Details::ThrowStream("Could not load direct mode extension");
    }
    // Needs the instance for its lookups and must precede the surface step, since a direct-mode
    // surface calls the entry point loaded here.
    setupPlatformSpecificExtensions();
    // Comes before the surface because a direct-mode surface is prepared for a particular physical
    // device.
    pickPhysicalDevice();
    if (presentable)
        setupVulkanSurface(type);
    setupQueueFamilyIndices();
    setupLogicalDevice();
    setupExternalMemoryHandle();
    setupCommandBuffers(8);
}

void VulkanBackend::setupVulkanInstance(bool validation, bool directMode)
{
    // Kept in resources_ rather than in a local because setupLogicalDevice passes the same layers
    // again when it creates the device.
    resources_->layers = Vulkan::chooseVulkanLayers(validation, layerNames());
    resources_->instanceExtensions = Vulkan::chooseInstanceExtensions(validation, directMode, instanceExtensionNames());
    // No application information: API 1.0 applies.
    const vk::InstanceCreateInfo info({}, nullptr, resources_->layers, resources_->instanceExtensions);
    resources_->instance = vk::createInstanceUnique(info);
    instance_ = resources_->instance.get();
}

void VulkanBackend::setupDebugMessengers()
{
    resources_->debugMessenger = Vulkan::createDebugMessenger(instance_);
}

void VulkanBackend::setupDebugReportCallback()
{
    resources_->debugReportCallback = Vulkan::createDebugReportCallback(instance_);
}

void VulkanBackend::setupDirectModeExtensions()
{
    Vulkan::loadDirectModeEntryPoint(instance_);
}

void VulkanBackend::pickPhysicalDevice()
{
    const std::vector<vk::PhysicalDevice> devices = instance_.enumeratePhysicalDevices();
    std::vector<Vulkan::PhysicalDeviceCandidate> candidates;
    for (const auto& device : devices) {
        Vulkan::PhysicalDeviceCandidate candidate;
        for (const auto& extension : device.enumerateDeviceExtensionProperties())
            candidate.extensions.emplace_back(extension.extensionName.data());
        candidate.families = device.getQueueFamilyProperties();
        candidates.push_back(std::move(candidate));
    }
    // The candidates were filled in the order of devices, so the chosen index fits both lists:
    // index 1 means devices[1]. Skipping a device in the loop above would break that match. Only
    // the graphics family is settled here.
    const auto [index, graphicsFamily] = Vulkan::choosePhysicalDevice(candidates);
    physicalDevice_ = devices[index];
    families_.graphicsFamily = graphicsFamily;
}

void VulkanBackend::setupVulkanSurface(BackendType type)
{
    resources_->surface = createVulkanSurfaceImpl(type);
    // An empty surface leaves the backend not presentable: the families are chosen without one.
    surface_ = resources_->surface.get();
}

void VulkanBackend::setupQueueFamilyIndices()
{
    const auto families = physicalDevice_.getQueueFamilyProperties();
    std::vector<bool> presents;
    // One entry per family, at the family's own index: with three families of which only the last
    // can present, the list is false, false, true. Without a surface there is nothing to query and
    // the list stays empty.
    if (surface_)
        for (uint32_t i = 0; i < families.size(); ++i)
            presents.push_back(physicalDevice_.getSurfaceSupportKHR(i, surface_) == VK_TRUE);
    // The handle in the log's pointer form, for the one failure that names it.
    Details::TextBuilder deviceText;
    deviceText << reinterpret_cast<const void*>(static_cast<VkPhysicalDevice>(physicalDevice_));
    families_ =
        Vulkan::chooseQueueFamilies(families, families_.graphicsFamily, presents, bool(surface_), deviceText.text);
}

void VulkanBackend::setupLogicalDevice()
{
    auto& deviceExtensions = resources_->deviceExtensions;
    // Appended, not assigned, so that names an earlier step put into the list are still enabled on
    // the device.
    deviceExtensions.insert(deviceExtensions.end(), Vulkan::requiredDeviceExtensions.begin(),
                            Vulkan::requiredDeviceExtensions.end());
    const std::vector<uint32_t> familyList = Vulkan::deviceQueueFamilies(families_);
    // The queue create infos keep only the address of this value, so it has to live until
    // createDeviceUnique has returned.
    const float priority = 1.0f;
    std::vector<vk::DeviceQueueCreateInfo> queues;
    for (uint32_t family : familyList)
        queues.emplace_back(vk::DeviceQueueCreateFlags(), family, 1, &priority);
    // Picked from the features the device reports, since asking for an unsupported one makes
    // device creation fail.
    const vk::PhysicalDeviceFeatures features = Vulkan::chooseDeviceFeatures(physicalDevice_.getFeatures());
    const vk::DeviceCreateInfo info({}, queues, resources_->layers, deviceExtensions, &features);
    resources_->device = physicalDevice_.createDeviceUnique(info);
    device_ = resources_->device.get();
    // The action captures this copy of the handle instead of the backend object. The device itself
    // must still exist when the action runs, because it calls waitIdle on it.
    const vk::Device device = device_;
    resources_->waitDeviceIdle = CleanupAction([device]() {
        Log(LogLevel::Debug) << "VulkanBackend: waiting for vk::Device to become idle, device: "
                             << reinterpret_cast<const void*>(static_cast<VkDevice>(device));
        device.waitIdle();
    });
    // Each family was given a single queue, so 0 is the only valid index here and below.
    graphicsQueue_ = device_.getQueue(families_.graphicsFamily, 0);
    if (families_.presentationFamily == kNoQueueFamily) {
        Log(LogLevel::Debug) << "VulkanBackend: INFO: setting up backend without presentation capability";
        presentationQueue_ = nullptr;
    } else if (families_.presentationFamily == families_.graphicsFamily) {
        presentationQueue_ = graphicsQueue_;
    } else {
        presentationQueue_ = device_.getQueue(families_.presentationFamily, 0);
    }
    // If the transfer family equals another family in use, Vulkan returns the same queue again,
    // and submissions through both members then need common synchronisation.
    transferQueue_ = device_.getQueue(families_.transferFamily, 0);
}

} // namespace Veyr
