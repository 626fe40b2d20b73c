// Watches the library create Vulkan objects: defines, in the test executable, the creation entry
// points that the library's static dispatch links against, records what each call asked for,
// and forwards it to the device's own function (through the validation layer). Include it in
// exactly one source of a test program, listed with OWN_PROGRAM.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace VeyrTest {

// The pointer is the caller's own and the words behind it are not copied: compare it as an
// address, and read through it only while that code is known to live. codeSize counts bytes, as
// Vulkan does, so five SPIR-V words give 20.
struct CreatedModule {
    const uint32_t* code;
    size_t codeSize;
};

// immutableSamplers is true when at least one binding came with a sampler array; the copied
// bindings themselves no longer carry that pointer.
struct CreatedSetLayout {
    VkDescriptorSetLayoutCreateFlags flags;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    bool immutableSamplers;
};

// The handles are plain copies that keep no layout alive. pushConstantRanges is the number of
// ranges, not their size in bytes.
struct CreatedPipelineLayout {
    std::vector<VkDescriptorSetLayout> setLayouts;
    uint32_t pushConstantRanges;
};

struct CreatedBuffer {
    VkDeviceSize size;
    VkBufferUsageFlags usage;
};

// What the library asked for since the last clear().
struct VulkanCreations {
    std::vector<CreatedModule> modules;
    std::vector<CreatedSetLayout> setLayouts;
    std::vector<CreatedPipelineLayout> pipelineLayouts;
    std::vector<CreatedBuffer> buffers;
    // Counts pipelines asked for, not calls: one call may ask for several.
    size_t pipelines = 0;
    size_t samplers = 0;

    // Zero means that none of the watched entry points was asked for an object. A call for three
    // pipelines and one for a buffer give 4.
    size_t total() const
    {
        return modules.size() + setLayouts.size() + pipelineLayouts.size() + buffers.size() + pipelines + samplers;
    }
};

inline std::mutex& creationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller holds creationsMutex() for as long as it uses the reference.
inline VulkanCreations& creationsUnlocked()
{
    static VulkanCreations creations;
    return creations;
}

// Returns a copy, so a test can inspect it while other threads go on creating. The mutex is not
// recursive: calling this with it held would deadlock.
inline VulkanCreations creations()
{
    std::lock_guard<std::mutex> lock(creationsMutex());
    return creationsUnlocked();
}

inline void clearCreations()
{
    std::lock_guard<std::mutex> lock(creationsMutex());
    creationsUnlocked() = {};
}

// Calling the Vulkan function by its plain name would reach the definition below again and recurse
// without end; the device's lookup gives the next one down.
template <class Fn>
Fn deviceFunction(VkDevice device, const char* name)
{
    return reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
}

} // namespace VeyrTest

// As in each entry point below, the request is recorded before it is forwarded, so a creation that
// then fails is counted too. The inner block releases the lock before the driver runs.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator, VkShaderModule* out)
{
    {
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        VeyrTest::creationsUnlocked().modules.push_back({info->pCode, info->codeSize});
    }
    return VeyrTest::deviceFunction<PFN_vkCreateShaderModule>(device, "vkCreateShaderModule")(device, info,
                                                                                              allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorSetLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* info,
                                                           const VkAllocationCallbacks* allocator,
                                                           VkDescriptorSetLayout* out)
{
    {
        VeyrTest::CreatedSetLayout layout{info->flags, {}, false};
        for (uint32_t i = 0; i < info->bindingCount; ++i) {
            layout.bindings.push_back(info->pBindings[i]);
            // Read from info, not from the copy, whose pointer the next line clears. With a null
            // pointer in binding 0 and an array in binding 1 the flag goes false, then true, and
            // stays so.
            layout.immutableSamplers = layout.immutableSamplers || info->pBindings[i].pImmutableSamplers;
            // The sampler array need only live for the duration of the call, so a kept pointer
            // could dangle.
            layout.bindings.back().pImmutableSamplers = nullptr;
        }
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        VeyrTest::creationsUnlocked().setLayouts.push_back(std::move(layout));
    }
    return VeyrTest::deviceFunction<PFN_vkCreateDescriptorSetLayout>(device, "vkCreateDescriptorSetLayout")(
        device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePipelineLayout(VkDevice device, const VkPipelineLayoutCreateInfo* info,
                                                      const VkAllocationCallbacks* allocator, VkPipelineLayout* out)
{
    {
        // The handles are copied out because the caller's array may go after the call. A
        // setLayoutCount of 0 gives an empty vector.
        VeyrTest::CreatedPipelineLayout layout{
            std::vector<VkDescriptorSetLayout>(info->pSetLayouts, info->pSetLayouts + info->setLayoutCount),
            info->pushConstantRangeCount};
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        VeyrTest::creationsUnlocked().pipelineLayouts.push_back(std::move(layout));
    }
    return VeyrTest::deviceFunction<PFN_vkCreatePipelineLayout>(device, "vkCreatePipelineLayout")(device, info,
                                                                                                  allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                         const VkGraphicsPipelineCreateInfo* infos,
                                                         const VkAllocationCallbacks* allocator, VkPipeline* out)
{
    {
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        // A call with count 3 adds 3, even if some of those pipelines then fail.
        VeyrTest::creationsUnlocked().pipelines += count;
    }
    return VeyrTest::deviceFunction<PFN_vkCreateGraphicsPipelines>(device, "vkCreateGraphicsPipelines")(
        device, cache, count, infos, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSampler(VkDevice device, const VkSamplerCreateInfo* info,
                                               const VkAllocationCallbacks* allocator, VkSampler* out)
{
    {
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        ++VeyrTest::creationsUnlocked().samplers;
    }
    return VeyrTest::deviceFunction<PFN_vkCreateSampler>(device, "vkCreateSampler")(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkBuffer* out)
{
    {
        std::lock_guard<std::mutex> lock(VeyrTest::creationsMutex());
        VeyrTest::creationsUnlocked().buffers.push_back({info->size, info->usage});
    }
    return VeyrTest::deviceFunction<PFN_vkCreateBuffer>(device, "vkCreateBuffer")(device, info, allocator, out);
}
