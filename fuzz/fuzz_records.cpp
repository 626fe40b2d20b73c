// Fuzzes the service's shared-memory records: for each data type the input makes a region of
// any bytes (complete or torn images, undersized regions, or an "error:" entry or any name in
// its place), a keep-alive reply names them, and a real headset maps them and answers every
// fetch and query through the public interface from them.
#include "HeadsetHarness.h"

#include "client/headset/HeadsetCapability.h"
#include "client/headset/SharedMemRecords.h"

#include <fcntl.h>
#include <sys/mman.h>

using namespace VeyrFuzz;
using Veyr::DataType;

namespace {

GrowthCheck growth;
unsigned long counter = 0;

constexpr uint8_t present = 1;
constexpr uint8_t undersized = 2;
constexpr uint8_t errorEntry = 4;
constexpr uint8_t anyName = 8;
constexpr uint8_t completeImage = 16;

const DataType sizedTypes[] = {DataType::HeadsetState, DataType::ETResults, DataType::Poses,
                               DataType::Metrics,      DataType::EyeImage,  DataType::PositionImage};

// Creates a region of the size holding the bytes at its start; for an image with complete set,
// the trailing check word repeats the leading stamp. Returns its name ("" on failure).
std::string makeRegion(DataType type, size_t size, const std::string& bytes, bool complete)
{
    std::string name = "/veyr_fuzz_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    void* map = ok && size > 0 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map != MAP_FAILED) {
        auto* base = static_cast<unsigned char*>(map);
        std::memcpy(base, bytes.data(), std::min(size, bytes.size()));
        size_t trailing = type == DataType::EyeImage ? offsetof(Veyr::SharedMem::EyeImage, trailingCheck)
                        : type == DataType::PositionImage ? offsetof(Veyr::SharedMem::PositionImage, trailingCheck)
                                                          : 0;
        if (complete && trailing != 0 && trailing + 8 <= size)
            std::memcpy(base + trailing, base, 8);
        ::munmap(map, size);
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)headsetHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HeadsetHarness& harness = headsetHarness();
    harness.startInput();

    Input in(data, size);
    Veyr::ServerResponse reply;
    reply.set_error(false);
    reply.set_booldata(true);
    std::vector<std::string> created;
    for (int i = 0; i < 8; ++i)
        reply.add_dataaddress("");
    for (DataType type : sizedTypes) {
        const uint8_t control = in.byte();
        std::string& entry = *reply.mutable_dataaddress(static_cast<int>(type));
        if (control & errorEntry) {
            entry = "error:" + std::to_string(static_cast<int32_t>(in.u32()));
        } else if (control & anyName) {
            entry = in.bytes(in.byte());
        } else if (control & present) {
            size_t regionSize = Veyr::getStorageSize(type);
            if (control & undersized)
                regionSize -= std::min<size_t>(regionSize, 1 + in.byte());
            entry = makeRegion(type, regionSize, in.bytes(in.u16() % 4096), control & completeImage);
            created.push_back(entry);
        }
    }
    // Fewer entries than data types: the missing ones count as a disconnect.
    const uint8_t count = in.byte();
    if (count < 8)
        reply.mutable_dataaddress()->DeleteSubrange(count, 8 - count);

    Reply keepAlive;
    keepAlive.bytes = reply.SerializeAsString();
    harness.answerAll(keepAlive);
    (void)harness.heartbeat();
    callEveryQuery(harness.handle());
    for (const auto& name : created)
        ::shm_unlink(name.c_str());
    growth.afterInput();
    return 0;
}
