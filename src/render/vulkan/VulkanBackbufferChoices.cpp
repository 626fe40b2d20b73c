// The back buffer's choices of format, present mode, image count, extent, composite alpha and
// sharing: pure functions of what the surface and the device report.
#include "render/vulkan/VulkanBackbuffer.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <algorithm>

namespace Veyr {
namespace Vulkan {

namespace {

constexpr uint32_t kExtentChosenBySwapchain = 0xFFFFFFFF;

bool isPlainFourChannel(const vk::SurfaceFormatKHR& entry)
{
    return (entry.format == vk::Format::eB8G8R8A8Unorm || entry.format == vk::Format::eR8G8B8A8Unorm) &&
           entry.colorSpace == vk::ColorSpaceKHR::eSrgbNonlinear;
}

// Each axis on its own; the minimum is applied last, so it wins where the limits conflict.
uint32_t clampAxis(int32_t requested, uint32_t minimum, uint32_t maximum)
{
    // As unsigned numbers: a negative request counts as a huge one and ends at the maximum.
    const uint32_t value = static_cast<uint32_t>(requested);
    return std::max(std::min(value, maximum), minimum);
}

} // namespace

vk::SurfaceFormatKHR chooseSurfaceFormat(const std::vector<vk::SurfaceFormatKHR>& formats)
{
    if (formats.empty())
        Details::ThrowStream("VulkanBackend: the surface reports no format");
    // A single UNDEFINED entry: the surface takes any format.
    if (formats.size() == 1 && formats[0].format == vk::Format::eUndefined)
        return vk::SurfaceFormatKHR(vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear);
    const auto plain = std::find_if(formats.begin(), formats.end(), isPlainFourChannel);
    return plain != formats.end() ? *plain : formats.front();
}

vk::PresentModeKHR choosePresentMode(const std::vector<vk::PresentModeKHR>& modes)
{
    // Mailbox and immediate would let frames overtake the display's refresh, which the frame
    // pacing of the headset relies on: only the two FIFO modes are taken.
    const bool relaxed = std::find(modes.begin(), modes.end(), vk::PresentModeKHR::eFifoRelaxed) != modes.end();
    return relaxed ? vk::PresentModeKHR::eFifoRelaxed : vk::PresentModeKHR::eFifo;
}

uint32_t chooseImageCount(uint32_t requested, const vk::SurfaceCapabilitiesKHR& capabilities)
{
    uint32_t count = std::max(requested, capabilities.minImageCount);
    // A maximum of 0 means no limit.
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count)
        count = capabilities.maxImageCount;
    return count;
}

vk::Extent2D chooseExtent(glm::ivec2 requested, const vk::SurfaceCapabilitiesKHR& capabilities)
{
    const vk::Extent2D current = capabilities.currentExtent;
    if (current.width != kExtentChosenBySwapchain && current.height != kExtentChosenBySwapchain)
        return current;
    return vk::Extent2D(
        clampAxis(requested.x, capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
        clampAxis(requested.y, capabilities.minImageExtent.height, capabilities.maxImageExtent.height));
}

vk::CompositeAlphaFlagBitsKHR chooseCompositeAlpha(vk::CompositeAlphaFlagsKHR supported)
{
    for (const vk::CompositeAlphaFlagBitsKHR candidate :
         {vk::CompositeAlphaFlagBitsKHR::eInherit, vk::CompositeAlphaFlagBitsKHR::ePostMultiplied,
          vk::CompositeAlphaFlagBitsKHR::ePreMultiplied})
        if (supported & candidate)
            return candidate;
    return vk::CompositeAlphaFlagBitsKHR::eOpaque;
}

SwapchainSharing chooseSharing(uint32_t graphicsFamily, uint32_t presentationFamily)
{
    if (graphicsFamily == presentationFamily)
        return SwapchainSharing{vk::SharingMode::eExclusive, {}};
    Log(LogLevel::Warning) << "VulkanBackend: graphics and presentation queues are from different queue families"
                           << ", graphics: " << graphicsFamily << ", presentation: " << presentationFamily;
    return SwapchainSharing{vk::SharingMode::eConcurrent, {graphicsFamily, presentationFamily}};
}

} // namespace Vulkan
} // namespace Veyr
