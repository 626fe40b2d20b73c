// One real headset, made through the public interface, talking to the fake service; the
// targets that fuzz what the service says drive it. Made once per fuzzer process.
#pragma once

#include "ApiCalls.h"
#include "FakeService.h"

#include "client/headset/ClientHeadsetImpl.h"
#include "client/capi/HandleRegistry.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace VeyrFuzz {

// Every capability the headset can register for.
inline constexpr auto allCapabilities = static_cast<Veyr_ClientCapabilities>(0x3ffff);

// A keep-alive reply that keeps the client registered and names no region.
inline std::string plainKeepAlive()
{
    Veyr::ServerResponse reply;
    reply.set_error(false);
    reply.set_booldata(true);
    return reply.SerializeAsString();
}

class HeadsetHarness {
public:
    // Made once per process by headsetHarness() below.
    // The socket lives in /tmp: a path under a deep build directory may not fit an address.
    HeadsetHarness() : service_("/tmp/veyr-fuzz-" + std::to_string(::getpid()) + ".sock")
    {
        static std::string socketPath = service_.path();
        std::atexit([] { ::unlink(socketPath.c_str()); });
        ::setenv("VEYR_RUNTIME_IPC_PORT", service_.path().c_str(), 1);
        ::setenv("VEYR_AUTOSTART_SERVICE", "false", 1);
        // A service that forgets the client would only make the manager ask to exit.
        ::setenv("VEYR_CLIENT_IGNORE_SERVER_KILL_SIGNAL", "true", 1);
        answerPlainly();
        check(veyr_createHeadset(allCapabilities, &handle_) == Veyr_ErrorCode_None,
              "headset created");
        auto headset = Veyr::acquireHeadset(handle_);
        impl_ = std::dynamic_pointer_cast<Veyr::ClientHeadsetImpl>(headset);
        check(bool(impl_), "the headset is a ClientHeadsetImpl");
    }

    Veyr_Headset handle() const { return handle_; }
    Veyr::ClientHeadsetImpl& impl() { return *impl_; }
    FakeService& service() { return service_; }

    // Every request gets the same reply.
    void answerAll(Reply reply)
    {
        service_.setResponder([reply](const Veyr::ServiceCommand&) { return reply; });
    }
    // Keep-alives keep the registration, other requests succeed with an empty reply.
    void answerPlainly()
    {
        service_.setResponder([](const Veyr::ServiceCommand& command) {
            Reply reply;
            if (command.op() == Veyr::ServiceCommand::KEEPALIVE) {
                reply.bytes = plainKeepAlive();
            } else {
                Veyr::ServerResponse r;
                r.set_error(false);
                reply.bytes = r.SerializeAsString();
            }
            return reply;
        });
    }

    // Brings the headset back to where every input starts: registered for everything, with
    // every slot closed, whatever the previous input left behind.
    void startInput()
    {
        answerPlainly();
        (void)veyr_Headset_registerCapabilities(handle_, allCapabilities);
        (void)heartbeat();
    }

    // One heartbeat pass on this thread, as the heartbeat thread runs it.
    Veyr_ErrorCode heartbeat()
    {
        auto info = impl_->heartbeatData()->heartbeatInfo.lock();
        return impl_->sendHeartbeat(info);
    }

private:
    FakeService service_;
    Veyr_Headset handle_ = nullptr;
    std::shared_ptr<Veyr::ClientHeadsetImpl> impl_;
};

// The process's one harness, made on the first call (from LLVMFuzzerInitialize, which gives the
// process its private home first) and never destroyed: libFuzzer may end the process from any
// thread while the service's thread still runs.
inline HeadsetHarness& headsetHarness()
{
    static HeadsetHarness* harness = [] {
        initialize();
        return new HeadsetHarness;
    }();
    return *harness;
}

// Every call that answers from the records, with valid outputs and both eyes.
inline void callEveryQuery(Veyr_Headset h)
{
    static const uint8_t args[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static const unsigned queries[] = {0,  1,  2,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 37, 46, 48, 49, 50, 51, 52, 53, 54, 55};
    for (unsigned eye = 0; eye < 2; ++eye) {
        for (unsigned q : queries) {
            uint8_t bytes[sizeof args];
            std::memcpy(bytes, args, sizeof bytes);
            bytes[0] = static_cast<uint8_t>(eye + 1); // the first argument byte: the eye, where one is taken
            Input in(bytes, sizeof bytes);
            Args a(in);
            (void)callApi(q, h, a);
        }
    }
}

} // namespace VeyrFuzz
