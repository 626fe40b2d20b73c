// Reading published frames and writing mirror images, one round per frame.
#include "SimFrameReader.h"

#include "SimBlockLayout.h"
#include "SimCompositorImpl.h"
#include "SimPng.h"
#include "SimSurfaceLookup.h"
#include "SimVulkan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <set>

namespace VeyrSim::Compositor {

namespace {

constexpr int32_t mirrorType = -65536; // INTERNAL_NO_DISPLAY
// Short: a client holds the lock only to flip or to read its mirror, and the next round comes
// soon.
constexpr std::chrono::milliseconds lockWait{20};
// An import nobody names any more is released after this, so that a client's freed texture
// memory is not kept alive here.
constexpr std::chrono::seconds forgetAfter{2};
constexpr int numberedPngs = 4;
constexpr std::chrono::milliseconds latestPngEvery{250};
constexpr size_t readyMark = BlockLayout::EyeRecord::frameNumber; // of a mirror buffer's left record

template <class T>
T field(const uint8_t* record, size_t at)
{
    T value;
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

template <size_t N>
std::array<float, N> floats(const uint8_t* record, size_t at)
{
    std::array<float, N> out;
    std::memcpy(out.data(), record + at, sizeof(float) * N);
    return out;
}

// A frame's identity and pose as an eye record carries them; pixels, size and record are the
// reader's own.
FrameImage frameFromRecord(const std::string& guid, int eye, int buffer, const uint8_t* record)
{
    namespace E = BlockLayout::EyeRecord;
    FrameImage image;
    image.guid = guid;
    image.eye = eye;
    image.buffer = buffer;
    image.frameNumber = field<int64_t>(record, E::frameNumber);
    image.submitTimeNs = field<int64_t>(record, E::submitTimeNs);
    image.poseId = field<uint64_t>(record, E::poseId);
    image.poseTimestamp = field<uint64_t>(record, E::poseTimestamp);
    image.orientation = floats<4>(record, E::orientation);
    image.angularVelocity = floats<3>(record, E::angularVelocity);
    image.angularAcceleration = floats<3>(record, E::angularAcceleration);
    image.position = floats<3>(record, E::position);
    image.velocity = floats<3>(record, E::velocity);
    image.acceleration = floats<3>(record, E::acceleration);
    return image;
}

// A GUID as a file name: whatever is not a letter, digit, '-' or '_' becomes '_'.
std::string fileName(const std::string& guid)
{
    std::string out = guid;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            c = '_';
    return out.empty() ? "_" : out;
}

} // namespace

MirrorWrite mirrorPattern(uint64_t n)
{
    MirrorWrite w;
    w.count = n;
    w.left = {static_cast<uint8_t>(40 + 7 * n), 200, 60, 255};
    w.right = {220, static_cast<uint8_t>(30 + 11 * n), 180, 255};
    return w;
}

void FrameResults::putImage(FrameImage image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(image.guid, image.eye);
    images_[key] = std::move(image);
}

void FrameResults::putMirrorWrite(const std::string& guid, const MirrorWrite& write)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mirrorWrites_[guid] = write;
}

void FrameResults::addErrors(std::vector<std::string> errors)
{
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.insert(errors_.end(), errors.begin(), errors.end());
}

std::optional<FrameImage> FrameResults::image(const std::string& guid, int eye) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = images_.find({guid, eye});
    if (it == images_.end())
        return std::nullopt;
    return it->second;
}

std::optional<MirrorWrite> FrameResults::mirrorWrite(const std::string& guid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mirrorWrites_.find(guid);
    if (it == mirrorWrites_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> FrameResults::errors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

FrameReader::FrameReader(FrameResults& results, std::string pngDirectory, BlockForm form, CopyGate* gate)
    : results_(results), pngDirectory_(std::move(pngDirectory)), form_(form), gate_(gate)
{
}

FrameReader::~FrameReader()
{
    textures_.clear();
    vulkan_.reset();
}

bool FrameReader::deviceReady()
{
    if (vulkan_)
        return true;
    if (deviceFailed_)
        return false;
    try {
        vulkan_ = std::make_unique<SimVulkan>([this](const std::string& error) {
            results_.addErrors({error});
            writeLine("Vulkan: " + error);
        });
        return true;
    } catch (const std::exception& e) {
        deviceFailed_ = true;
        writeLine(std::string("no Vulkan device, frames are not read: ") + e.what());
        return false;
    }
}

void FrameReader::tick(const std::vector<ReaderLayer>& layers)
{
    const auto now = Clock::now();
    for (const ReaderLayer& layer : layers) {
        // A block made short on purpose has no records to read.
        if (layer.block->size() < blockSize(form_))
            continue;
        if (form_ == BlockForm::MacOS && layer.clientType == mirrorType)
            continue;
        // Any failure is the layer's alone; the others are still read.
        try {
            if (layer.clientType == mirrorType)
                renderMirror(layer, now);
            else
                readFrames(layer, now);
        } catch (const std::exception& e) {
            skip(layer.guid, e.what());
        }
    }
    forget(layers, now);
}

void FrameReader::skip(const std::string& guid, const std::string& why)
{
    std::string& last = badLayers_[guid];
    if (last == why)
        return;
    last = why;
    ++results_.skipped;
    writeLine("layer " + guid + ": skipped a record: " + why);
}

bool FrameReader::publishedRecords(const ReaderLayer& layer, uint8_t (&records)[2][BlockLayout::eyeRecordSize],
                                   int& published)
{
    const uint8_t* block = layer.block->bytes();
    if (!layer.block->lock(lockWait))
        return false;
    const uint8_t index = block[BlockLayout::bufferIndex];
    if (index > 1) {
        layer.block->unlock();
        skip(layer.guid, "buffer index " + std::to_string(index));
        return false;
    }
    // The client writes into the buffer the index names; the other holds its last frame.
    published = 1 - index;
    for (int eye = 0; eye < 2; ++eye)
        std::memcpy(records[eye], block + BlockLayout::eyeRecord(eye, published), BlockLayout::eyeRecordSize);
    layer.block->unlock();
    return true;
}

void FrameReader::readFrames(const ReaderLayer& layer, Clock::time_point now)
{
    uint8_t records[2][BlockLayout::eyeRecordSize];
    int published;
    if (!publishedRecords(layer, records, published))
        return;
    if (form_ == BlockForm::MacOS) {
        for (int eye = 0; eye < 2; ++eye)
            readSurfaceEye(layer.guid, eye, published, records[eye]);
        return;
    }
    // The slow part first, with frame sync still posted: the device is made and the textures the
    // records name are imported. A paced client waits only so long for a post (the library 200
    // ms) and then draws all the same, into the buffer being read.
    for (int eye = 0; eye < 2; ++eye) {
        TextureRecord rt;
        std::memcpy(rt.data(), records[eye], rt.size());
        texture(layer.guid, rt, now, true);
    }
    // Then the copies, with no post from the choice of the buffer until both eyes are read: a
    // post already made may still let the client finish the other buffer and flip, but none
    // lets it start on this one. A texture named since the imports waits for the next tick.
    std::optional<FrameImage> images[2];
    std::exception_ptr failed;
    {
        CopyGate::Hold hold(gate_);
        if (!publishedRecords(layer, records, published))
            return;
        for (int eye = 0; eye < 2 && !failed; ++eye) {
            try {
                images[eye] = readEye(layer.guid, eye, published, records[eye], now);
            } catch (...) {
                failed = std::current_exception();
            }
        }
    }
    // Encoded with frame sync posted again: a PNG takes longer than a copy.
    for (std::optional<FrameImage>& image : images) {
        if (!image)
            continue;
        writePngs(*image, now);
        results_.putImage(std::move(*image));
    }
    if (failed)
        std::rethrow_exception(failed);
}

void FrameReader::readSurfaceEye(const std::string& guid, int eye, int buffer, const uint8_t* record)
{
    namespace S = MacBlockLayout::SurfaceRecord;
    if (record[0] == 0 && record[1] == 0)
        return; // not written yet
    if (record[0] != 'R' || record[1] != 'T' || record[S::index] == 0) {
        skip(guid, "not a surface record");
        return;
    }
    std::vector<uint8_t>& last = lastRecords_[{guid, eye}];
    if (last.size() == BlockLayout::eyeRecordSize && std::equal(last.begin(), last.end(), record))
        return;
    const uint32_t surfaceId = field<uint32_t>(record, S::surfaceId);
    const std::optional<SurfaceSize> surface = lookUpSurface(surfaceId);
    if (!surface) {
        skip(guid, "no surface " + std::to_string(surfaceId));
        return;
    }
    last.assign(record, record + BlockLayout::eyeRecordSize);
    FrameImage image = frameFromRecord(guid, eye, buffer, record);
    image.width = surface->width;
    image.height = surface->height;
    std::memcpy(image.record.data(), record, image.record.size());
    // One line per new surface a layer's eye names: what a test of the program reads back.
    auto& seen = surfacesSeen_[{guid, eye}];
    if (seen.insert(surfaceId).second)
        writeLine("layer " + guid + (eye == 0 ? " left" : " right") + ": surface " + std::to_string(surfaceId) + " "
                  + std::to_string(surface->width) + "x" + std::to_string(surface->height) + " in a "
                  + std::to_string(MacBlockLayout::size) + "-byte block");
    results_.putImage(std::move(image));
}

std::optional<FrameImage> FrameReader::readEye(const std::string& guid, int eye, int buffer, const uint8_t* record,
                                              Clock::time_point now)
{
    TextureRecord rt;
    std::memcpy(rt.data(), record, rt.size());
    // Looked up even for a frame already read, so that a texture stays imported while a slow
    // client still names it.
    const Cached* cached = texture(guid, rt, now, false);
    // Not written yet, skipped or not imported yet: a later record is tried afresh.
    if (!cached)
        return std::nullopt;
    std::vector<uint8_t>& last = lastRecords_[{guid, eye}];
    // Every frame has a new number, so an unchanged record is a frame already read.
    if (last.size() == BlockLayout::eyeRecordSize && std::equal(last.begin(), last.end(), record))
        return std::nullopt;
    FrameImage image = frameFromRecord(guid, eye, buffer, record);
    image.pixels = vulkan_->read(*cached->texture);
    last.assign(record, record + BlockLayout::eyeRecordSize);
    image.width = cached->width;
    image.height = cached->height;
    image.record = rt;
    return image;
}

const FrameReader::Cached* FrameReader::texture(const std::string& guid, const TextureRecord& record,
                                                Clock::time_point now, bool import)
{
    TextureName name;
    std::string why;
    switch (parseRecord(record, name, why)) {
    case RecordState::Empty:
        return nullptr;
    case RecordState::Bad:
        skip(guid, why);
        return nullptr;
    case RecordState::Named:
        break;
    }
    const std::string key = name.path + '#' + std::to_string(name.index);
    auto it = textures_.find(key);
    if (it != textures_.end()) {
        it->second.lastSeen = now;
        return it->second.texture ? &it->second : nullptr;
    }
    if (!import)
        return nullptr;
    Cached& cached = textures_[key];
    cached.lastSeen = now;
    if (!deviceReady())
        return nullptr;
    try {
        ExchangedTexture exchanged = exchangeTexture(name.path);
        cached.width = exchanged.width;
        cached.height = exchanged.height;
        cached.texture = vulkan_->import(std::move(exchanged.memory), uint32_t(exchanged.width),
                                         uint32_t(exchanged.height), exchanged.memorySize);
        ++results_.imported;
        return &cached;
    } catch (const std::exception& e) {
        // Remembered as failed: the same record is not tried again while it is named.
        skip(guid, "texture " + std::to_string(name.index) + " at " + name.path + ": " + e.what());
        return nullptr;
    }
}

void FrameReader::renderMirror(const ReaderLayer& layer, Clock::time_point now)
{
    uint8_t* block = layer.block->bytes();
    TextureRecord records[2];
    if (!layer.block->lock(lockWait))
        return;
    for (int buffer = 0; buffer < 2; ++buffer)
        std::memcpy(records[buffer].data(), block + BlockLayout::eyeRecord(0, buffer), records[buffer].size());
    layer.block->unlock();

    const Cached* textures[2] = {texture(layer.guid, records[0], now, true),
                                 texture(layer.guid, records[1], now, true)};
    if (!textures[0] || !textures[1])
        return;
    if (!layer.block->lock(lockWait))
        return;
    // Rendered under the lock: the client switches buffers only under it.
    struct Unlock {
        const LayerBlock& block;
        ~Unlock() { block.unlock(); }
    } unlock{*layer.block};
    const uint8_t index = block[BlockLayout::bufferIndex];
    if (index > 1)
        throw std::runtime_error("buffer index " + std::to_string(index));
    const int target = 1 - index;
    uint8_t* mark = block + BlockLayout::eyeRecord(0, target) + readyMark;
    if (field<int64_t>(mark, 0) == 1)
        return; // the last image is still waiting for the client
    const Cached& into = *textures[target];
    MirrorWrite write = mirrorPattern(++mirrorCounts_[layer.guid]);
    write.buffer = target;
    write.width = into.width;
    write.height = into.height;
    std::vector<uint8_t> pixels(size_t(into.width) * size_t(into.height) * 4);
    const size_t half = size_t(into.width) / 2;
    for (size_t y = 0; y < size_t(into.height); ++y)
        for (size_t x = 0; x < size_t(into.width); ++x)
            std::memcpy(&pixels[(y * size_t(into.width) + x) * 4], (x < half ? write.left : write.right).data(), 4);
    vulkan_->write(*into.texture, pixels);
    const int64_t ready = 1;
    std::memcpy(mark, &ready, sizeof ready);
    results_.putMirrorWrite(layer.guid, write);
}

void FrameReader::writePngs(const FrameImage& image, Clock::time_point now)
{
    if (pngDirectory_.empty())
        return;
    static const char* const eyes[] = {"left", "right"};
    const std::string stem = pngDirectory_ + "/" + fileName(image.guid) + "-" + eyes[image.eye];
    PngState& state = pngs_[{image.guid, image.eye}];
    try {
        if (state.numbered < numberedPngs) {
            ++state.numbered;
            writePng(stem + "-frame-" + std::to_string(image.frameNumber) + ".png", image.width, image.height,
                     image.pixels);
        }
        if (state.written == Clock::time_point() || now - state.written >= latestPngEvery) {
            writePng(stem + ".png", image.width, image.height, image.pixels);
            state.written = now;
            state.pending = false;
        } else {
            state.pending = true;
        }
    } catch (const std::exception& e) {
        writeLine(std::string("cannot write a PNG: ") + e.what());
    }
}

void FrameReader::flush()
{
    static const char* const eyes[] = {"left", "right"};
    for (auto& [key, state] : pngs_) {
        if (!state.pending)
            continue;
        state.pending = false;
        std::optional<FrameImage> image = results_.image(key.first, key.second);
        if (!image)
            continue;
        try {
            writePng(pngDirectory_ + "/" + fileName(key.first) + "-" + eyes[key.second] + ".png", image->width,
                     image->height, image->pixels);
        } catch (const std::exception& e) {
            writeLine(std::string("cannot write a PNG: ") + e.what());
        }
    }
}

void FrameReader::forget(const std::vector<ReaderLayer>& layers, Clock::time_point now)
{
    for (auto it = textures_.begin(); it != textures_.end();)
        it = now - it->second.lastSeen > forgetAfter ? textures_.erase(it) : std::next(it);
    std::set<std::string> live;
    for (const ReaderLayer& layer : layers)
        live.insert(layer.guid);
    for (auto it = lastRecords_.begin(); it != lastRecords_.end();)
        it = live.count(it->first.first) ? std::next(it) : lastRecords_.erase(it);
    for (auto it = badLayers_.begin(); it != badLayers_.end();)
        it = live.count(it->first) ? std::next(it) : badLayers_.erase(it);
    for (auto it = surfacesSeen_.begin(); it != surfacesSeen_.end();)
        it = live.count(it->first.first) ? std::next(it) : surfacesSeen_.erase(it);
}

} // namespace VeyrSim::Compositor
