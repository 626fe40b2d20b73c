// A tiny in-process runtime service for the fuzz targets: listens on a Unix-domain socket and
// answers every request with whatever bytes the current fuzz input says, so that a real
// headset object meets them through its real requester.
#pragma once

#include "FuzzSupport.h"
#include "SimFraming.h"

#include "ServerClientCommon/VeyrRPC.pb.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace VeyrFuzz {

// What the service does with one request.
struct Reply {
    std::string bytes;     // written as they are, or as the payload of one frame
    bool raw = false;      // bytes are the whole reply, header included
    bool withFd = false;   // framed with kind 'A' and followed by a descriptor
    bool close = false;    // close the connection after replying (always after a raw reply)
};

class FakeService {
public:
    using Responder = std::function<Reply(const Veyr::ServiceCommand&)>;

    explicit FakeService(std::string path) : path_(std::move(path))
    {
        ::unlink(path_.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        check(path_.size() < sizeof address.sun_path, "socket path fits");
        std::memcpy(address.sun_path, path_.data(), path_.size());
        check(listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                  && ::listen(listen_, 8) == 0,
              "fake service listens");
        int pipeFds[2];
        check(::pipe2(pipeFds, O_CLOEXEC) == 0, "stop pipe");
        stopRead_ = pipeFds[0];
        stopWrite_ = pipeFds[1];
        thread_ = std::thread([this] { run(); });
    }

    ~FakeService()
    {
        (void)::write(stopWrite_, "x", 1);
        thread_.join();
        for (int fd : {listen_, client_, stopRead_, stopWrite_})
            if (fd >= 0)
                ::close(fd);
        ::unlink(path_.c_str());
    }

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
            pollfd fds[3] = {{stopRead_, POLLIN, 0}, {listen_, POLLIN, 0}, {client_, POLLIN, 0}};
            if (::poll(fds, client_ >= 0 ? 3 : 2, -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    dropClient();
                    client_ = fd;
                }
                continue;
            }
            if (client_ >= 0 && fds[2].revents)
                serveOne();
        }
    }

    void dropClient()
    {
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
    }

    void serveOne()
    {
        VeyrSim::Frame frame;
        if (VeyrSim::readFrame(client_, frame) != VeyrSim::ReadResult::Ok) {
            dropClient();
            return;
        }
        Veyr::ServiceCommand command;
        (void)command.ParseFromString(frame.payload);
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (responder_)
                reply = responder_(command);
        }
        std::string out = reply.raw ? reply.bytes
                                    : VeyrSim::makeHeader(reply.withFd ? VeyrSim::kindWithFd : VeyrSim::kindPlain,
                                                          frame.tag, reply.bytes.size())
                                          + reply.bytes.substr(0, 65535);
        if (!VeyrSim::writeAll(client_, out.data(), out.size())) {
            dropClient();
            return;
        }
        if (!reply.raw && reply.withFd)
            sendDescriptor();
        if (reply.raw || reply.close)
            dropClient();
    }

    void sendDescriptor()
    {
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        char byte = 'F';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &devNull, sizeof(int));
        (void)::sendmsg(client_, &message, MSG_NOSIGNAL);
        ::close(devNull);
    }

    std::string path_;
    int listen_ = -1;
    int client_ = -1;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::mutex mutex_;
    Responder responder_;
    std::thread thread_;
};

} // namespace VeyrFuzz
