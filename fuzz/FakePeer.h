// The listening, accepting and answering shared by the fuzz targets' fake services: one thread
// serves one client at a time and answers each request with whatever the current fuzz input
// says, so that the real client meets the bytes through its real requester.
#pragma once

#include "FuzzSupport.h"
#include "SimFraming.h"

#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace VeyrFuzz {

// What the fake peer does with one request.
struct Reply {
    std::string bytes;     // written as they are, or as the payload of one frame
    bool raw = false;      // bytes are the whole reply, header included
    bool withFd = false;   // framed with kind 'A' and followed by a descriptor
    bool close = false;    // close the connection after replying (always after a raw reply)
};

// The low bits of an input's flag byte say how a reply goes out; the targets keep the higher
// bits for their own choices.
constexpr uint8_t rawReply = 1;
constexpr uint8_t replyWithFd = 2;
constexpr uint8_t closeAfter = 4;

// A reply shaped by the flag byte, its payload read from the input as a 16-bit length (under
// 2048) and that many bytes.
inline Reply readReply(uint8_t flags, Input& in)
{
    Reply reply;
    reply.raw = flags & rawReply;
    reply.withFd = flags & replyWithFd;
    reply.close = flags & closeAfter;
    reply.bytes = in.bytes(in.u16() % 2048);
    return reply;
}

// Request is the protobuf message the client sends; the responder sees it parsed (or empty when
// the bytes were no such message).
template <class Request>
class FakePeer {
public:
    using Responder = std::function<Reply(const Request&)>;

    FakePeer(std::string path, const char* listensCheck) : path_(std::move(path))
    {
        ::unlink(path_.c_str());
        listen_ = VeyrSim::listenUnix(path_, 8);
        check(listen_.valid(), listensCheck);
        auto [stopRead, stopWrite] = Veyr::pipe();
        stopRead_ = std::move(stopRead);
        stopWrite_ = std::move(stopWrite);
        thread_ = std::thread([this] { run(); });
    }

    ~FakePeer()
    {
        (void)::write(stopWrite_.get(), "x", 1);
        thread_.join();
        ::unlink(path_.c_str());
    }

    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void setResponder(Responder responder)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        responder_ = std::move(responder);
    }

    const std::string& path() const { return path_; }

private:
    void run()
    {
        for (;;) {
            pollfd fds[3] = {{stopRead_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}, {client_.get(), POLLIN, 0}};
            if (::poll(fds, client_ ? 3 : 2, -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                Veyr::FileDescriptor accepted(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (accepted)
                    client_ = std::move(accepted);
                continue;
            }
            if (client_ && fds[2].revents)
                serveOne();
        }
    }

    void serveOne()
    {
        VeyrSim::Frame frame;
        if (VeyrSim::readFrame(client_.get(), frame) != VeyrSim::ReadResult::Ok) {
            client_.reset();
            return;
        }
        Request request;
        (void)request.ParseFromString(frame.payload);
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (responder_)
                reply = responder_(request);
        }
        std::string out = reply.raw ? reply.bytes
                                    : VeyrSim::makeHeader(reply.withFd ? VeyrSim::kindWithFd : VeyrSim::kindPlain,
                                                          frame.tag, reply.bytes.size())
                                          + reply.bytes.substr(0, 65535);
        if (!VeyrSim::writeAll(client_.get(), out.data(), out.size())) {
            client_.reset();
            return;
        }
        if (!reply.raw && reply.withFd)
            sendDescriptor();
        if (reply.raw || reply.close)
            client_.reset();
    }

    void sendDescriptor()
    {
        const Veyr::FileDescriptor devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        (void)VeyrSim::sendDescriptors(client_.get(), {devNull.get()});
    }

    std::string path_;
    Veyr::FileDescriptor listen_;
    Veyr::FileDescriptor client_; // the one client served; a new connection replaces it
    Veyr::FileDescriptor stopRead_;
    Veyr::FileDescriptor stopWrite_;
    std::mutex mutex_;
    Responder responder_;
    std::thread thread_;
};

} // namespace VeyrFuzz
