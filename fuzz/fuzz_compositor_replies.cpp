// Fuzzes what the compositor service replies: the compositor client's heartbeat cycles, layer
// creation and deletion, the adapter query and the process's unregistration run against a
// fake compositor that answers each with the input's bytes (a reply of any content, framed
// with or without a descriptor, or raw bytes before the connection closes), and layer
// creation maps a block of any size and contents. Nothing may crash, hang or leak.
#include "FakeCompositor.h"

#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"
#include "common/AppLifecycleManager.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <set>
#include <sys/mman.h>

using namespace VeyrFuzz;

namespace {

GrowthCheck growth;

constexpr uint8_t nameBlock = 8;   // the reply names a block made from the input
constexpr uint8_t echoRequest = 16; // the reply answers the request's type and GUID
constexpr uint8_t connected = 32;  // a heartbeat cycle starts connected
constexpr uint8_t ownBlock = 64;   // the layer's block is the client's

const std::string blockName = "/veyr-fuzz-block-" + std::to_string(::getpid());

// The client's data as its object holds it, without the heartbeat thread: every cycle is run
// here, one exchange after another.
struct Harness {
    Harness()
        : compositor("/tmp/veyr-fuzz-compositor-" + std::to_string(::getpid()) + ".sock"), alm(false)
    {
        // The harness lives for the whole run and is never destroyed: its socket goes when the
        // process ends.
        static const std::string socketPath = compositor.path();
        std::atexit([] { ::unlink(socketPath.c_str()); });
        data.processId = 4242;
        data.requester = std::make_unique<Veyr::RemoteRequester>(alm, "Compositor", compositor.path());
    }

    // Every layer GUID the client has named to the compositor during the current input: the
    // client names its frame-sync semaphores after its layers, and removes none of them.
    void noteGuid(const std::string& guid)
    {
        if (guid.empty())
            return;
        std::lock_guard<std::mutex> lock(guidsMutex);
        guids.insert(guid);
    }
    std::set<std::string> takeGuids()
    {
        std::lock_guard<std::mutex> lock(guidsMutex);
        return std::move(guids);
    }

    FakeCompositor compositor;
    Veyr::AppLifecycleManager alm;
    Veyr::VeyrCompositorClientData data;
    std::mutex guidsMutex;
    std::set<std::string> guids;
};

Harness& harness()
{
    static Harness* h = new Harness; // lives for the whole run, as its threads do
    return *h;
}

void makeBlock(const std::string& contents)
{
    ::shm_unlink(blockName.c_str());
    Veyr::FileDescriptor fd(::shm_open(blockName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd)
        return;
    if (!contents.empty())
        (void)::write(fd.get(), contents.data(), contents.size());
}

// Forgets every layer and the frame-sync signal, and removes the semaphores the client may have
// made during the input, as a compositor removes those of the layers it knew: the client never
// removes one. Each is named after a layer the client named to the compositor, including those
// deleted since (a deletion moves the signal to another layer and leaves the old semaphore).
void resetLayers(Harness& h)
{
    Veyr::VeyrCompositorClientData& data = h.data;
    std::set<std::string> guids = h.takeGuids();
    {
        auto table = data.layers.lock();
        for (const auto& entry : table->layers)
            guids.insert(entry.second->guid);
        table->layers.clear();
        // Ids from 1 again, as a new client's: an input deletes the same layers whatever ran
        // before it.
        table->nextLayerId = 1;
    }
    if (auto signal = data.frameSync.get()) {
        const std::string& name = signal->name();
        guids.insert(name.substr(0, name.size() - std::string("_frameSync").size()));
    }
    data.frameSync.replace(nullptr);
    for (const std::string& guid : guids) {
        const std::string name = guid + "_frameSync";
        ::sem_unlink(name.substr(name.size() > 20 ? name.size() - 20 : 0).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    initialize();
    (void)harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    Harness& h = harness();
    Veyr::VeyrCompositorClientData& data = h.data;

    Input in(input, size);
    for (int step = 0; step < 6 && !in.empty(); ++step) {
        const uint8_t action = in.byte();
        const uint8_t flags = in.byte();
        const Reply reply = readReply(flags, in);
        const bool named = flags & nameBlock;
        if (named)
            makeBlock(in.bytes(in.u16() % 1200));
        const bool echo = flags & echoRequest;
        h.compositor.setResponder([owner = &h, reply, named, echo](const Veyr::CompositorClientRequest& request) {
            owner->noteGuid(request.clientguid());
            Reply r = reply;
            if (r.raw || !(named || echo))
                return r;
            Veyr::CompositorServiceReply parsed;
            (void)parsed.ParsePartialFromString(r.bytes);
            if (echo) {
                parsed.set_messagetype(request.messagetype());
                parsed.set_responsestring(request.clientguid());
            }
            if (named)
                parsed.set_sharedmemaddr(request.clientinfo().has_sharedmemaddr() ? request.clientinfo().sharedmemaddr()
                                                                                   : blockName);
            r.bytes = parsed.SerializePartialAsString();
            return r;
        });

        switch (action % 5) {
        case 0:
            data.status.store((flags & connected) ? Veyr_ErrorCode_None
                                                  : Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
            Veyr::heartbeatCycle(data);
            break;
        case 1: {
            Veyr::VeyrCompositorLayerCreateInfo info;
            info.type = (action & 0x80) ? 65536 : 0;
            Veyr_CompositorLayer out{};
            try {
                // The mirror's layers are the client's own; the application's the others.
                Veyr::createLayer(data, flags & ownBlock, info, out,
                                  (action & 0x40) ? Veyr::LayerUser::Client : Veyr::LayerUser::Application);
            } catch (const std::exception&) {
            }
            break;
        }
        case 2:
            (void)Veyr::deleteLayer(data, action >> 3,
                                    (action & 0x04) ? Veyr::LayerUser::Client : Veyr::LayerUser::Application);
            break;
        case 3: {
            Veyr_AdapterId out{};
            (void)Veyr::refreshAdapterId(data, (action & 0x80) ? &out : nullptr);
            break;
        }
        case 4:
            Veyr::unregisterProcess(data);
            break;
        }
    }
    resetLayers(h);
    ::shm_unlink(blockName.c_str());
    growth.afterInput();
    return 0;
}
