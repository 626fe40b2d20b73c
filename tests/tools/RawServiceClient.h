// The tests' own client end of the service channel: a raw Unix-domain socket and the simulated
// service's framing (4-byte header: kind, tag, big-endian length), independent of the
// library's, plus read-only views of the service's shared-memory regions.
#pragma once

#include "SimFraming.h"

#include "ServerClientCommon/VeyrRPC.pb.h"
#include "common/RetryOnEintr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VeyrTest {

// Carries requests and replies over one stream socket and looks at shared memory by name. A test
// first gets a descriptor through connect() or tryConnect(); then call() does a whole checked
// exchange, while send() or sendRaw() paired with receive() leaves odd frames and failures for the
// test to judge. Replies are taken in the order they arrive, so one left unread is what the next
// receive() or call() gets. MappedRegion and regionExists() need no connection, only a region's
// name, such as one from a keep-alive reply.
struct RawReply {
    uint8_t kind = 0;
    uint8_t tag = 0;
    std::string payload;
};

// Closed also stands for a failed poll or recv, not just an end of stream. After TimedOut part of
// a frame may already be consumed, so the next read need not start at a header.
enum class Outcome { Reply, Closed, TimedOut };

class RawServiceClient {
public:
    RawServiceClient() = default;
    RawServiceClient(const RawServiceClient&) = delete;
    RawServiceClient& operator=(const RawServiceClient&) = delete;

    // Retries until the service listens or the time is up.
    bool connect(const std::string& path, std::chrono::milliseconds within = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        // The body runs before the clock is checked, so even a zero limit gives one attempt.
        do {
            if (tryConnect(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    bool tryConnect(const std::string& path)
    {
        fd_ = VeyrSim::connectUnix(path);
        return fd_.valid();
    }

    bool sendRaw(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into a false return; SIGPIPE would end the
        // test process. A partial send counts as failure too.
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    bool send(uint8_t tag, const std::string& payload, uint8_t kind = 'F')
    {
        return sendRaw(VeyrSim::makeHeader(kind, tag, payload.size()) + payload);
    }

    bool send(uint8_t tag, Veyr::ServiceCommand_Operation op, Veyr::ServiceCommand command = {})
    {
        // These four fields overwrite whatever the caller set; a test that needs other values
        // serializes the command itself and uses the overload above.
        command.set_op(op);
        command.set_processid(static_cast<uint64_t>(::getpid()));
        command.set_clientguid("00000000-0000-0000-0000-000000000001");
        command.set_protocolversion(21);
        return send(tag, command.SerializeAsString());
    }

    Outcome receive(RawReply& reply, std::chrono::milliseconds within = std::chrono::seconds(5))
    {
        unsigned char header[4];
        Outcome o = readExactly(header, 4, within);
        if (o != Outcome::Reply)
            return o;
        reply.kind = header[0];
        reply.tag = header[1];
        // Length bytes 0x01 0x2C give 256 + 44 = 300. The limit applies to header and payload
        // separately, so the default 5 s can add up to 10 s.
        reply.payload.assign((static_cast<size_t>(header[2]) << 8) | header[3], '\0');
        return reply.payload.empty() ? Outcome::Reply : readExactly(reply.payload.data(), reply.payload.size(), within);
    }

    // Sends one command and parses its reply; fails the test on anything but a well-formed
    // reply with the same tag.
    Veyr::ServerResponse call(Veyr::ServiceCommand_Operation op, Veyr::ServiceCommand command = {})
    {
        // Wraps from 255 to 0. The checks below don't stop the test, so after a failure the caller
        // still gets a response, possibly an empty one.
        const uint8_t tag = nextTag_++;
        Veyr::ServerResponse response;
        EXPECT_TRUE(send(tag, op, std::move(command)));
        RawReply reply;
        EXPECT_EQ(Outcome::Reply, receive(reply));
        EXPECT_EQ('F', reply.kind);
        EXPECT_EQ(tag, reply.tag);
        EXPECT_TRUE(response.ParseFromString(reply.payload));
        return response;
    }

    int fd() const { return fd_.get(); }

private:
    Outcome readExactly(void* data, size_t size, std::chrono::milliseconds within)
    {
        auto* p = static_cast<char*>(data);
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (size > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd_.get(), POLLIN, 0};
            // Clamped because a negative timeout makes poll wait forever; at 0 it still picks up
            // bytes that have already arrived.
            int n = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (n == 0)
                return Outcome::TimedOut;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Outcome::Closed;
            }
            // A stream may deliver a 4-byte header as 1 + 3 bytes, hence the loop; 0 means the
            // peer closed.
            ssize_t got = Veyr::retryOnEintr([&] { return ::recv(fd_.get(), p, size, 0); });
            if (got <= 0)
                return Outcome::Closed;
            p += got;
            size -= static_cast<size_t>(got);
        }
        return Outcome::Reply;
    }

    Veyr::FileDescriptor fd_;
    uint8_t nextTag_ = 1;
};

// A read-only mapping of one region, as the client would make it.
class MappedRegion {
public:
    explicit MappedRegion(const std::string& name)
    {
        int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0)
            return;
        struct stat st{};
        ::fstat(fd, &st);
        size_ = static_cast<size_t>(st.st_size);
        // MAP_SHARED lets later writes by the service show through, so successive copies can
        // differ. The mapping outlives the descriptor; an empty region fails to map and leaves
        // valid() false.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED)
            data_ = static_cast<const unsigned char*>(p);
    }
    ~MappedRegion()
    {
        if (data_)
            ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    // A copied object would unmap the same range twice.
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    bool valid() const { return data_ != nullptr; }
    size_t size() const { return size_; }

    // A copy of the record at the start of the region (the region must be large enough).
    template <class Record>
    std::unique_ptr<Record> copy() const
    {
        // Needs valid(). Nothing holds the writer off during the copy, so a record may mix two
        // updates unless its own check words rule that out.
        auto r = std::make_unique<Record>();
        std::memcpy(static_cast<void*>(r.get()), data_, sizeof(Record));
        return r;
    }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

inline bool regionExists(const std::string& name)
{
    // Without O_CREAT the probe can't create the region it asks about.
    int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace VeyrTest
