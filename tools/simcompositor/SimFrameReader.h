// The simulated compositor's frame reader: once per frame it reads every layer's published eye
// records, imports the render textures they name into its own Vulkan device, reads their
// pixels, and renders into mirror layers' textures.
#pragma once

#include "SimCompositor.h"
#include "SimLayerBlock.h"
#include "SimTextureExchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VeyrSim::Compositor {

class SimVulkan;
class ImportedTexture;

// What the reader found, for the tests; outlives each run's reader. Any thread may call it.
class FrameResults {
public:
    void putImage(FrameImage image);
    void putMirrorWrite(const std::string& guid, const MirrorWrite& write);
    void addErrors(std::vector<std::string> errors);

    std::optional<FrameImage> image(const std::string& guid, int eye) const;
    std::optional<MirrorWrite> mirrorWrite(const std::string& guid) const;
    std::vector<std::string> errors() const;

    std::atomic<uint64_t> imported{0};
    std::atomic<uint64_t> skipped{0};

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, FrameImage> images_;
    std::map<std::string, MirrorWrite> mirrorWrites_;
    std::vector<std::string> errors_;
};

// Holds frame-sync posts back while the reader copies a published buffer. A client paced by
// them draws next into the buffer being copied once it has flipped; without a post it cannot
// begin, so a copy is one frame and never bands of several.
class CopyGate {
public:
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copying_ = true;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copying_ = false;
        }
        opened_.notify_all();
    }
    // Runs `post` once no copy is under way; a copy starts only after it returns.
    template <class Post>
    void whenOpen(Post&& post)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return !copying_; });
        post();
    }

    // Closed for its lifetime; no gate holds nothing.
    class Hold {
    public:
        explicit Hold(CopyGate* gate) : gate_(gate)
        {
            if (gate_)
                gate_->close();
        }
        ~Hold()
        {
            if (gate_)
                gate_->open();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CopyGate* gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool copying_ = false;
};

// A layer as the reader is shown it, taken from the registrations under their lock.
struct ReaderLayer {
    std::string guid;
    int32_t clientType = 0;
    std::shared_ptr<LayerBlock> block;
};

// Used by the one thread that reads frames, from start to stop. Never throws: what a client
// wrote that cannot be read is logged on stderr and skipped. Destruction releases every
// imported texture and the device.
class FrameReader {
public:
    // In the macOS form records name surfaces, which are looked up rather than imported, and
    // mirror layers are left alone.
    // The gate, when given, is closed from the choice of a layer's published buffer until its
    // eyes are copied (the textures they name are imported before, with the gate open).
    FrameReader(FrameResults& results, std::string pngDirectory, BlockForm form = BlockForm::Linux,
                CopyGate* gate = nullptr);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void tick(const std::vector<ReaderLayer>& layers);
    // Writes the latest PNG of every layer and eye not yet written.
    void flush();

private:
    using Clock = std::chrono::steady_clock;
    struct Cached {
        std::shared_ptr<ImportedTexture> texture; // null: the record failed
        int32_t width = 0;
        int32_t height = 0;
        Clock::time_point lastSeen;
    };
    struct PngState {
        int numbered = 0;
        Clock::time_point written;
        bool pending = false;
    };

    void readFrames(const ReaderLayer& layer, Clock::time_point now);
    // The eye's new frame copied out of its texture (not yet written as PNG or put), if any.
    std::optional<FrameImage> readEye(const std::string& guid, int eye, int buffer, const uint8_t* record,
                                      Clock::time_point now);
    // The macOS form's readEye: the image carries the surface's size and no pixels.
    void readSurfaceEye(const std::string& guid, int eye, int buffer, const uint8_t* record);
    void renderMirror(const ReaderLayer& layer, Clock::time_point now);
    // The record's texture, imported on first sight when `import` is set (else null until it
    // is); null when the record is empty or failed (logged once per record).
    const Cached* texture(const std::string& guid, const TextureRecord& record, Clock::time_point now, bool import);
    // The published buffer and its eye records, read under the block's lock; false when the
    // lock is not taken or the index is bad (skipped).
    bool publishedRecords(const ReaderLayer& layer, uint8_t (&records)[2][BlockLayout::eyeRecordSize], int& published);
    void skip(const std::string& guid, const std::string& why);
    bool deviceReady();
    void writePngs(const FrameImage& image, Clock::time_point now);
    void forget(const std::vector<ReaderLayer>& layers, Clock::time_point now);

    FrameResults& results_;
    std::string pngDirectory_;
    BlockForm form_;
    CopyGate* gate_;
    // Declared before the textures, so that they are released while it still lives.
    std::unique_ptr<SimVulkan> vulkan_;
    bool deviceFailed_ = false;
    std::map<std::string, Cached> textures_;                     // by socket path and index
    std::map<std::pair<std::string, int>, std::vector<uint8_t>> lastRecords_; // by GUID and eye
    std::map<std::pair<std::string, int>, PngState> pngs_;
    std::map<std::string, uint64_t> mirrorCounts_;
    std::map<std::string, std::string> badLayers_; // the last complaint per GUID, said once
    std::map<std::pair<std::string, int>, std::set<uint32_t>> surfacesSeen_; // by GUID and eye
};

} // namespace VeyrSim::Compositor
