// The tests' own client end of the compositor channel, over the raw framing of
// RawServiceClient (independent of the library's requester), plus the system objects a
// simulated compositor leaves behind: its blocks carry the id of the process that made them,
// its frame-sync semaphores the GUIDs of the layers.
#pragma once

#include "tools/RawServiceClient.h"

#include "SimBlockLayout.h"

#include "ServerClientCommon/VeyrRPCCompositor.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

// A GUID of this process's own: frame-sync semaphores are named after the GUID's last
// characters, system-wide, so tests running side by side must not share them.
inline std::string testGuid(unsigned n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%04x%08x", n, n & 0xFFFF, static_cast<unsigned>(::getpid()));
    return text;
}

// Requests as the compositor client builds them.
inline Veyr::CompositorClientRequest processRequest(Veyr::MessageType type, int64_t pid = ::getpid())
{
    Veyr::CompositorClientRequest r;
    r.set_messagetype(type);
    if (type != Veyr::GET_ADAPTER_ID) {
        r.set_processid(pid);
        r.set_protocolversion(21);
    }
    return r;
}

inline Veyr::CompositorClientRequest layerRequest(Veyr::MessageType type, const std::string& guid,
                                                  const std::string& offeredBlock = {})
{
    Veyr::CompositorClientRequest r = processRequest(type);
    r.set_clientguid(guid);
    if (type == Veyr::NEW_CLIENT) {
        auto* info = r.mutable_clientinfo();
        info->set_protocolversion(21);
        info->set_clienttype(Veyr::OVERLAY);
        info->set_clientapi(Veyr::DIRECTX);
        info->set_disablefading(true);
        if (!offeredBlock.empty())
            info->set_sharedmemaddr(offeredBlock);
    }
    return r;
}

class RawCompositorClient : public RawServiceClient {
public:
    using RawServiceClient::send;
    bool send(uint8_t tag, const Veyr::CompositorClientRequest& request)
    {
        return RawServiceClient::send(tag, request.SerializeAsString());
    }

    // Sends one request and parses its reply; fails the test on anything but a well-formed
    // reply with the same tag.
    Veyr::CompositorServiceReply call(const Veyr::CompositorClientRequest& request)
    {
        const uint8_t tag = nextTag_++;
        Veyr::CompositorServiceReply parsed;
        EXPECT_TRUE(send(tag, request));
        RawReply reply;
        EXPECT_EQ(Outcome::Reply, receive(reply));
        EXPECT_EQ('F', reply.kind);
        EXPECT_EQ(tag, reply.tag);
        EXPECT_TRUE(parsed.ParseFromString(reply.payload));
        return parsed;
    }

private:
    uint8_t nextTag_ = 1;
};

// A read-write mapping of a block, as the client makes it; invalid when there is none.
class MappedBlock {
public:
    explicit MappedBlock(const std::string& name)
    {
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0)
            return;
        struct stat st{};
        ::fstat(fd, &st);
        size_ = static_cast<size_t>(st.st_size);
        mode_ = st.st_mode & 0777;
        void* p = size_ ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (p != MAP_FAILED)
            data_ = static_cast<unsigned char*>(p);
    }
    ~MappedBlock()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;

    bool valid() const { return data_ != nullptr; }
    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    unsigned mode() const { return mode_; }
    int32_t word(size_t offset) const
    {
        int32_t v;
        std::memcpy(&v, data_ + offset, sizeof v);
        return v;
    }
    pthread_mutex_t* lock() const
    {
        return reinterpret_cast<pthread_mutex_t*>(data_ + VeyrSim::Compositor::BlockLayout::lock);
    }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    unsigned mode_ = 0;
};

// A region of the tests' own, as a client that makes its blocks offers them; removed with it.
class OfferedBlock {
public:
    OfferedBlock(std::string name, size_t size) : name_(std::move(name))
    {
        const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << name_;
        EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
        ::close(fd);
    }
    ~OfferedBlock() { ::shm_unlink(name_.c_str()); }
    OfferedBlock(const OfferedBlock&) = delete;
    OfferedBlock& operator=(const OfferedBlock&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

inline bool semaphoreExists(const std::string& systemName)
{
    return ::access(("/dev/shm/sem." + systemName).c_str(), F_OK) == 0;
}

// Every /dev/shm region a simulated compositor run by the process with this id made.
inline std::vector<std::string> simCompositorBlocks(pid_t pid = ::getpid())
{
    std::vector<std::string> found;
    const std::string prefix = "veyrsimc_" + std::to_string(pid) + "_";
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return found;
}

} // namespace VeyrTest
