// A program of the runtime built from `pkg-config --cflags --libs veyrclient` alone: on an
// off-screen backend it sets up a camera, an entity tree with a moved child, and logs through the
// library's Log; a null child is refused with the null-pointer error the inline NotNull raises.
// Prints "FAILED: ..." for each check that fails and exits with 1; its last line is "scene passed"
// otherwise.
#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "render/AdapterId.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderingBackend.h"
#include "render/Transform.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace Veyr;

namespace {

bool passed = true;

void check(bool condition, const std::string& what)
{
    if (!condition) {
        std::printf("FAILED: %s\n", what.c_str());
        passed = false;
    }
}

} // namespace

int main()
{
    AppLifecycleManager alm(false);
    std::shared_ptr<IRenderingBackend> backend =
        IRenderingBackend::createNoDisplayBackend(alm, AdapterId(), FlagSet<GraphicsAPI>{GraphicsAPI::Vulkan});
    check(backend != nullptr, "createNoDisplayBackend");
    if (!backend)
        return 1;

    std::shared_ptr<ICamera> camera = backend->createCamera(1.0f, {});
    camera->position = {0.f, 0.f, 2.f};
    camera->updateView();
    check(camera->view[3][2] == -2.f, "the camera's view follows its position");

    std::shared_ptr<IEntity> root = backend->createEntity();
    std::shared_ptr<IEntity> child = backend->createEntity();
    root->name = "root";
    child->name = "child";
    root->addChild(child);
    child->getTransform().position = {1.f, 0.f, 0.f};
    child->getTransform().updateXform();
    check(child->getTransform().xform[3][0] == 1.f, "the transform's matrix follows its position");
    std::ostringstream hierarchy;
    root->printHierarchy(hierarchy);
    check(hierarchy.str().find("child") != std::string::npos, "the hierarchy names the child: " + hierarchy.str());
    bool refused = false;
    try {
        root->addChild(std::shared_ptr<IEntity>());
    } catch (const std::exception&) {
        refused = true;
    }
    check(refused, "a null child is refused");

    Log(LogLevel::Debug) << "scene of " << root->children().size() << " child";
    root.reset();
    child.reset();
    camera.reset();
    backend.reset();
    if (passed)
        std::printf("scene passed\n");
    return passed ? 0 : 1;
}
