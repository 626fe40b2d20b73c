// A program of the runtime built with the C++ module's flags and nothing else (`pkg-config --cflags
// --libs veyrclient-runtime`, or Veyr::VeyrClientRuntime in a project that asks for C++14): a
// transform's matrix, a directory made on a boost path, the Vulkan backend behind the interface,
// a setting read through its key's typed getter and found in the public key list, the
// extension pointer the backend's device filled, read where the library keeps it, and a glm
// value handed to the library and back (an exported render texture's size; it prints "render
// texture W x H").
// Usage: RuntimeModule FOLDER (one it may write in). Prints "FAILED: ..." for each check that fails
// and exits with 1; its last line is "module passed" otherwise.
#include "ServerClientCommon/RemoteResponder.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/FileDescriptor.h"
#include "render/AdapterId.h"
#include "render/RenderTextureId.h"
#include "render/RenderingBackend.h"
#include "render/Transform.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanExts.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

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

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }

    // The library computes the matrix; the program reads it with its own idea of the layout.
    Transform transform;
    transform.position = {1.f, 2.f, 3.f};
    transform.updateXform();
    check(transform.xform[3][0] == 1.f && transform.xform[3][1] == 2.f && transform.xform[3][2] == 3.f,
          "the transform's translation is its position");

    const boost::filesystem::path folder = boost::filesystem::path(argv[1]) / "sub";
    ensureDirectory(folder);
    check(boost::filesystem::is_directory(folder), "ensureDirectory made " + folder.string());

    // Read before any backend: the typed getter of a key of the public list gives its default in a
    // home without settings, as the list's entry does.
    const bool analytics = Config<ConfigKeys::analyticsEnabled>::value();
    const ConfigKeyEntry* entry = nullptr;
    for (const ConfigKeyEntry& candidate : publicConfigKeys)
        if (std::strcmp(candidate.name, ConfigKeys::analyticsEnabled) == 0)
            entry = &candidate;
    check(entry != nullptr && entry->type == ConfigValueType::Bool,
          "the public key list holds the analytics switch as a boolean");
    if (entry && entry->boolDefault)
        check(entry->boolDefault() == analytics, "the typed getter gives the list's default");

    AppLifecycleManager lifecycle(false);
    std::shared_ptr<IRenderingBackend> backend =
        IRenderingBackend::createNoDisplayBackend(lifecycle, AdapterId(), FlagSet<GraphicsAPI>{GraphicsAPI::Vulkan});
    check(backend != nullptr, "createNoDisplayBackend on Vulkan");
    check(dynamic_cast<VulkanBackend*>(backend.get()) != nullptr, "the Vulkan backend is a VulkanBackend");
    // Its device filled the process-wide pointer: the program sees the library's, not a copy.
    check(g_vkGetMemoryFdKHR.load() != nullptr, "the backend's device filled g_vkGetMemoryFdKHR");
    backend.reset();

    // The size goes to the library and comes back by value: a program whose glm passes a
    // glm::ivec2 otherwise than the library reads garbage here (the headers refuse to compile it).
    {
        FileDescriptor memory(memfd_create("veyr-package-texture", MFD_CLOEXEC));
        check(memory.valid() && ftruncate(memory.get(), 4096) == 0, "a memfd of 4096 bytes");
        RenderTextureId texture(lifecycle, std::move(memory), 4096, glm::ivec2(640, 480));
        const glm::ivec2 size = texture.getSize();
        std::printf("render texture %d x %d\n", size.x, size.y);
        check(size == glm::ivec2(640, 480), "the exported render texture's size reads 640 x 480");
    }

    if (passed)
        std::printf("module passed\n");
    return passed ? 0 : 1;
}
