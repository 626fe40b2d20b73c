// A tiny in-process compositor service for the fuzz targets: listens on a Unix-domain socket
// and answers every request with whatever the current fuzz input says, so that the real
// compositor client meets the bytes through its real requester.
#pragma once

#include "FakeService.h"

#include "ServerClientCommon/VeyrRPCCompositor.pb.h"

namespace VeyrFuzz {

class FakeCompositor {
public:
    using Responder = std::function<Reply(const Veyr::CompositorClientRequest&)>;

    explicit FakeCompositor(std::string path) : path_(std::move(path))
    {
        ::unlink(path_.c_str());
        listen_ = VeyrSim::listenUnix(path_, 8);
        check(listen_.valid(), "fake compositor listens");
        auto [stopRead, stopWrite] = Veyr::pipe();
        stopRead_ = std::move(stopRead);
        stopWrite_ = std::move(stopWrite);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeCompositor()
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
        Veyr::CompositorClientRequest request;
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
        if (!reply.raw && reply.withFd) {
            const Veyr::FileDescriptor devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            (void)VeyrSim::sendDescriptors(client_.get(), {devNull.get()});
        }
        if (reply.raw || reply.close)
            client_.reset();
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
