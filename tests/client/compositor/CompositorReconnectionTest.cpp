// ctest-labels: unit
// The heartbeat's reconnection against the simulated compositor: layers registered again in
// id order after a restart, every way a registration can be refused or answered wrongly, and
// every way a keep-alive can be lost. The heartbeat's period is fixed, so each case takes a
// few cycles.
#include "CompositorFixture.h"

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

// What value means depends on kind: the tables below pass a refusal code such as 7, a reply type
// such as 3, or 300 for a delay. Faults that need no number pass 0.
Sim::Fault fault(Sim::Fault::Kind kind, Veyr::MessageType type, Sim::Fault::Scope scope, int64_t value = 0)
{
    Sim::Fault f;
    f.kind = kind;
    f.messageType = type;
    f.scope = scope;
    f.value = value;
    // One shot. The cases expect the client to recover on its own, so the fault must not hit the
    // retry as well.
    f.count = 1;
    return f;
}

// A process and a layer both register with NEW_CLIENT; a request without a client GUID is the
// process's. Since each registration cycle opens with that request, the result also tells how many
// cycles reached the compositor.
size_t processRegistrations(const std::vector<Veyr::CompositorClientRequest>& requests)
{
    size_t n = 0;
    for (const auto& r : requests)
        n += r.messagetype() == Veyr::NEW_CLIENT && !r.has_clientguid();
    return n;
}

} // namespace

// Three layers are made and the middle one is deleted, so the restart has to bring back the first
// and third, in that order, with the settings they were created with.
TEST_F(CompositorFixture, RestartRegistersTheLiveLayersAgainInIdOrder)
{
    makeClient();
    connect();
    // The two layers that survive set different pairs of flags, so settings mixed up between them
    // would show in the comparisons below.
    Veyr::VeyrCompositorLayerCreateInfo overlay;
    overlay.type = Veyr::OVERLAY;
    overlay.disableTimeWarp = true;
    overlay.disableFading = true;
    Veyr_CompositorLayer first{};
    client_->createLayer(overlay, first);
    const Veyr_CompositorLayer second = createLayer();
    Veyr::VeyrCompositorLayerCreateInfo diagnostic;
    diagnostic.type = Veyr::DIAGNOSTIC;
    diagnostic.disableBlending = true;
    diagnostic.disableDistortion = true;
    Veyr_CompositorLayer third{};
    client_->createLayer(diagnostic, third);
    ASSERT_EQ(client_->deleteLayer(second.layerId), Veyr_ErrorCode_None);
    // The list still has three entries after the deletion. Indices 0 and 2 are the live layers,
    // index 1 the deleted one.
    const auto guids = layerGuids();
    ASSERT_EQ(guids.size(), 3u);

    compositor_->stop();
    ASSERT_TRUE(loggedPrefix(LogLevel::Warning, "Disconnected from compositor: "));
    EXPECT_FALSE(client_->isReady());
    // Taken while the compositor is stopped, so what lies past this index was received by the
    // restarted one.
    const size_t before = compositor_->received().size();
    compositor_->start();
    ASSERT_TRUE(eventually([&] { return client_->isReady(); }));

    // Comparing the whole list checks three things at once: both live layers are there, their
    // order is right, and the deleted layer is not announced.
    std::vector<std::string> readded;
    for (const auto& line : log_->lines())
        if (line.second.rfind("Re-adding layer for pid ", 0) == 0)
            readded.push_back(line.second);
    const std::string prefix = "Re-adding layer for pid " + std::to_string(pid_) + ": ";
    EXPECT_EQ(readded, (std::vector<std::string>{prefix + guids[0], prefix + guids[2]}));

    const auto all = compositor_->received();
    // The process's own registration has no GUID and is left out here, which leaves one request
    // per live layer.
    std::vector<Veyr::CompositorClientRequest> layerRequests;
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].messagetype() == Veyr::NEW_CLIENT && all[i].has_clientguid())
            layerRequests.push_back(all[i]);
    ASSERT_EQ(layerRequests.size(), 2u);
    const Veyr::VeyrCompositorLayerCreateInfo* infos[] = {&overlay, &diagnostic};
    for (size_t i = 0; i < 2; ++i) {
        const auto& r = layerRequests[i];
        // i * 2 skips the deleted layer: request 0 belongs to guids[0], request 1 to guids[2].
        EXPECT_EQ(r.clientguid(), guids[i * 2]);
        EXPECT_EQ(r.processid(), pid_);
        EXPECT_EQ(r.protocolversion(), 21);
        const auto& ci = r.clientinfo();
        EXPECT_EQ(ci.protocolversion(), 21);
        // An unset protobuf field also reads as 0, so the presence check is what proves the client
        // sent the value.
        EXPECT_TRUE(ci.has_clientapi());
        EXPECT_EQ(ci.clientapi(), 0);
        EXPECT_EQ(ci.clienttype(), infos[i]->type);
        EXPECT_EQ(ci.disabletimewarp(), infos[i]->disableTimeWarp);
        EXPECT_EQ(ci.disableblending(), infos[i]->disableBlending);
        EXPECT_EQ(ci.disablefading(), infos[i]->disableFading);
        EXPECT_EQ(ci.disabledistortion(), infos[i]->disableDistortion);
        EXPECT_FALSE(ci.has_sharedmemaddr());
    }
    EXPECT_EQ(compositor_->layers().size(), 2u);
}

// One refusal or malformed answer during the registration after a restart. `sameCycle`: the
// registration goes on and succeeds in that cycle; otherwise the cycle ends disconnected and
// the next starts again with the process's registration.
struct ReconnectCase {
    const char* name;
    Sim::Fault::Kind kind;
    // Chooses which of the two NEW_CLIENT requests is hit: the process's or a layer's.
    Sim::Fault::Scope scope;
    // The number handed to the fault. For a refusal it decides the outcome: 1 lets the
    // registration go on, while 4 for the process or 7 for a layer ends the cycle.
    int64_t value;
    LogLevel level;
    std::string line; // "%GUID%" stands for the first layer's GUID
    bool sameCycle;
    // The compositor's count afterwards: a refused request is not acted on, and a layer it
    // claimed to know stays unknown to it.
    size_t compositorLayers = 2;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const ReconnectCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompositorReconnection : public CompositorFixture, public ::testing::WithParamInterface<ReconnectCase> {
};

// Each case disconnects a client with two layers, plants one fault for the registration that
// follows, and checks the logged line, how many cycles were needed and which layers the compositor
// ends up with.
TEST_P(CompositorReconnection, RefusalsAndMalformedRepliesDuringRegistration)
{
    const ReconnectCase& c = GetParam();
    makeClient();
    connect();
    createLayer();
    createLayer();
    // Layers register again in id order, so a one-shot layer fault hits the first layer, and its
    // GUID is the one the log line names.
    const std::string guid = layerGuids().at(0);

    compositor_->stop();
    ASSERT_TRUE(eventually([&] { return !client_->isReady(); }));
    // Planted while the compositor is down and the client has noticed, so that the first
    // registration after the restart meets it.
    compositor_->addFault(fault(c.kind, Veyr::NEW_CLIENT, c.scope, c.value));
    const size_t before = compositor_->received().size();
    compositor_->start();

    // GUIDs exist only once the layers are made, so the table carries a placeholder that is filled
    // in here. Lines without it are compared as they stand.
    std::string line = c.line;
    const size_t at = line.find("%GUID%");
    if (at != std::string::npos)
        line.replace(at, 6, guid);
    EXPECT_TRUE(logged(c.level, line));
    ASSERT_TRUE(eventually([&] { return client_->isReady(); }));
    const auto all = compositor_->received();
    const std::vector<Veyr::CompositorClientRequest> since(all.begin() + static_cast<long>(before), all.end());
    // With LayerRefused the process registers, the first layer is refused with 7 and the cycle
    // ends; the next cycle registers the process again, which makes 2. With ProcessAlreadyKnown
    // the client carries on after the refusal, so 1 is enough.
    EXPECT_EQ(processRegistrations(since), c.sameCycle ? 1u : 2u);
    // LayerAlreadyKnown leaves 1: the client takes the first layer as registered though the
    // compositor never added it, and only the second is really created.
    EXPECT_EQ(compositor_->layers().size(), c.compositorLayers);
}

// The last argument names the tests after the cases. GoogleTest requires such names to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositorReconnection,
    ::testing::Values(
        ReconnectCase{"ProcessAlreadyKnown", Sim::Fault::Kind::Refuse, Sim::Fault::Scope::Process, 1,
                      LogLevel::Debug, "Client PID already known to compositor, ignoring.", true},
        ReconnectCase{"LayerAlreadyKnown", Sim::Fault::Kind::Refuse, Sim::Fault::Scope::Layer, 1, LogLevel::Debug,
                      "Layer already exists within compositor.", true, 1},
        ReconnectCase{"LayerRefused", Sim::Fault::Kind::Refuse, Sim::Fault::Scope::Layer, 7, LogLevel::Error,
                      "InitiateConnection: Compositor service refused connection", false},
        ReconnectCase{"LayerEmptyReply", Sim::Fault::Kind::EmptyPayload, Sim::Fault::Scope::Layer, 0,
                      LogLevel::Error, "InitiateConnection: Compositor service refused connection", false},
        ReconnectCase{"LayerWrongGuid", Sim::Fault::Kind::WrongGuid, Sim::Fault::Scope::Layer, 0, LogLevel::Error,
                      "InitiateConnection: Service did not reply with requested guid: %GUID%", false},
        ReconnectCase{"LayerUnparsable", Sim::Fault::Kind::Unparsable, Sim::Fault::Scope::Layer, 0,
                      LogLevel::Error, "InitiateConnection: Unable to send deserialize response", false},
        ReconnectCase{"ProcessUnparsable", Sim::Fault::Kind::Unparsable, Sim::Fault::Scope::Process, 0,
                      LogLevel::Error, "InitiateConnection: Unable to send deserialize response", false},
        ReconnectCase{"ProcessWrongType", Sim::Fault::Kind::WrongMessageType, Sim::Fault::Scope::Process, 1,
                      LogLevel::Error, "InitiateConnection: wrong reply type 1", false},
        ReconnectCase{"ProcessRefused", Sim::Fault::Kind::Refuse, Sim::Fault::Scope::Process, 4, LogLevel::Warning,
                      "Unable to connect to compositor: 4", false}),
    [](const ::testing::TestParamInfo<ReconnectCase>& info) { return std::string(info.param.name); });

// A keep-alive lost in one way: the client disconnects with the line, the process lives and
// the next cycle registers again.
struct LossCase {
    const char* name;
    Sim::Fault::Kind kind;
    int64_t value;
    std::string line; // exact, or a prefix when `prefix`
    // Set where the line goes on with text the table does not spell out.
    bool prefix;
};

void PrintTo(const LossCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompositorKeepAliveLoss : public CompositorFixture, public ::testing::WithParamInterface<LossCase> {
};

TEST_P(CompositorKeepAliveLoss, DisconnectsAndRegistersAgain)
{
    const LossCase& c = GetParam();
    makeClient();
    connect();
    createLayer();
    // Counted before the fault is planted. Counted later, it could already include the new
    // registration, and the wait for a higher number would then fail.
    const size_t before = processRegistrations(compositor_->received());
    compositor_->addFault(fault(c.kind, Veyr::HEARTBEAT, Sim::Fault::Scope::Any, c.value));
    if (c.prefix)
        EXPECT_TRUE(loggedPrefix(LogLevel::Warning, c.line));
    else
        EXPECT_TRUE(logged(LogLevel::Warning, c.line));
    // Waiting for the new registration first makes sure that the ready state checked next belongs
    // to the new connection.
    EXPECT_TRUE(eventually([&] { return processRegistrations(compositor_->received()) > before; }));
    EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
}

// The value reappears in the line for Refused (2) and OtherType (3). A timeout reports 0, not the
// delay of 300, and an empty reply is reported as type 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositorKeepAliveLoss,
    ::testing::Values(
        LossCase{"Refused", Sim::Fault::Kind::Refuse, 2, "Disconnected from compositor: 2", false},
        LossCase{"TimedOut", Sim::Fault::Kind::Delay, 300, "Disconnected from compositor: 0", false},
        LossCase{"Unparsable", Sim::Fault::Kind::Unparsable, 0,
                 "Disconnected from compositor: Unable to send deserialize response", false},
        LossCase{"Empty", Sim::Fault::Kind::EmptyPayload, 0, "Disconnected from compositor: wrong reply type 0", false},
        LossCase{"OtherType", Sim::Fault::Kind::WrongMessageType, 3, "Disconnected from compositor: wrong reply type 3",
                 false},
        LossCase{"ClosedBeforeReply", Sim::Fault::Kind::CloseBeforeReply, 0, "Disconnected from compositor: ", true},
        LossCase{"ClosedMidReply", Sim::Fault::Kind::CloseMidReply, 0, "Disconnected from compositor: ", true},
        LossCase{"WrongTag", Sim::Fault::Kind::WrongTag, 0, "Disconnected from compositor: Invalid tag returned: ",
                 true},
        LossCase{"BadKind", Sim::Fault::Kind::BadKind, 0, "Disconnected from compositor: ", true}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// No fault is planted here: the compositor just goes away and stays away.
TEST_F(CompositorFixture, StoppedCompositorDisconnectsAtTheNextKeepAlive)
{
    makeClient();
    connect();
    compositor_->stop();
    EXPECT_TRUE(loggedPrefix(LogLevel::Warning, "Disconnected from compositor: "));
    EXPECT_FALSE(client_->isReady());
    // The client keeps trying after the disconnect. Further cycles may log the line again, hence
    // at least one.
    EXPECT_TRUE(eventually([&] { return log_->count("Unable to connect to compositor: 0") >= 1; }));
}
