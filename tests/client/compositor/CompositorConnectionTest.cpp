// ctest-labels: unit
// The compositor client's registration, keep-alive, adapter query and unregistration against
// the simulated compositor: what it sends, each exchange's time-out, and the queries.
#include "CompositorFixture.h"

#include "support/OpenDescriptors.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

using namespace VeyrTest;
using Veyr::LogLevel;
using namespace std::chrono_literals;

namespace {

// Looks through the comm file of each entry in /proc/self/task and compares it whole with the
// name. The kernel cuts a thread's name to 15 characters, so a longer name would never match;
// "CompositorHeart" is exactly 15.
bool hasThreadNamed(const std::string& name)
{
    DIR* d = ::opendir("/proc/self/task");
    // An unreadable directory gives the same answer as an absent thread.
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        // A thread that ends between the listing and this open leaves the stream failed, so
        // getline yields nothing and the entry is passed over. The ".." entry resolves to
        // /proc/self/comm, the name of the main thread, which is listed under its own id as well.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    ::closedir(d);
    return found;
}

} // namespace

// Nothing calls the client between the failures and the success: its own cycle has to find the
// compositor once that starts.
TEST_F(CompositorFixture, AbsentCompositorIsRetriedEachCycleUntilItStarts)
{
    auto& client = makeClient();
    const std::string trying = "Trying to connect to service, pid: " + std::to_string(pid_);
    // Two failures, not one, show that the client tried again by itself after the first attempt
    // failed.
    ASSERT_TRUE(eventually([&] { return log_->count("Unable to connect to compositor: 0") >= 2; }));
    EXPECT_GE(log_->count(trying), 2u);
    EXPECT_TRUE(log_->contains(LogLevel::Warning, "Unable to connect to compositor: 0"));
    EXPECT_FALSE(client.isReady());

    compositor_->start();
    EXPECT_TRUE(logged(LogLevel::Debug, "Connection to service succeeded!"));
    EXPECT_TRUE(eventually([&] { return client.isReady(); }));
    EXPECT_TRUE(hasThreadNamed("CompositorHeart"));
}

// Which fields each message of the process carries, from its first registration to its
// unregistration at destruction.
TEST_F(CompositorFixture, MessagesOfTheProcessCarryTheirFields)
{
    makeClient();
    connect();
    ASSERT_TRUE(eventually([&] { return received(Veyr::HEARTBEAT).size() >= 3; }));
    Veyr_AdapterId adapter;
    EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_None);
    // The destruction sends the unregistration, so it comes before the messages are read;
    // otherwise the OBSOLETE_CLIENT row would find no request.
    client_.reset();

    struct Row {
        Veyr::MessageType type;
        // Whether messages of this type must carry the process id and the protocol version; where
        // false, both must be absent.
        bool processFields;
    };
    const Row rows[] = {
        {Veyr::NEW_CLIENT, true},
        {Veyr::HEARTBEAT, true},
        {Veyr::GET_ADAPTER_ID, false},
        {Veyr::OBSOLETE_CLIENT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Veyr::MessageType_Name(row.type));
        const auto requests = received(row.type);
        // Without this a type that was never received would pass, as the loop below would have
        // nothing to check.
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            EXPECT_FALSE(r.has_clientguid());
            EXPECT_FALSE(r.has_clientinfo());
            EXPECT_EQ(r.has_processid(), row.processFields);
            EXPECT_EQ(r.has_protocolversion(), row.processFields);
            if (row.processFields) {
                EXPECT_EQ(r.processid(), pid_);
                EXPECT_EQ(r.protocolversion(), 21);
            }
        }
    }
    // One adapter query of the registration, one of the call above.
    EXPECT_EQ(received(Veyr::GET_ADAPTER_ID).size(), 2u);
    // The unregistration must come last: a heartbeat or a registration received after it would
    // fail here.
    const auto all = compositor_->received();
    EXPECT_EQ(all.back().messagetype(), Veyr::OBSOLETE_CLIENT);
}

// Each exchange's time-out: a reply delayed well within it is taken, one delayed past it is
// not. Every case runs against a connected client.
struct TimeoutCase {
    const char* name;
    Veyr::MessageType type;
    // Tells apart the exchanges that share a message type: NEW_CLIENT and OBSOLETE_CLIENT each
    // have a process case and a layer case.
    Sim::Fault::Scope scope;
    // The delays are derived from this. For 50 they are 16 ms within and 200 ms past; for 1000
    // they are 333 ms and 2100 ms.
    int64_t timeoutMs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompositorTimeouts : public CompositorFixture, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    // Counts the NEW_CLIENT requests without a client guid, the field that the process's own
    // messages leave out, so that registrations of layers don't disturb the count.
    size_t processRegistrations() const
    {
        size_t n = 0;
        for (const auto& r : received(Veyr::NEW_CLIENT))
            n += !r.has_clientguid();
        return n;
    }

    // True when the exchange took the delayed reply.
    bool exchangeAnswered(int64_t delayMs)
    {
        const TimeoutCase& c = GetParam();
        Sim::Fault fault;
        fault.kind = Sim::Fault::Kind::Delay;
        fault.messageType = c.type;
        fault.scope = c.scope;
        fault.value = delayMs;
        // A single delayed reply: the attempt that follows a time-out is answered at once, which
        // lets the client recover before the next exchange.
        fault.count = 1;
        switch (c.type) {
        case Veyr::NEW_CLIENT:
            if (c.scope == Sim::Fault::Scope::Process) {
                compositor_->stop();
                // The client has to notice the loss first. While it still counts as ready, the
                // wait after the restart could end before any new registration was made.
                EXPECT_TRUE(eventually([&] { return !client_->isReady(); }));
                // Cycles that run while the compositor is stopped reach nobody; the first
                // registration it receives carries the delay and succeeds exactly when it
                // is taken.
                const size_t before = processRegistrations();
                // Added before the start, so that no registration can slip through undelayed.
                compositor_->addFault(fault);
                compositor_->start();
                EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
                // A delayed reply that is taken leaves one new registration. One that timed out is
                // followed by another attempt, which makes at least two, and the result is false.
                const bool answered = processRegistrations() - before == 1;
                return answered;
            } else {
                compositor_->addFault(fault);
                Veyr_CompositorLayer out = createLayer();
                // A negative layer id is how a registration that timed out shows here; there is
                // then no layer to delete.
                if (out.layerId < 0)
                    return false;
                EXPECT_EQ(client_->deleteLayer(out.layerId), Veyr_ErrorCode_None);
                return true;
            }
        case Veyr::HEARTBEAT: {
            // The answer is read from the absence of a log line, so a disconnection logged by an
            // earlier exchange must not be left in the log.
            log_->clear();
            const size_t before = received(Veyr::HEARTBEAT).size();
            compositor_->addFault(fault);
            // Three further heartbeats carry the client past the delayed one, so that a
            // disconnection it caused is in the log before the count is taken.
            EXPECT_TRUE(eventually([&] { return received(Veyr::HEARTBEAT).size() >= before + 3; }));
            const bool answered = log_->count("Disconnected from compositor: 0") == 0;
            // After a time-out the client has to register again; waiting for that hands a
            // connected client to whatever runs next.
            EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
            return answered;
        }
        case Veyr::GET_ADAPTER_ID: {
            compositor_->addFault(fault);
            Veyr_AdapterId adapter;
            const bool answered = client_->getAdapterId(adapter) == Veyr_ErrorCode_None;
            // Waits out the delay even when the query gave up early, so that the late reply is no
            // longer pending when the next exchange begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            return answered;
        }
        case Veyr::OBSOLETE_CLIENT:
            if (c.scope == Sim::Fault::Scope::Layer) {
                const Veyr_CompositorLayer layer = createLayer();
                EXPECT_EQ(layer.layerId > 0, true);
                compositor_->addFault(fault);
                const Veyr_ErrorCode result = client_->deleteLayer(layer.layerId);
                // A time-out may show only as NotConnected; any other error fails the test rather
                // than passing for an unanswered exchange.
                EXPECT_TRUE(result == Veyr_ErrorCode_None || result == Veyr_ErrorCode_Connect_NotConnected);
                return result == Veyr_ErrorCode_None;
            } else {
                log_->clear();
                compositor_->addFault(fault);
                // This exchange happens inside the destructor, which returns no result, so the log
                // tells the outcome. client_ is null afterwards, and the caller has to make a new
                // client before it goes on.
                client_.reset();
                return log_->count("The compositor service was already down when the client invalidation "
                                   "request was made.") == 0;
            }
        default:
            ADD_FAILURE() << "no case for this message";
            return false;
        }
    }
};

TEST_P(CompositorTimeouts, DelayWithinIsAnsweredDelayPastTimesOut)
{
    const TimeoutCase& c = GetParam();
    makeClient();
    connect();
    EXPECT_TRUE(exchangeAnswered(c.timeoutMs / 3)) << "within " << c.timeoutMs << " ms";
    // The ProcessObsolete case destroyed the client in the first half; the others go on with the
    // one they have.
    if (!client_)
        makeClient(), connect();
    EXPECT_FALSE(exchangeAnswered(c.timeoutMs * 2 + 100)) << "past " << c.timeoutMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, CompositorTimeouts,
    ::testing::Values(TimeoutCase{"ProcessNewClient", Veyr::NEW_CLIENT, Sim::Fault::Scope::Process, 1000},
                      TimeoutCase{"LayerNewClient", Veyr::NEW_CLIENT, Sim::Fault::Scope::Layer, 1000},
                      TimeoutCase{"Heartbeat", Veyr::HEARTBEAT, Sim::Fault::Scope::Any, 50},
                      TimeoutCase{"AdapterId", Veyr::GET_ADAPTER_ID, Sim::Fault::Scope::Any, 50},
                      TimeoutCase{"LayerObsolete", Veyr::OBSOLETE_CLIENT, Sim::Fault::Scope::Layer, 1000},
                      TimeoutCase{"ProcessObsolete", Veyr::OBSOLETE_CLIENT, Sim::Fault::Scope::Process, 50}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

TEST_F(CompositorFixture, AdapterQueryDownWrongSizeAndUp)
{
    makeClient();
    Veyr_AdapterId adapter;
    // A recognisable fill, compared at the end to show whether a query wrote to the caller's
    // struct.
    std::memset(&adapter, 0xAB, sizeof adapter);
    EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(log_->contains(LogLevel::Error, "Failed to request compositor adapter ID: IPC failed"));

    connect();
    Sim::Fault twoBytes;
    twoBytes.kind = Sim::Fault::Kind::ResponseBytes;
    twoBytes.messageType = Veyr::GET_ADAPTER_ID;
    twoBytes.value = 2;
    // One short-lived fault: the query after the failed one gets a normal reply, which shows that
    // a reply of the wrong size doesn't spoil the channel.
    twoBytes.count = 1;
    compositor_->addFault(twoBytes);
    EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(log_->contains(LogLevel::Error,
                               "Failed to request compositor adapter ID: Invalid adapter byte size: 2 instead of 1"));

    EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_None);
    Veyr_AdapterId untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    // A successful query leaves the caller's struct as it was. Both structs were filled whole with
    // memset, so comparing raw bytes is sound even with padding.
    EXPECT_EQ(std::memcmp(&adapter, &untouched, sizeof adapter), 0);
    EXPECT_TRUE(client_->data().adapterId.lock()->hasValue());
}

TEST_F(CompositorFixture, DescriptorSentWithAReplyIsClosed)
{
    makeClient();
    connect();
    Veyr_AdapterId adapter;
    EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_None); // the channel is warm
    // Taken after a first query, so that descriptors opened for the channel itself are already
    // counted and don't look like leaked ones.
    const size_t before = openDescriptors();
    Sim::Fault withFd;
    withFd.kind = Sim::Fault::Kind::PassDescriptor;
    withFd.messageType = Veyr::GET_ADAPTER_ID;
    withFd.count = 3;
    compositor_->addFault(withFd);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client_->getAdapterId(adapter), Veyr_ErrorCode_None);
    // Three kept descriptors would hold the count above the earlier reading for good; the wait
    // allows for ones that are closed a little later.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
}

TEST_F(CompositorFixture, DestroyWhileDownReportsTheCompositorAlreadyDown)
{
    makeClient();
    // One failed attempt proves that the heartbeat thread is running before the client is
    // destroyed.
    ASSERT_TRUE(eventually([&] { return log_->count("Unable to connect to compositor: 0") >= 1; }));
    EXPECT_TRUE(hasThreadNamed("CompositorHeart"));
    client_.reset();
    EXPECT_TRUE(log_->contains(LogLevel::Debug, "The compositor service was already down when the client "
                                                "invalidation request was made."));
    EXPECT_TRUE(log_->contains(LogLevel::Debug, "Compositor heartbeat thread exiting gracefully"));
    // Checked without waiting: the thread must have ended by the time the destructor returns.
    EXPECT_FALSE(hasThreadNamed("CompositorHeart"));
}

TEST_F(CompositorFixture, UnregistrationRefusedAsUnknownIsAnError)
{
    makeClient();
    connect();
    Sim::Fault refuse;
    refuse.kind = Sim::Fault::Kind::Refuse;
    refuse.messageType = Veyr::OBSOLETE_CLIENT;
    refuse.value = 2;
    compositor_->addFault(refuse);
    client_.reset();
    EXPECT_TRUE(log_->contains(LogLevel::Error, "The client was not registered in the compositor."));
}

// A registration that the client's destruction ended used to log Warning "Unable to connect to
// compositor: 0" some 200 ms after "Destroying compositor client", for a connection that never
// failed; one refused or not answered in its time still logs it. So did the adapter query the
// destruction ended, with its Error and Warning lines.
TEST_F(CompositorFixture, OnlyARegistrationThatFailedLogsItsFailure)
{
    // Matched as prefixes, so the first one covers a failure with any code after the colon.
    const std::string failures[] = {"Unable to connect to compositor: ", "Failed to request compositor adapter ID: ",
                                    "Unable to refresh adapter id"};
    const struct {
        const char* what;
        bool compositorRuns;   // else absent
        Sim::Fault::Kind kind; // on the process's registration, while it runs
        int64_t value;
        const char* failure; // the line the attempt logs, or null for none
        bool adapterSilent;  // the adapter query is never answered
    } cases[] = {
        {"absent, destroyed during the attempt", false, Sim::Fault::Kind::Delay, 0, nullptr, false},
        {"silent, destroyed during the attempt", true, Sim::Fault::Kind::Hang, 0, nullptr, false},
        {"silent for the whole time-out", true, Sim::Fault::Kind::Hang, 0, "Unable to connect to compositor: 0", false},
        {"refusing", true, Sim::Fault::Kind::Refuse, 4, "Unable to connect to compositor: 4", false},
        // Answered within the destruction's grace, so that the adapter query follows it.
        {"silent on the adapter, destroyed during its query", true, Sim::Fault::Kind::Delay, 100, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.compositorRuns) {
            // The faults are in place before the compositor starts, so the first registration it
            // receives already meets them.
            compositor_->addFault(Sim::Fault(c.kind, Veyr::NEW_CLIENT, c.value, 1, Sim::Fault::Scope::Process));
            if (c.adapterSilent)
                compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Hang, Veyr::GET_ADAPTER_ID, 0, 1));
            compositor_->start();
        }
        makeClient();
        ASSERT_TRUE(logged(LogLevel::Debug, "Trying to connect to service, pid: " + std::to_string(pid_)));
        // Destroyed once the registration has reached the compositor, which answers it later.
        if (c.adapterSilent) {
            ASSERT_TRUE(eventually([&] { return !received(Veyr::NEW_CLIENT).empty(); }));
        }
        // Waiting for the expected line puts it ahead of the destruction in the log, where the
        // scan below doesn't look.
        if (c.failure) {
            EXPECT_TRUE(logged(LogLevel::Warning, c.failure));
        }
        client_.reset();

        const auto lines = log_->lines();
        auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.second.rfind("Destroying compositor client (", 0) == 0;
        });
        // Without the marker line the scan would start at the end, check nothing and pass.
        ASSERT_NE(line, lines.end());
        // From the start of the destruction on, the failure lines are tolerated at Debug level and
        // at no other.
        for (; line != lines.end(); ++line)
            for (const std::string& failure : failures)
                EXPECT_FALSE(line->first != LogLevel::Debug && line->second.rfind(failure, 0) == 0)
                    << line->second << " after the destruction began";
        // Each row starts from a stopped compositor, no leftover faults and an empty log;
        // otherwise the search above would find the destruction line of an earlier row.
        compositor_->stop();
        compositor_->clearFaults();
        log_->clear();
    }
}
