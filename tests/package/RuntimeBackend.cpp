// A program of the runtime built outside the tree: makes the no-display Vulkan backend through
// the exported factory, on the lifecycle manager the factory takes, from the installed headers.
#include "common/AppLifecycleManager.h"
#include "render/vulkan/VulkanBackendFactories.h"

#include <cstdio>
#include <memory>

int main()
{
    Veyr::AppLifecycleManager alm(false);
    std::shared_ptr<Veyr::IRenderingBackend> backend = Veyr::makeVulkanNoDisplayBackend_Xcb(alm, Veyr::AdapterId());
    if (!backend) {
        std::puts("no backend");
        return 1;
    }
    // The backend goes before the manager it was made on.
    backend.reset();
    std::puts("backend made");
    return 0;
}
