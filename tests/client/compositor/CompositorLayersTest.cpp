// ctest-labels: unit
// Layer creation and deletion against the simulated compositor: ids, the block each layer
// maps, every reply that is refused, and the frame-sync signal as layers come and go.
#include "CompositorFixture.h"

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

// Builds a fault for layer messages that acts once: with a count of 1 the first matching request
// uses it up, so a test can make a second call straight after and see the normal reply.
Sim::Fault fault(Sim::Fault::Kind kind, Veyr::MessageType type, int64_t value = 0, std::string text = {})
{
    Sim::Fault f;
    f.kind = kind;
    f.messageType = type;
    f.scope = Sim::Fault::Scope::Layer;
    f.value = value;
    f.count = 1;
    f.text = std::move(text);
    return f;
}

} // namespace

// Deleting layer 1 does not free its number: the next layer gets 3, which leaves 2 and 3
// registered with the compositor.
TEST_F(CompositorFixture, LayerIdsAreNeverReused)
{
    makeClient();
    connect();
    compositor_->setResolution(1200, 1300);
    const Veyr_CompositorLayer first = createLayer();
    const Veyr_CompositorLayer second = createLayer();
    EXPECT_EQ(first.layerId, 1);
    EXPECT_EQ(second.layerId, 2);
    EXPECT_EQ(second.width, 1200);
    EXPECT_EQ(second.height, 1300);
    EXPECT_EQ(client_->deleteLayer(1), Veyr_ErrorCode_None);
    EXPECT_EQ(createLayer().layerId, 3);
    EXPECT_EQ(compositor_->layers().size(), 2u);
}

TEST_F(CompositorFixture, BothKindsOfBlockAreMappedAndReleased)
{
    // The flag decides who makes the shared block. When the client does, it offers the name in its
    // request and the compositor must take that one; otherwise the client offers nothing and maps
    // the name it is given.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "the client's block" : "the compositor's block");
        makeClient(own);
        connect();
        const Veyr_CompositorLayer layer = createLayer();
        ASSERT_GT(layer.layerId, 0);
        const auto layers = compositor_->layers();
        ASSERT_EQ(layers.size(), 1u);
        const std::string name = layers[0].blockName;
        EXPECT_EQ(layers[0].blockOwnedByCompositor, !own);
        EXPECT_EQ(offeredBlocks(), own ? std::vector<std::string>{name} : std::vector<std::string>{});
        {
            // The inner scope ends this handle before the mappings are counted and the layer is
            // deleted, so the test itself keeps nothing of the layer alive.
            const auto mapped = client_->data().layers.lock()->layerById(layer.layerId);
            EXPECT_EQ(mapped->mapping.address(), name);
            EXPECT_EQ(mapped->block->width, 1440);
        }
        // The compositor's mapping and the client's.
        EXPECT_EQ(mappingsOf(name), 2u);
        EXPECT_EQ(client_->deleteLayer(layer.layerId), Veyr_ErrorCode_None);
        // Deletion has to undo both sides: the count falls from 2 to 0, and the name leaves the
        // system whichever side made the block.
        EXPECT_EQ(mappingsOf(name), 0u);
        EXPECT_FALSE(shmEntryExists(shmEntry(name)));
        client_.reset();
    }
}

TEST_F(CompositorFixture, StoppedCompositorLeavesTheOutputUntouched)
{
    // There is no connect() here, so the request is refused before any layer exists: the result
    // carries no id or size, and the client's table stays empty.
    makeClient();
    const Veyr_CompositorLayer out = createLayer();
    EXPECT_EQ(out.layerId, -1);
    EXPECT_EQ(out.width, -1);
    EXPECT_EQ(out.height, -1);
    EXPECT_TRUE(log_->contains(LogLevel::Debug, "CreateLayer: Compositor service refused connection"));
    EXPECT_TRUE(client_->data().layers.lock()->layers.empty());
}

TEST_F(CompositorFixture, LayerKnownToTheCompositorIsSkipped)
{
    makeClient();
    connect();
    compositor_->addFault(fault(Sim::Fault::Kind::Refuse, Veyr::NEW_CLIENT, 1));
    EXPECT_EQ(createLayer().layerId, -1);
    EXPECT_TRUE(log_->contains(LogLevel::Debug, "CreateLayer: Layer already exists within compositor, skipping."));
    // The refused attempt used up the fault but no id, so the first layer that succeeds is still
    // number 1.
    EXPECT_EQ(createLayer().layerId, 1);
}

// A reply the client cannot take: createLayer throws, and no layer, mapping or region of the
// client stays behind.
struct BadReplyCase {
    // Also the suffix of the generated test name, so it must be unique among the cases and hold
    // only characters GoogleTest accepts there.
    const char* name;
    bool ownSharedMem;
    Sim::Fault::Kind kind;
    int64_t value;
    std::string text;     // the fault's text
    std::string expected; // the start of the thrown message
    bool zeroWidth = false; // no fault: the compositor asks for width 0
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BadReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompositorLayerBadReply : public CompositorFixture, public ::testing::WithParamInterface<BadReplyCase> {
};

TEST_P(CompositorLayerBadReply, ThrowsAndKeepsNothing)
{
    const BadReplyCase& c = GetParam();
    makeClient(c.ownSharedMem);
    connect();
    if (c.zeroWidth)
        compositor_->setResolution(0, 1600);
    else
        compositor_->addFault(fault(c.kind, Veyr::NEW_CLIENT, c.value, c.text));
    // Stays empty if nothing is thrown. The rfind at position 0 is a prefix test, which an empty
    // string fails too, so a missing exception is caught by the same check.
    std::string thrown;
    try {
        createLayer();
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown.rfind(c.expected, 0), 0u) << thrown;
    EXPECT_TRUE(client_->data().layers.lock()->layers.empty());
    EXPECT_FALSE(client_->data().frameSync.isValid());
    // At most the compositor's own mapping of what it registered; a block the client made is
    // gone from the system.
    for (const auto& layer : compositor_->layers())
        EXPECT_LE(mappingsOf(layer.blockName), 1u) << layer.blockName;
    // Has entries only where the client makes the block. Neither side may still map such a block,
    // and its name must be gone.
    for (const std::string& offered : offeredBlocks()) {
        EXPECT_EQ(mappingsOf(offered), 0u) << offered;
        EXPECT_FALSE(shmEntryExists(shmEntry(offered))) << offered;
    }
    compositor_->clearFaults();
    compositor_->setResolution(1440, 1600);
    // The failure must leave the client usable and must not consume an id: with normal replies
    // back, the next layer is number 1.
    EXPECT_EQ(createLayer().layerId, 1);
}

// Expected texts that end in a space are followed by a guid or block name that varies. ZeroWidth's
// Delay is never applied, since its last flag takes the resolution branch. A foreign block name
// fails differently by owner: the client tries to open it when the compositor provides the block,
// but rejects it by comparison when it offered its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositorLayerBadReply,
    ::testing::Values(
        BadReplyCase{"WrongGuid", false, Sim::Fault::Kind::WrongGuid, 0, "", "Service did not reply with requested guid "},
        BadReplyCase{"NoBlockName", false, Sim::Fault::Kind::NoBlockName, 0, "", "No mem location returned for client: "},
        BadReplyCase{"UnknownBlock", false, Sim::Fault::Kind::OtherBlockName, 0, "", "shm_open "},
        BadReplyCase{"UndersizedBlock", false, Sim::Fault::Kind::UndersizedBlock, 1000, "",
                     "Shared memory size mismatch for "},
        BadReplyCase{"ZeroWidth", false, Sim::Fault::Kind::Delay, 0, "", "Invalid resolution: 0, 1600", true},
        BadReplyCase{"OwnBlockNoName", true, Sim::Fault::Kind::NoBlockName, 0, "", "No mem location returned for client: "},
        BadReplyCase{"OwnBlockOtherName", true, Sim::Fault::Kind::OtherBlockName, 0, "/veyr_other",
                     "Mem location differs from the one sent by client"}),
    [](const ::testing::TestParamInfo<BadReplyCase>& info) { return std::string(info.param.name); });

// The signal is named after the guid of the layer with the lowest id. With layers 1, 2 and 3,
// deleting 3 changes nothing, deleting 1 moves it to layer 2, and deleting 2 leaves it invalid.
TEST_F(CompositorFixture, FrameSyncFollowsTheLowestRemainingLayer)
{
    makeClient();
    connect();
    EXPECT_EQ(frameSyncName(), "INVALID");
    const int first = createLayer().layerId;
    const int second = createLayer().layerId;
    const auto guids = layerGuids();
    ASSERT_EQ(guids.size(), 2u);
    EXPECT_EQ(frameSyncName(), guids[0] + "_frameSync");
    EXPECT_TRUE(semaphoreExists(frameSyncSystemName(guids[0])));

    // Kept while other layers come and go.
    const int third = createLayer().layerId;
    EXPECT_EQ(client_->deleteLayer(third), Veyr_ErrorCode_None);
    EXPECT_EQ(frameSyncName(), guids[0] + "_frameSync");

    EXPECT_EQ(client_->deleteLayer(first), Veyr_ErrorCode_None);
    EXPECT_EQ(frameSyncName(), guids[1] + "_frameSync");
    EXPECT_TRUE(semaphoreExists(frameSyncSystemName(guids[1])));

    EXPECT_EQ(client_->deleteLayer(second), Veyr_ErrorCode_None);
    EXPECT_EQ(frameSyncName(), "INVALID");
}

TEST_F(CompositorFixture, FrameSyncStaysWhenADeletionIsNotAnswered)
{
    makeClient();
    connect();
    const int first = createLayer().layerId;
    // A second layer gives the signal somewhere to move, so an unchanged name below shows that the
    // refused deletion did not move it.
    createLayer();
    const std::string name = frameSyncName();
    compositor_->addFault(fault(Sim::Fault::Kind::Refuse, Veyr::OBSOLETE_CLIENT, 2));
    EXPECT_EQ(client_->deleteLayer(first), Veyr_ErrorCode_UnknownError);
    EXPECT_EQ(frameSyncName(), name);
}

TEST_F(CompositorFixture, DeletionOutcomes)
{
    makeClient();
    connect();
    const int a = createLayer().layerId;
    const int b = createLayer().layerId;

    // An unknown id is answered here, without a message.
    const size_t before = compositor_->received().size();
    EXPECT_EQ(client_->deleteLayer(77), Veyr_ErrorCode_API_NotRegistered);
    EXPECT_EQ(client_->deleteLayer(a), Veyr_ErrorCode_None);
    EXPECT_EQ(client_->deleteLayer(a), Veyr_ErrorCode_API_NotRegistered);
    const auto all = compositor_->received();
    // Counts requests sent since the snapshot, leaving out heartbeats, which can arrive at any
    // moment. Of the three deletions only the first one of a reaches the compositor; 77 and the
    // repeated a are answered locally.
    size_t sent = 0;
    for (size_t i = before; i < all.size(); ++i)
        sent += all[i].messagetype() != Veyr::HEARTBEAT;
    EXPECT_EQ(sent, 1u);

    // The compositor does not know the layer: an error, and the layer is gone here too.
    compositor_->addFault(fault(Sim::Fault::Kind::Refuse, Veyr::OBSOLETE_CLIENT, 2));
    EXPECT_EQ(client_->deleteLayer(b), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(log_->contains(LogLevel::Error, "DeleteLayer: Layer was not found within the compositor, skipping."));
    EXPECT_EQ(client_->deleteLayer(b), Veyr_ErrorCode_API_NotRegistered);
}

TEST_F(CompositorFixture, LayerDeletedWhileDownIsNotRegisteredAgain)
{
    makeClient();
    connect();
    const int kept = createLayer().layerId;
    const int dropped = createLayer().layerId;
    const auto guids = layerGuids();
    compositor_->stop();
    // The client must have noticed the loss first, as the next deletion is expected to report that
    // it is not connected.
    ASSERT_TRUE(eventually([&] { return !client_->isReady(); }));
    // Despite the error the layer leaves the client's table, so the reconnect has only the kept
    // one to register.
    EXPECT_EQ(client_->deleteLayer(dropped), Veyr_ErrorCode_Connect_NotConnected);
    compositor_->start();
    ASSERT_TRUE(eventually([&] { return client_->isReady(); }));
    const auto layers = compositor_->layers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].guid, guids[0]);
    // The kept layer's id from before the outage still works after the reconnect.
    EXPECT_EQ(client_->deleteLayer(kept), Veyr_ErrorCode_None);
}
