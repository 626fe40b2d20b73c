// Entity trees deeper than a thread's stack would hold one call per level: a chain of entities is
// drawn, locked by its pass, printed and destroyed whole, the walk on a small stack that a walk
// nesting one call per level overflows in every build type. The chain is built, and released
// after the other walks, on the test's own stack. Each case runs in a fresh process, so that a
// stack overflow names its case and spares the others.
#include "RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "support/EntityChain.h"
#include "support/FreshProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace Veyr;
using VeyrTest::RecordingBackend;

namespace {

enum class Walk { Draw, PassLocks, Print, Destroy };

struct DepthCase {
    Walk walk;
    int depth;
    size_t stack;
};

std::string caseName(const ::testing::TestParamInfo<DepthCase>& info)
{
    static const char* const names[] = {"Draw", "PassLocks", "Print", "Destroy"};
    return std::string(names[static_cast<int>(info.param.walk)]) + "_" + std::to_string(info.param.depth);
}

class EntityDepthTest : public ::testing::TestWithParam<DepthCase> {
protected:
    // depth entities, each the only child of the one before; the last one is returned in leaf.
    std::shared_ptr<IEntity> chain(int depth, std::shared_ptr<IEntity>& leaf)
    {
        leaf = backend_->createEntity();
        leaf->name = "leaf";
        std::shared_ptr<IEntity> root = VeyrTest::chainAbove(leaf, depth, [&] { return backend_->createEntity(); });
        root->name = "root";
        return root;
    }

    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_P(EntityDepthTest, ChainIsWalkedWhole)
{
    const DepthCase c = GetParam();
    VeyrTest::inFreshProcess([&] {
        std::shared_ptr<IEntity> leaf;
        std::shared_ptr<IEntity> root = chain(c.depth, leaf);
        std::unique_ptr<IRenderPass> pass;
        switch (c.walk) {
        case Walk::Draw: {
            // Only the leaf has a mesh: it is drawn once the walk has come down the whole chain.
            leaf->setMesh(backend_->createMeshFromVertices({}, {}));
            pass = backend_->makeTarget({8, 8}, false)->createRenderPass(backend_->createCamera(1.f, {}), root);
            VeyrTest::onSmallStack(c.stack, [&] { pass->drawWithoutWaiting(LoadAction::Clear); });
            ASSERT_EQ(backend_->draws.size(), 1u);
            EXPECT_EQ(backend_->draws[0].steps, (std::vector<std::string>{"camera 0 0 8 8", "entity leaf"}));
            break;
        }
        case Walk::PassLocks: {
            // The pass locks, before drawing, the render texture the leaf samples.
            backend_->passes.record = false;
            auto sampled = backend_->makeRenderTexture({4, 4}, true);
            leaf->setTexture(sampled->getTexture());
            pass = backend_->makeTarget({8, 8}, false)->createRenderPass(backend_->createCamera(1.f, {}), root);
            VeyrTest::onSmallStack(c.stack, [&] { pass->drawWithoutWaiting(LoadAction::Clear); });
            EXPECT_EQ(sampled->counts.locks, 1);
            EXPECT_EQ(sampled->counts.unlocks, 1);
            break;
        }
        case Walk::Print: {
            std::ostringstream out;
            VeyrTest::onSmallStack(c.stack, [&] { root->printHierarchy(out); });
            const std::string text = out.str();
            const std::string last = std::string(size_t(c.depth - 1) * 2, ' ') + "[Entity:leaf]\n";
            EXPECT_EQ(text.rfind("[Entity:root]\n", 0), 0u);
            ASSERT_GE(text.size(), last.size());
            EXPECT_EQ(text.compare(text.size() - last.size(), last.size(), last), 0);
            break;
        }
        case Walk::Destroy: {
            const std::weak_ptr<IEntity> watched = leaf;
            leaf.reset();
            VeyrTest::onSmallStack(c.stack, [&] { root.reset(); });
            EXPECT_TRUE(watched.expired());
            break;
        }
        }
    });
}

// Every walk runs on a stack of 256 KiB: a walk nesting a call per level takes more than 26
// bytes a level, which any call does with its return address and saved registers, so 10,000
// levels overflow it in every build type. A printed chain of n levels holds n² bytes of
// indentation (10,000 levels print a hundred megabytes, seconds under AddressSanitizer, 100,000
// ten gigabytes), so the print goes 1,000 and 4,000 levels deep on 128 KiB, the least stack a
// thread has on some Arm systems.
constexpr size_t kKiB = 1024;
constexpr size_t kWalkStack = 256 * kKiB;
constexpr size_t kPrintStack = 128 * kKiB;
INSTANTIATE_TEST_SUITE_P(Chains, EntityDepthTest,
                         ::testing::Values(DepthCase{Walk::Draw, 1000, kWalkStack},
                                           DepthCase{Walk::Draw, 10000, kWalkStack},
                                           DepthCase{Walk::Draw, 100000, kWalkStack},
                                           DepthCase{Walk::PassLocks, 1000, kWalkStack},
                                           DepthCase{Walk::PassLocks, 10000, kWalkStack},
                                           DepthCase{Walk::PassLocks, 100000, kWalkStack},
                                           DepthCase{Walk::Print, 1000, kPrintStack},
                                           DepthCase{Walk::Print, 4000, kPrintStack},
                                           DepthCase{Walk::Destroy, 1000, kWalkStack},
                                           DepthCase{Walk::Destroy, 10000, kWalkStack},
                                           DepthCase{Walk::Destroy, 100000, kWalkStack}),
                         caseName);

// Destruction keeps its order: an entity goes before its children, children in their order,
// and a child someone else still holds survives as a root with its own subtree.
TEST(EntityDestructionOrderTest, ParentsBeforeChildrenAndHeldSubtreesSurvive)
{
    AppLifecycleManager alm(false);
    auto backend = std::make_shared<RecordingBackend>(alm, BackendType::NonHMD);
    std::vector<std::string> order;
    class Noted : public IEntity {
    public:
        Noted(std::shared_ptr<IRenderingBackend> b, std::vector<std::string>& order, std::string n)
            : IEntity(std::move(b)), order_(order)
        {
            name = std::move(n);
        }
        ~Noted() override { order_.push_back(name); }

    private:
        std::vector<std::string>& order_;
    };
    auto make = [&](const char* n) -> std::shared_ptr<IEntity> { return std::make_shared<Noted>(backend, order, n); };
    auto root = make("root");
    auto a = make("a");
    auto a1 = make("a1");
    auto a2 = make("a2");
    auto b = make("b");
    auto held = make("held");
    auto held1 = make("held1");
    a->addChild(a1);
    a->addChild(a2);
    a1->addChild(make("a1x"));
    held->addChild(held1);
    root->addChild(a);
    root->addChild(held);
    root->addChild(b);
    a.reset();
    a1.reset();
    a2.reset();
    b.reset();
    held1.reset();
    std::shared_ptr<IEntity> keep = held;
    held.reset();

    root.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"root", "a", "a1", "a1x", "a2", "b"}));
    ASSERT_TRUE(keep);
    EXPECT_THROW(keep->parent(), std::exception); // a root now
    ASSERT_EQ(keep->children().size(), 1u);
    EXPECT_EQ(keep->children()[0]->name, "held1");
    EXPECT_EQ(&keep->children()[0]->parent(), keep.get());
}

} // namespace
