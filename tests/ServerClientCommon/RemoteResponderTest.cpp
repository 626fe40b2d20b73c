// The responder against clients played by raw sockets: many clients, descriptors, socket
// paths, stale and foreign files at the path, silent and misbehaving clients, shutdown.
// ctest-labels: threads
#include "ServerClientCommon/RemoteResponder.h"

#include "ServerClientCommon/RawPeer.h"
#include "common/AppLifecycleManager.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// The configured path comes from a plain function; the tests set it here first.
std::string& configuredPath()
{
    static std::string path;
    return path;
}

ConfigOption<std::string> pathOption()
{
    return {[] { return configuredPath(); }, [](const std::string& p) { configuredPath() = p; }};
}

struct Reply {
    std::vector<unsigned char> header;
    std::string payload;
};

// Sends one request and reads its reply; false when the connection ended.
bool roundTrip(int client, unsigned tag, const std::string& payload, Reply& reply)
{
    if (!rawWriteAll(client, rawHeader('F', tag, static_cast<unsigned>(payload.size()))) || !rawWriteAll(client, payload))
        return false;
    reply.header.assign(4, 0);
    if (!VeyrSim::readExactly(client, reply.header.data(), 4))
        return false;
    reply.payload.assign((reply.header[2] << 8) | reply.header[3], '\0');
    return reply.payload.empty() || VeyrSim::readExactly(client, &reply.payload[0], reply.payload.size());
}

// True when the peer closed the connection within the time (nothing more to read).
bool closedWithin(int fd, int timeoutMs)
{
    if (!readableWithin(fd, timeoutMs))
        return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// True when the peer closed the connection within the time, whatever it had sent before.
bool endedWithin(int fd, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char bytes[4096];
    while (readableWithin(fd, static_cast<int>(std::max<int64_t>(
                                  0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         end - std::chrono::steady_clock::now()).count())))) {
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EAGAIN)
            return false;
    }
    return false;
}

// The bytes that have arrived on a socket and not been read.
size_t unreadBytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<size_t>(count) : 0;
}

// True once the peer has read everything sent on the socket: a responder's thread has taken
// the whole of a request, and counts as answering it, a moment later.
bool takenByPeer(int fd)
{
    return eventually([&] {
        int count = 0;
        return ::ioctl(fd, SIOCOUTQ, &count) == 0 && count == 0;
    });
}

// Non-blocking: true when the peer has already closed the connection.
bool closedNow(int fd)
{
    char byte;
    return readableWithin(fd, 0) && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The threads of this process.
size_t threadCount()
{
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr)
        count += entry->d_name[0] != '.';
    if (dir)
        ::closedir(dir);
    return count;
}

double processCpuMillis()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Holds every request "hold" in the callback until opened; the callback runs with the
// responder's lock held, so the clients whose requests queue behind it are all being answered.
// Opens at its end, before the responder that waits for the callback goes.
class Gate {
public:
    ~Gate() { open(); }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }
    RemoteResponderCallback echo()
    {
        return [this](MemBuf<unsigned char const> payload, FileDescriptor) {
            RemoteResponse response;
            response.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (response.payload == "hold") {
                std::unique_lock<std::mutex> lock(mutex_);
                condition_.wait(lock, [&] { return open_; });
            }
            return response;
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Reads the reply to a request sent earlier; false when the connection ended first.
bool readReply(int client, Reply& reply)
{
    reply.header.assign(4, 0);
    if (!VeyrSim::readExactly(client, reply.header.data(), 4))
        return false;
    reply.payload.assign((reply.header[2] << 8) | reply.header[3], '\0');
    return reply.payload.empty() || VeyrSim::readExactly(client, &reply.payload[0], reply.payload.size());
}

class RemoteResponderTest : public ::testing::Test {
protected:
    void TearDown() override { fds_.expectNoLeak(); }

    FdLeakCheck fds_;
    TempDir dir_;
};

// Eight clients at once, each answered in order with its own tags and the passed descriptor;
// the socket lives in a fresh 0700 directory under a UUID name.
TEST_F(RemoteResponderTest, ServesManyClientsWithDescriptors)
{
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fileFd = ::fileno(file);
    const std::string directory = dir_.path + "/textures/";
    configuredPath() = directory;
    {
        AppLifecycleManager alm(false);
        auto responder = RemoteResponder::make(alm, pathOption());
        ASSERT_TRUE(responder.hasValue());
        const std::string path = responder->port();
        ASSERT_EQ(path.size(), directory.size() + 36);
        EXPECT_EQ(path.rfind(directory, 0), 0u);
        struct stat info{};
        ASSERT_EQ(::stat(directory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        std::atomic<int> calls{0};
        responder->setCallback([&](MemBuf<unsigned char const> payload, FileDescriptor fd) {
            ++calls;
            EXPECT_FALSE(fd.valid());
            RemoteResponse response;
            response.payload = std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (response.payload == "A") {
                response.payload = std::string(25, 'r');
                response.passFd = fileFd;
            }
            return response;
        });

        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c)
            clients.emplace_back([&, c] {
                RawFd client = rawConnect(path);
                ASSERT_GE(client.fd, 0);
                for (unsigned i = 1; i <= 20; ++i) {
                    Reply reply;
                    if (i % 2) {
                        ASSERT_TRUE(roundTrip(client.fd, i, "A", reply));
                        EXPECT_EQ(reply.header, rawHeader('A', i, 0x19));
                        EXPECT_EQ(reply.payload, std::string(25, 'r'));
                        RawFd passed(rawRecvFd(client.fd));
                        ASSERT_GE(passed.fd, 0);
                        EXPECT_EQ(inodeOf(passed.fd), inodeOf(fileFd));
                    } else {
                        std::string text = "client " + std::to_string(c) + " request " + std::to_string(i);
                        ASSERT_TRUE(roundTrip(client.fd, i, text, reply));
                        EXPECT_EQ(reply.header, rawHeader('F', i, static_cast<unsigned>(text.size())));
                        EXPECT_EQ(reply.payload, text);
                    }
                }
            });
        for (auto& t : clients)
            t.join();
        EXPECT_EQ(calls, 160);

        // A second responder on the same directory, and one on the directory named without
        // its trailing slash, get sockets of their own.
        auto second = RemoteResponder::make(alm, pathOption());
        configuredPath() = dir_.path + "/textures";
        auto third = RemoteResponder::make(alm, pathOption());
        ASSERT_TRUE(second.hasValue() && third.hasValue());
        EXPECT_NE(second->port(), path);
        EXPECT_EQ(third->port().rfind(directory, 0), 0u);
        EXPECT_NE(third->port(), second->port());
    }
    ::fclose(file);
}

// A request that arrives before the callback is answered once it is installed; one client
// that misbehaves never disturbs another.
TEST_F(RemoteResponderTest, EarlyRequestsAndMisbehavingClients)
{
    configuredPath() = dir_.path + "/service";
    LogCapture capture;
    AppLifecycleManager alm(false);
    auto responder = RemoteResponder::make(alm, pathOption());
    ASSERT_TRUE(responder.hasValue());
    RawFd early = rawConnect(responder->port());
    ASSERT_TRUE(rawWriteAll(early.fd, rawHeader('F', 42, 5)) && rawWriteAll(early.fd, std::string("early")));
    EXPECT_FALSE(readableWithin(early.fd, 100));
    responder->setCallback([](MemBuf<unsigned char const> payload, FileDescriptor) {
        std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (text == "throw")
            throw std::runtime_error("boom");
        RemoteResponse response;
        response.payload = text == "huge" ? std::string(70000, 'h') : "ok:" + text;
        return response;
    });
    unsigned char header[4];
    ASSERT_TRUE(VeyrSim::readExactly(early.fd, header, 4));
    EXPECT_EQ(std::vector<unsigned char>(header, header + 4), rawHeader('F', 42, 8));
    std::string body(8, '\0');
    ASSERT_TRUE(VeyrSim::readExactly(early.fd, &body[0], body.size()));
    EXPECT_EQ(body, "ok:early");
    Reply reply;

    struct Case {
        const char* name;
        std::function<void(int)> misbehave;
    };
    const Case cases[] = {
        {"callback throws",
         [](int fd) {
             rawWriteAll(fd, rawHeader('F', 1, 5));
             rawWriteAll(fd, std::string("throw"));
         }},
        // The 16-bit length field would cut a longer reply and desynchronise the stream.
        {"reply too long",
         [](int fd) {
             rawWriteAll(fd, rawHeader('F', 1, 4));
             rawWriteAll(fd, std::string("huge"));
         }},
        {"unknown kind", [](int fd) { rawWriteAll(fd, rawHeader('X', 1, 0)); }},
        {"hang-up mid-request",
         [](int fd) {
             rawWriteAll(fd, rawHeader('F', 1, 100));
             rawWriteAll(fd, std::string(10, 'p'));
             ::shutdown(fd, SHUT_WR);
         }},
        {"descriptor announced, byte without one",
         [](int fd) {
             rawWriteAll(fd, rawHeader('A', 1, 1));
             rawWriteAll(fd, std::string("A"));
             VeyrSim::sendDescriptors(fd, {});
         }},
    };
    for (const Case& c : cases) {
        RawFd bad = rawConnect(responder->port());
        c.misbehave(bad.fd);
        EXPECT_TRUE(closedWithin(bad.fd, 2000)) << c.name;
        EXPECT_TRUE(roundTrip(early.fd, 7, "still here", reply)) << c.name;
        EXPECT_EQ(reply.payload, "ok:still here");
    }
    EXPECT_TRUE(capture.contains(LogLevel::Error, "Error in client responder thread: boom"));
    EXPECT_TRUE(capture.contains(LogLevel::Error, "RemoteResponder reply too long: 70000 bytes, closing the client connection"));
    EXPECT_TRUE(capture.contains(LogLevel::Error, "Error in client responder thread: Unknown code for request type: 88"));
}

// A socket file left by a crashed process is replaced; a live server's socket and a regular
// file are left alone (a regular file at the socket path used to be deleted).
TEST_F(RemoteResponderTest, WhatAlreadySitsAtThePath)
{
    const std::string path = dir_.path + "/service";
    configuredPath() = path;
    AppLifecycleManager alm(false);
    {
        RawFd crashed = rawListen(path); // bound, then the process "dies": the file stays
    }
    auto replaced = RemoteResponder::make(alm, pathOption());
    ASSERT_TRUE(replaced.hasValue());
    EXPECT_EQ(replaced->port(), path);
    RawFd client = rawConnect(path);
    EXPECT_GE(client.fd, 0);

    // A live server: nothing made, its file stays.
    auto second = RemoteResponder::make(alm, pathOption());
    EXPECT_FALSE(second.hasValue());
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    const std::string regular = dir_.path + "/notes.txt";
    std::ofstream(regular) << "keep me";
    configuredPath() = regular;
    EXPECT_EQ(thrownText([] { AppLifecycleManager m(false); RemoteResponder::make(m, pathOption()); }),
              "Path already exists and is not a socket: " + regular);
    std::ifstream kept(regular);
    std::string contents;
    std::getline(kept, contents);
    EXPECT_EQ(contents, "keep me");

    configuredPath() = "";
    EXPECT_EQ(thrownText([&] { RemoteResponder::make(alm, pathOption()); }), "RemotePortConfig must contain non-empty string");
    configuredPath() = "/" + std::string(108, 's');
    EXPECT_EQ(thrownText([&] { RemoteResponder::make(alm, pathOption()); }), "Domain docket name too long: " + configuredPath());
    EXPECT_EQ(thrownText([] { generateUniquePath("relative/dir"); }), "Directory path must be an absolute path");
    EXPECT_EQ(thrownText([] { generateUniquePath(""); }), "Directory path must not be an empty string");
    EXPECT_EQ(thrownText([&] { ensureDirectory(regular); }), "Path already exists and is not a directory: " + regular);
    EXPECT_EQ(thrownText([] { RemoteResponder(std::string(), nullptr).setCallback([](MemBuf<unsigned char const>, FileDescriptor) { return RemoteResponse(); }); }),
              "RemoteResponder::setCallback on invalid object");
    EXPECT_EQ(thrownText([&] { replaced->setCallback(RemoteResponderCallback()); }), "RemoteResponder::setCallback with invalid func");

    // Destruction removes the socket file.
    replaced.reset();
    EXPECT_NE(::lstat(path.c_str(), &info), 0);
}

// A connected client that says nothing costs no CPU; destroying the responder ends its
// connection promptly.
TEST_F(RemoteResponderTest, SilentClientIsFreeAndShutdownIsPrompt)
{
    configuredPath() = dir_.path + "/service";
    auto alm = std::make_unique<AppLifecycleManager>(false);
    auto responder = RemoteResponder::make(*alm, pathOption());
    ASSERT_TRUE(responder.hasValue());
    responder->setCallback([](MemBuf<unsigned char const>, FileDescriptor) { return RemoteResponse(); });
    RawFd silent = rawConnect(responder->port());
    // Half a request: the thread waits for the rest without spinning.
    RawFd partial = rawConnect(responder->port());
    ASSERT_TRUE(rawWriteAll(partial.fd, rawHeader('F', 1, 50)));
    std::this_thread::sleep_for(50ms);

    double cpuBefore = processCpuMillis();
    std::this_thread::sleep_for(500ms);
    double cpu = processCpuMillis() - cpuBefore;
    EXPECT_LT(cpu, 100.0) << "ms of CPU while clients were silent";

    auto start = std::chrono::steady_clock::now();
    responder.reset();
    alm.reset();
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 1000.0);
    EXPECT_TRUE(closedWithin(silent.fd, 0));
    EXPECT_TRUE(closedWithin(partial.fd, 0));
}

// Every connection used to get a thread of its own: 400 connections from one peer added 403
// threads. At most 16 are served at once; the others are closed unread, with one warning for
// the responder, and a connection is served again once a place is free. The sixteen served
// are kept busy with a request each, so that none has waited long enough to give its place up
// however slowly the flood comes.
TEST_F(RemoteResponderTest, ServesAtMostSixteenConnectionsAtOnce)
{
    configuredPath() = dir_.path + "/service";
    LogCapture capture;
    AppLifecycleManager alm(false);
    auto responder = RemoteResponder::make(alm, pathOption());
    ASSERT_TRUE(responder.hasValue());
    Gate gate;
    responder->setCallback(gate.echo());
    const size_t threadsBefore = threadCount();

    std::vector<RawFd> idle;
    for (int i = 0; i < 400; ++i) {
        idle.push_back(rawConnect(responder->port()));
        ASSERT_GE(idle.back().fd, 0) << "connection " << i;
        if (i < 16) {
            ASSERT_TRUE(rawWriteAll(idle.back().fd, rawHeader('F', 5, 4)) && rawWriteAll(idle.back().fd, std::string("hold")));
            ASSERT_TRUE(takenByPeer(idle.back().fd)) << "connection " << i;
        }
    }
    std::vector<bool> closed(idle.size());
    ASSERT_TRUE(eventually([&] {
        for (size_t i = 0; i < idle.size(); ++i)
            if (!closed[i] && closedNow(idle[i].fd))
                closed[i] = true;
        return std::count(closed.begin(), closed.end(), true) == 400 - 16;
    })) << std::count(closed.begin(), closed.end(), true) << " connections closed";
    EXPECT_LE(threadCount(), threadsBefore + 16);
    // The first sixteen are the ones served.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_FALSE(closed[i]) << "connection " << i;
    RawFd refused = rawConnect(responder->port());
    EXPECT_TRUE(closedWithin(refused.fd, 2000));
    const std::string warning =
        "RemoteResponder at " + responder->port() + " serves at most 16 clients at once, closing further ones";
    EXPECT_TRUE(capture.contains(LogLevel::Warning, warning));
    EXPECT_EQ(capture.count(warning), 1u);
    gate.open();
    Reply reply;
    for (size_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(readReply(idle[i].fd, reply)) << "connection " << i;
        EXPECT_EQ(reply.payload, "hold");
    }
    ASSERT_TRUE(roundTrip(idle[3].fd, 9, "served", reply));
    EXPECT_EQ(reply.payload, "served");

    // A place freed is a place to serve (once the responder has seen the connection go).
    idle[0].reset();
    RawFd next;
    EXPECT_TRUE(eventually([&] {
        next = rawConnect(responder->port());
        Reply r;
        return roundTrip(next.fd, 1, "next", r) && r.payload == "next";
    }));
    idle.clear();
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore + 1; }));
}

// Sixteen idle connections used to hold every place for as long as their peer liked: with all
// places taken, a new connection takes the place of the one that has waited longest for its
// client (a request begun and left unfinished, or replies left unread, is waiting too), once
// that is past the bound;
// a connection whose request is being answered keeps its place, and the responder warns once.
TEST_F(RemoteResponderTest, AConnectionIdleTooLongGivesItsPlaceToANewOne)
{
    enum class First { Idle, AnsweredLast, Busy, Stalled, NotReading };
    struct Case {
        const char* name;
        First first;      // what the first connection does
        bool othersBusy;  // every other connection holds a request in the callback; else idle
        int evicted[2];   // the connection closed for the 17th and for the 18th; -1: none
    };
    const Case cases[] = {
        {"all idle", First::Idle, false, {0, 1}},
        {"the first answered after the others came", First::AnsweredLast, false, {1, 2}},
        {"the first stalled mid-request", First::Stalled, false, {0, 1}},
        {"the first not reading its replies", First::NotReading, true, {0, -1}},
        {"the first being answered", First::Busy, false, {1, 2}},
        {"all being answered", First::Busy, true, {-1, -1}},
    };
    LogCapture capture;
    AppLifecycleManager alm(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configuredPath() = dir_.path + "/";
        auto responder = RemoteResponder::make(alm, pathOption());
        ASSERT_TRUE(responder.hasValue());
        Gate gate;
        responder->setCallback(gate.echo());
        auto hold = [](int fd) { return rawWriteAll(fd, rawHeader('F', 5, 4)) && rawWriteAll(fd, std::string("hold")); };

        std::vector<RawFd> held;
        for (int i = 0; i < 16; ++i) {
            held.push_back(rawConnect(responder->port()));
            ASSERT_GE(held.back().fd, 0);
        }
        Reply reply;
        if (c.first == First::AnsweredLast) {
            ASSERT_TRUE(roundTrip(held[0].fd, 3, "again", reply));
        }
        if (c.first == First::Stalled) {
            ASSERT_TRUE(rawWriteAll(held[0].fd, rawHeader('F', 4, 50)) && rawWriteAll(held[0].fd, std::string(10, 'p')));
        }
        if (c.first == First::NotReading) {
            // Requests for long replies, each sent once the reply before it has all arrived
            // (unread), until one stays cut: the responder's send waits for this end to read,
            // and no request is left for it to take up.
            std::vector<unsigned char> request = rawHeader('F', 6, 60000);
            request.resize(request.size() + 60000, 'r');
            size_t requests = 0;
            for (bool whole = true; whole;) {
                ASSERT_LT(requests, 100u) << "every reply arrived whole";
                ASSERT_TRUE(rawWriteAll(held[0].fd, request));
                ++requests;
                // The echo's reply is as long as the request.
                whole = eventually([&] { return unreadBytes(held[0].fd) == requests * request.size(); }, 2000ms);
            }
            ASSERT_GE(requests, 2u);
        }
        std::vector<bool> busy(16, c.othersBusy);
        busy[0] = c.first == First::Busy;
        for (int i = 0; i < 16; ++i)
            if (busy[i]) {
                ASSERT_TRUE(hold(held[i].fd));
                ASSERT_TRUE(takenByPeer(held[i].fd)) << "connection " << i;
            }
        std::this_thread::sleep_for(1200ms); // past the bound of one second

        RawFd newcomers[2];
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE("newcomer " + std::to_string(n + 1));
            newcomers[n] = rawConnect(responder->port());
            ASSERT_GE(newcomers[n].fd, 0);
            if (c.evicted[n] < 0) {
                EXPECT_TRUE(closedWithin(newcomers[n].fd, 5000)) << "no place for it";
                continue;
            }
            ASSERT_TRUE(rawWriteAll(newcomers[n].fd, rawHeader('F', 7, 3)) &&
                        rawWriteAll(newcomers[n].fd, std::string("new")));
            EXPECT_TRUE(endedWithin(held[c.evicted[n]].fd, 5000)) << "connection " << c.evicted[n];
        }
        for (int i = 0; i < 16; ++i)
            if (i != c.evicted[0] && i != c.evicted[1]) {
                EXPECT_FALSE(closedNow(held[i].fd)) << "connection " << i;
            }

        gate.open();
        for (int i = 0; i < 16; ++i)
            if (busy[i]) {
                ASSERT_TRUE(readReply(held[i].fd, reply)) << "connection " << i;
                EXPECT_EQ(reply.payload, "hold");
            }
        for (int n = 0; n < 2; ++n)
            if (c.evicted[n] >= 0) {
                ASSERT_TRUE(readReply(newcomers[n].fd, reply)) << "newcomer " << n + 1;
                EXPECT_EQ(reply.payload, "new");
            }
        const std::string warning =
            "RemoteResponder at " + responder->port() + " serves at most 16 clients at once, closing further ones";
        EXPECT_EQ(capture.count(warning), 1u);
    }
}

// Every client used to start a thread of its own, and an import waited longer for that start
// than for all the rest of its exchange: clients one after another are served by the thread
// that served the one before, an idle thread ends after a while, and at shutdown at once.
TEST_F(RemoteResponderTest, ClientsOneAfterAnotherShareAThread)
{
    configuredPath() = dir_.path + "/service";
    auto alm = std::make_unique<AppLifecycleManager>(false);
    auto responder = RemoteResponder::make(*alm, pathOption());
    ASSERT_TRUE(responder.hasValue());
    std::mutex servedLock;
    std::set<long> servers;
    responder->setCallback([&](MemBuf<unsigned char const> payload, FileDescriptor) {
        {
            std::lock_guard<std::mutex> hold(servedLock);
            servers.insert(::syscall(SYS_gettid));
        }
        RemoteResponse response;
        response.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        return response;
    });
    const size_t threadsBefore = threadCount();

    for (int i = 0; i < 10; ++i) {
        RawFd client = rawConnect(responder->port());
        Reply reply;
        ASSERT_TRUE(roundTrip(client.fd, 1, "again", reply)) << "client " << i;
        EXPECT_EQ(reply.payload, "again");
        client.reset();
        // Time for the thread to see the client go before the next one comes.
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard<std::mutex> hold(servedLock);
        EXPECT_LE(servers.size(), 2u) << "threads served ten clients one after another";
    }
    // Left alone, the idle thread ends; the accept thread stays.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }));

    // A thread idle at shutdown ends with the responder, without waiting out its idle time.
    RawFd last = rawConnect(responder->port());
    Reply reply;
    ASSERT_TRUE(roundTrip(last.fd, 2, "last", reply));
    last.reset();
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    responder.reset();
    alm.reset();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(elapsed.count(), 500.0);
}

// The library's own requester against its responder, a descriptor travelling back.
TEST_F(RemoteResponderTest, RequesterAndResponderTogether)
{
    configuredPath() = dir_.path + "/";
    AppLifecycleManager alm(false);
    auto responder = RemoteResponder::make(alm, pathOption());
    ASSERT_TRUE(responder.hasValue());
    auto memory = Veyr::pipe();
    responder->setCallback([&](MemBuf<unsigned char const> payload, FileDescriptor) {
        RemoteResponse response;
        response.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        response.passFd = memory.first.get();
        return response;
    });
    RemoteRequester requester(alm, "RenderTextureId", responder->port());
    auto reply = requester.sendRequest(RemoteRequestType::Plain, "A", 2000ms).get();
    ASSERT_TRUE(reply.hasValue());
    EXPECT_EQ(reply->payload, "A");
    ASSERT_TRUE(reply->receivedFd.valid());
    EXPECT_EQ(inodeOf(reply->receivedFd.get()), inodeOf(memory.first.get()));
}

} // namespace
