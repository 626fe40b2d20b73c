// The Vulkan backend on X windows, written once for both units, and the ten factories of the two
// units (their X calls are in VulkanBackendXcb.cpp and VulkanBackendXlib.cpp).
#include "render/vulkan/VulkanBackendOnX.h"

#include "common/Errors.h"
#include "common/Localization.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/HmdDisplayInfo.h"
#include "render/WindowCreateParams.h"
#include "render/vulkan/VulkanBackbuffer.h"
#include "render/vulkan/VulkanBackendFactories.h"

// Xlib's macros (None, Bool, Status, ...) would break the headers above: X comes last.
#include "platform/linux/XcbWindow.h"
#include "platform/linux/XlibWindow.h"

namespace Veyr {

namespace {

// The downcast is unchecked, so it relies on the window having been made as this unit's own type.
// makeOnWindow guarantees that by taking a pointer to Unit::Window and nothing more general. The
// no-display factory stores a null window, which is why the pointer is tested before use.
template <class Unit>
typename Unit::Window& windowOf(IRenderingBackend& backend)
{
    // Every factory that asks for a surface or an event thread gives the backend the unit's window.
    IWindow* window = backend.getWindow();
    if (!window)
        Details::ThrowStream() << Unit::className << ": the backend has no window";
    return static_cast<typename Unit::Window&>(*window);
}

// Last step shared by the windowed, HMD and extended factories. A null window is logged and
// becomes an empty result, while whatever the backend's constructor throws passes through, so
// callers keep this call inside their try block.
template <class Unit>
std::shared_ptr<IRenderingBackend> makeOnWindow(AppLifecycleManager& alm, std::unique_ptr<typename Unit::Window> window,
                                                BackendType type)
{
    if (!window) {
        Log(LogLevel::Error) << "VulkanBackend: Failed to create an " << Unit::windowName << " window";
        return nullptr;
    }
    // The window moves into the construction record and from there into the backend, so a
    // constructor that throws still releases it. The type stored here is read back by the
    // constructor, where it decides the kind of surface and whether an event thread starts.
    VulkanBackend::Construction construction{{{type, 0}, std::move(window)}};
    return std::make_shared<VulkanBackendOnX<Unit>>(alm, std::move(construction), true);
}

// Call it from inside a catch handler, because the text it appends describes the exception being
// handled. For example, "xcb" and "windowed" give "failed to create xcb windowed backend" ahead of
// that text.
void logFactoryFailure(const char* unit, const char* kind)
{
    Log(LogLevel::Error) << "VulkanBackend: failed to create " << unit << ' ' << kind << " backend"
                         << CurrentExceptionMessage();
}

template <class Unit>
std::shared_ptr<IRenderingBackend> makeWindowed(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                const WindowCreateParams& params, bool fullscreen)
{
    // With XlibUnit a null display gives an empty result and no log line. With XcbUnit the flag is
    // false, so a null display goes on to createWindow, and a failure there is logged like any
    // other.
    if (Unit::refusesNoDisplay && !display)
        return nullptr;
    try {
        return makeOnWindow<Unit>(alm, Unit::createWindow(std::move(display), params, fullscreen), BackendType::NonHMD);
    } catch (...) {
        logFactoryFailure(Unit::factoryName, "windowed");
        return nullptr;
    }
}

// Differs from makeWindowed in two ways: the window object comes from createNoWindow, and the type
// is Direct. That type makes the constructor skip the event thread and sends surface creation
// through the acquisition of the headset display.
template <class Unit>
std::shared_ptr<IRenderingBackend> makeHMD(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                           const HmdDisplayInfo& hmd)
{
    if (Unit::refusesNoDisplay && !display)
        return nullptr;
    try {
        return makeOnWindow<Unit>(alm, Unit::Window::createNoWindow(std::move(display), hmd), BackendType::Direct);
    } catch (...) {
        logFactoryFailure(Unit::factoryName, "HMD");
        return nullptr;
    }
}

template <class Unit>
std::shared_ptr<IRenderingBackend> makeExtended(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                const HmdDisplayInfo& hmd)
{
    // The flag is a compile-time constant, so for XlibUnit the whole else branch is discarded and
    // only the warning and the empty result remain. No exception is involved, hence a Warning
    // instead of the Error that logFactoryFailure writes.
    if constexpr (!Unit::hasAllFactories) {
        Log(LogLevel::Warning) << "VulkanBackend: extended mode backend is not implemented";
        return nullptr;
    } else {
        try {
            // The headset supplies only the size. The window is made full-screen by the last
            // argument of createWindow, and from there on an Extended backend takes the same
            // surface and event-thread path as a NonHMD one.
            WindowCreateParams params;
            params.title = skipLocalization("ExtendedMode");
            params.size = hmd.size;
            return makeOnWindow<Unit>(alm, Unit::createWindow(std::move(display), params, true), BackendType::Extended);
        } catch (...) {
            logFactoryFailure(Unit::factoryName, "extended");
            return nullptr;
        }
    }
}

template <class Unit>
std::shared_ptr<IRenderingBackend> makeBorrowed(AppLifecycleManager& alm, const Veyr_CompositorTexture& texture)
{
    if constexpr (!Unit::hasAllFactories) {
        Log(LogLevel::Warning) << "VulkanBackend: borrowed backend is not implemented";
        return nullptr;
    } else {
        try {
            // The caller must pass a record that really is a Veyr_VulkanTexture: the cast reads
            // the context out of it without being able to check its kind.
            const Veyr_VulkanContext& context = reinterpret_cast<const Veyr_VulkanTexture&>(texture).context;
            // Null handles and families the device lacks crash inside the driver rather than
            // fail: refuse them before anything is made.
            if (!context.instance || !context.physicalDevice || !context.device || !context.graphicsQueue ||
                !context.transferQueue)
                Details::ThrowStream("the Vulkan context has a null instance, physical device, device or queue");
            const vk::PhysicalDevice physicalDevice(reinterpret_cast<VkPhysicalDevice>(context.physicalDevice));
            // With a null array the call only writes the number of families. Valid indices run
            // from 0 to that number minus one, so on a device with 3 families index 2 passes and
            // index 3 is refused, as is kNoQueueFamily. The query itself needs a real physical
            // device, so it has to follow the null checks.
            uint32_t familyCount = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
            if (context.graphicsQueueFamily >= familyCount || context.transferQueueFamily >= familyCount)
                Details::ThrowStream("the Vulkan context names a queue family the device does not have (graphics ")
                    << context.graphicsQueueFamily << ", transfer " << context.transferQueueFamily << ", families "
                    << familyCount << ")";
            // Vulkan offers no query for a device's enabled extensions, but a command of one that
            // is not enabled has no address: a device without the descriptor export would
            // otherwise be adopted, and its first shared texture fail in a submit that reported
            // success.
            if (!vkGetDeviceProcAddr(reinterpret_cast<VkDevice>(context.device), "vkGetMemoryFdKHR"))
                Details::ThrowStream("the Vulkan device was created without VK_KHR_external_memory_fd "
                                     "(vkGetDeviceProcAddr gives no vkGetMemoryFdKHR)");
            // Passing the context selects the adopting constructor, which never calls initVulkan.
            // Because all checks come first, a refused context leaves no half-built backend
            // behind.
            return std::make_shared<VulkanBackendOnX<Unit>>(alm, context);
        } catch (...) {
            logFactoryFailure(Unit::factoryName, "borrowed");
            return nullptr;
        }
    }
}

template <class Unit>
std::shared_ptr<IRenderingBackend> makeNoDisplay(AppLifecycleManager& alm)
{
    if constexpr (!Unit::hasAllFactories) {
        Log(LogLevel::Warning) << "VulkanBackend: no-display backend is not implemented";
        return nullptr;
    } else {
        try {
            // The null window and the final false belong together: a presentable NonHMD backend
            // would ask windowOf for its window in the constructor and throw.
            VulkanBackend::Construction construction{{{BackendType::NonHMD, 0}, nullptr}};
            return std::make_shared<VulkanBackendOnX<Unit>>(alm, std::move(construction), false);
        } catch (...) {
            logFactoryFailure(Unit::factoryName, "no-display");
            return nullptr;
        }
    }
}

} // namespace

// initVulkan has to be called here and not in the base constructor: the set-up uses hooks that are
// pure virtual in VulkanBackend, and they dispatch to this class only once the base part is
// complete. No shared pointer owns the object yet at this stage, so nothing in the set-up may call
// shared_from_this.
template <class Unit>
VulkanBackendOnX<Unit>::VulkanBackendOnX(AppLifecycleManager& alm, Construction construction, bool presentable)
    : VulkanBackend(alm, std::move(construction))
{
    // Read back from the base, because the construction argument has already been moved from.
    const BackendType type = constants().backendType;
    initVulkan(type, presentable, type == BackendType::Direct);
    // Only now: the surface is made from the window's connection before another thread reads it
    // (an Xlib thread would hold the display lock meanwhile). Direct mode has no X window, and
    // its acquisition needs the connection thread-free.
    if (presentable && type != BackendType::Direct)
        windowOf<Unit>(*this).startEventThread();
    if (Unit::logsDeviceBanner)
        logDeviceBanner();
}

// The set-up hooks of this class play no part here: the handles come from the context, and no
// event thread is started.
template <class Unit>
VulkanBackendOnX<Unit>::VulkanBackendOnX(AppLifecycleManager& alm, const Veyr_VulkanContext& context)
    : VulkanBackend(alm, context)
{
    logDeviceBanner();
}

// The surface test comes first so that a backend made without a window gets this message and not
// the one from windowOf. shared_from_this throws std::bad_weak_ptr until a shared pointer owns the
// backend, so a backbuffer can be requested only after make_shared has returned.
template <class Unit>
std::shared_ptr<IRenderTarget> VulkanBackendOnX<Unit>::createBackbufferImpl()
{
    if (!isPresentable())
        Details::ThrowStream("Backbuffer requested for non-presentable backend");
    // A direct-mode window has no X window: its content size is the headset display's.
    const glm::ivec2 size = windowOf<Unit>(*this).contentSize();
    return std::make_shared<VulkanBackbuffer>(shared_from_this(), size, 3);
}

// The look-up goes through instance(), so the instance must exist by then, and it has to run
// before a direct-mode surface is made, since acquireXlibDisplay reports
// VK_ERROR_EXTENSION_NOT_PRESENT until its entry point is loaded. Any failure is rethrown as a new
// exception with the unit's prefix, so callers can't rely on the original exception type.
template <class Unit>
void VulkanBackendOnX<Unit>::setupPlatformSpecificExtensions()
{
    try {
        Unit::loadEntryPoints(instance());
    } catch (...) {
        Details::ThrowStream() << Unit::entryPointErrorPrefix << CurrentExceptionMessage();
    }
}

template <class Unit>
UniqueSurface VulkanBackendOnX<Unit>::createVulkanSurfaceImpl(BackendType type)
{
    switch (type) {
    case BackendType::Extended:
    case BackendType::NonHMD:
        return createVulkanWindowedSurface();
    case BackendType::Direct:
        return createVulkanDirectModeSurface();
    }
    // Reached only with a value outside the three enumerators. The throw also stands in for the
    // missing return.
    Details::ThrowStream() << Unit::className << ": unknown backend type";
}

template <class Unit>
UniqueSurface VulkanBackendOnX<Unit>::createVulkanWindowedSurface()
{
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = Unit::createSurface(instance(), windowOf<Unit>(*this), surface);
    // Throws on a failed result before the handle is wrapped, so an invalid surface never gets an
    // owner.
    vk::resultCheck(vk::Result(result), Unit::surfaceCallText);
    // The deleter keeps the instance handle, so the surface must be destroyed before the instance.
    // VulkanBackendResources ensures this by declaring the instance ahead of the surface.
    return UniqueSurface(vk::SurfaceKHR(surface), vk::ObjectDestroy<vk::Instance, vk::DispatchLoaderStatic>(instance()));
}

// Works in three steps: plan the display and surface, acquire the display from X, then create the
// surface on it. A refused acquisition is logged and yields an empty surface, whereas a missing
// window or any other exception is thrown. It needs an own-device backend, as mutableResources()
// is null for a borrowed one and is dereferenced here.
template <class Unit>
UniqueSurface VulkanBackendOnX<Unit>::createVulkanDirectModeSurface()
{
    const Vulkan::DirectModePlan plan =
        Vulkan::prepareDirectModeSurface(physicalDevice(), *mutableResources(), Unit::xUnit);

    const VkPhysicalDevice device = physicalDevice();
    VkResult result = VK_ERROR_EXTENSION_NOT_PRESENT;
    try {
        // Unlike windowOf, this cast is checked, so a null window and one of another type both end
        // in the unit's own message.
        auto* window = dynamic_cast<typename Unit::Window*>(getWindow());
        if (!window)
            Details::ThrowStream() << Unit::noWindowText;
        // The callback captures local variables by reference, so it must finish before
        // withXlibDisplay returns. Its VkResult comes back as the result of the acquisition.
        result = Unit::withXlibDisplay(*window, [&](_XDisplay* display) {
            const VkDisplayKHR displayKHR = plan.display;
            Log(LogLevel::Debug) << Unit::acquireDebugText << ": physicalDevice:"
                                 << reinterpret_cast<const void*>(device)
                                 << ", X display:" << static_cast<const void*>(display)
                                 << ", displayKHR: " << reinterpret_cast<const void*>(displayKHR);
            return Unit::acquireXlibDisplay(device, display, displayKHR);
        });
        if (result != VK_SUCCESS) {
            // The code is logged as a number: an entry point that was not loaded shows up as -7,
            // VK_ERROR_EXTENSION_NOT_PRESENT.
            Log(LogLevel::Error) << Unit::acquireFailedText << static_cast<int>(result);
            if (Unit::logsSurfaceFailure)
                Log(LogLevel::Error) << "VulkanBackend: failed to create a direct-mode surface";
        }
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
    if (result != VK_SUCCESS)
        return UniqueSurface();
    // Runs outside the try block, so a failure here surfaces as the binding's own error without
    // the added prefix.
    return instance().createDisplayPlaneSurfaceKHRUnique(plan.surfaceInfo);
}

// The member bodies exist only in this source file, and the header declares both instantiations
// extern, so other files link against these two. A further unit needs a line here and a matching
// one in the header.
template class VulkanBackendOnX<XcbUnit>;
template class VulkanBackendOnX<XlibUnit>;

// The factories of both units, by kind.

std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xcb(AppLifecycleManager& alm,
                                                                 std::shared_ptr<XDisplay> display,
                                                                 const WindowCreateParams& params, bool fullscreen)
{
    return makeWindowed<XcbUnit>(alm, std::move(display), params, fullscreen);
}

std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xlib(AppLifecycleManager& alm,
                                                                  std::shared_ptr<XDisplay> display,
                                                                  const WindowCreateParams& params, bool fullscreen)
{
    return makeWindowed<XlibUnit>(alm, std::move(display), params, fullscreen);
}

std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xcb(AppLifecycleManager& alm, std::shared_ptr<XDisplay> display,
                                                            const HmdDisplayInfo& hmd)
{
    return makeHMD<XcbUnit>(alm, std::move(display), hmd);
}

std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xlib(AppLifecycleManager& alm,
                                                             std::shared_ptr<XDisplay> display,
                                                             const HmdDisplayInfo& hmd)
{
    return makeHMD<XlibUnit>(alm, std::move(display), hmd);
}

std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xcb(AppLifecycleManager& alm,
                                                                 std::shared_ptr<XDisplay> display,
                                                                 const HmdDisplayInfo& hmd)
{
    return makeExtended<XcbUnit>(alm, std::move(display), hmd);
}

std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xlib(AppLifecycleManager& alm,
                                                                  std::shared_ptr<XDisplay> display,
                                                                  const HmdDisplayInfo& hmd)
{
    return makeExtended<XlibUnit>(alm, std::move(display), hmd);
}

std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xcb(AppLifecycleManager& alm,
                                                                 const Veyr_CompositorTexture& texture)
{
    return makeBorrowed<XcbUnit>(alm, texture);
}

std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xlib(AppLifecycleManager& alm,
                                                                  const Veyr_CompositorTexture& texture)
{
    return makeBorrowed<XlibUnit>(alm, texture);
}

// The adapter is ignored: the choice of device is left entirely to the set-up.
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xcb(AppLifecycleManager& alm, const AdapterId&)
{
    return makeNoDisplay<XcbUnit>(alm);
}

// Logs the not-implemented warning and returns empty, since XlibUnit has hasAllFactories set to
// false.
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xlib(AppLifecycleManager& alm, const AdapterId&)
{
    return makeNoDisplay<XlibUnit>(alm);
}

} // namespace Veyr
