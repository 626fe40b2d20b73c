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
        listen_ = VeyrSim::listenUnix(path_, 8);
        check(listen_.valid(), "fake service listens");
        auto [stopRead, stopWrite] = Veyr::pipe();
        stopRead_ = std::move(stopRead);
        stopWrite_ = std::move(stopWrite);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeService()
    {
        (void)::write(stopWrite_.get(), "x", 1);
        thread_.join();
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
