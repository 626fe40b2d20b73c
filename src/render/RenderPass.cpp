// Drawing a pass: the resize, the locks around the backend's draw, the waiter rules and the
// fallback frame timing for backends without vsync.
#include "render/RenderPass.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/EntityWalk.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"

#include <array>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <unordered_set>

namespace Veyr {

namespace {

constexpr int64_t kMaxFrameStepUs = 50000;
constexpr int64_t kFirstFrameStepUs = 16000;
constexpr auto kFallbackWait = std::chrono::milliseconds(10);

// The targets locked for one draw, each once, unlocked in slot order when it ends however it
// ends. A fixed array, so a draw allocates nothing for it; only the first used_ slots are
// written, so a draw that locks nothing does not pay for clearing the rest.
class LockHelper {
public:
    LockHelper() = default;
    LockHelper(const LockHelper&) = delete;
    LockHelper& operator=(const LockHelper&) = delete;
    ~LockHelper()
    {
        for (size_t i = 0; i < used_; ++i)
            slots_[i]->unlock();
    }

    void lockItem(IRenderTarget& target)
    {
        if (!target.lockable())
            return;
        for (size_t i = 0; i < used_; ++i)
            if (slots_[i] == &target)
                return;
        if (used_ == slots_.size())
            Details::ThrowStream("Ran out of lock cache space");
        target.lock();
        slots_[used_++] = &target;
    }

    // A render texture that an entity samples is locked for the draw like the target itself.
    void lockTreeItems(const IEntity& root)
    {
        walkEntityTree(root, Unit{}, [this](const IEntity& entity, Unit, Unit&) {
            if (const std::shared_ptr<ITexture>& texture = entity.texture())
                if (IRenderTarget* target = texture->renderTargetCPtr())
                    lockItem(*target);
            return true;
        });
    }

private:
    struct Unit {};

    std::array<IRenderTarget*, 20> slots_;
    size_t used_ = 0;
};

// What every draw does before the backend's: the target takes its current size, then it and
// every render texture an item samples are locked. Inlined into both draws: a call of its own
// was a tenth of a one-entity draw.
[[gnu::always_inline]] inline void prepareDraw(const IRenderPass& pass, LockHelper& locks)
{
    IRenderTarget& target = *pass.target();
    target.setSize(target.computeCurrentSize(target.size()));
    locks.lockItem(target);
    for (const IRenderPass::DrawItem& item : pass.items())
        if (item.entity)
            locks.lockTreeItems(*item.entity);
}

// Pass addresses a message was written for. Never shrinks, so a new pass at a reused address
// stays silent: a message per pass object, not per frame.
class OncePerPass {
public:
    bool firstTime(const IRenderPass* pass)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.insert(pass).second;
    }

private:
    std::mutex mutex_;
    std::unordered_set<const IRenderPass*> seen_;
};

// Never destroyed: a pass may draw on another thread while the process exits.
OncePerPass& needlessFenceReported()
{
    static OncePerPass* const set = new OncePerPass;
    return *set;
}

OncePerPass& missingVsyncReported()
{
    static OncePerPass* const set = new OncePerPass;
    return *set;
}

std::string typeNameOf(const IRenderPass& pass)
{
    const char* name = typeid(pass).name();
    return name[0] == '*' ? name + 1 : name;
}

// The rare paths of a draw live out of line, so that the frame of every draw stays small.
void reportNeedlessFence(const IRenderPass& pass)
{
    if (needlessFenceReported().firstTime(&pass))
        Log(LogLevel::Error) << "Backend returned needless fence";
}

void reportMissingVsync(const IRenderPass& pass)
{
    if (missingVsyncReported().firstTime(&pass))
        Log(LogLevel::Error) << "No vsync available in " << typeNameOf(pass) << ", things will not go smoothly.";
}

// Holds the timer, not the pass, so calling it after the pass is gone is safe.
IRenderPass::Waiter fallbackWaiter(std::shared_ptr<DtCalculator> timer)
{
    return [timer = std::move(timer)]() {
        std::this_thread::sleep_for(kFallbackWait); // resumes after signal interruptions
        const auto now = std::chrono::system_clock::now();
        return VSyncTimingInfo{now, IRenderPass::frameIntervalOf(*timer, now)};
    };
}

} // namespace

IRenderPass::IRenderPass(std::shared_ptr<IRenderTarget> target)
    : IBase(NotNull<std::shared_ptr<IRenderTarget>>(target)->backend()), target_(std::move(target)),
      frameTimer_(std::make_shared<DtCalculator>())
{
}

IRenderPass::~IRenderPass() = default;

void IRenderPass::add(std::shared_ptr<ICamera> camera)
{
    if (!camera)
        Details::ThrowStream("Null camera");
    if (camera->backend() != backend())
        Details::ThrowStream("Backend mismatch for camera");
    items_.push_back(DrawItem{std::move(camera), nullptr});
}

void IRenderPass::add(std::shared_ptr<IEntity> entity)
{
    if (!entity)
        Details::ThrowStream("Null entity");
    if (entity->backend() != backend())
        Details::ThrowStream("Backend mismatch for entity");
    items_.push_back(DrawItem{nullptr, std::move(entity)});
}

void IRenderPass::removeExistingItems()
{
    items_.clear();
}

VSyncTimingInfo IRenderPass::draw(LoadAction action)
{
    return drawAndFenceImpl(action, true)();
}

IRenderPass::Waiter IRenderPass::drawAndFence(LoadAction action)
{
    return drawAndFenceImpl(action, true);
}

void IRenderPass::drawWithoutWaiting(LoadAction action)
{
    // The waiter rules of drawAndFenceImpl for a draw that does not wait, without handing a
    // waiter back: this is the per-frame call of the compositor client.
    LockHelper locks;
    try {
        prepareDraw(*this, locks);
        if (drawImpl(action, false))
            reportNeedlessFence(*this);
    } catch (...) {
        Details::ThrowStream("Rendering error: ") << CurrentExceptionMessage();
    }
}

glm::ivec2 IRenderPass::targetSize() const
{
    return target_->size();
}

std::chrono::microseconds IRenderPass::computeFrameInterval(std::chrono::system_clock::time_point now)
{
    return frameIntervalOf(*frameTimer_, now);
}

std::chrono::microseconds IRenderPass::frameIntervalOf(DtCalculator& timer, std::chrono::system_clock::time_point now)
{
    return std::chrono::microseconds(timer.update(now, kMaxFrameStepUs, kFirstFrameStepUs));
}

void IRenderPass::printHierarchy() const
{
    std::ostringstream out;
    out << "-- Rendering Hierarchy:\n";
    for (const DrawItem& item : items_) {
        if (item.camera)
            out << "Camera\n";
        else if (item.entity)
            item.entity->printHierarchy(out, 0);
    }
    Log(LogLevel::Debug) << out.str();
}

IRenderPass::Waiter IRenderPass::drawAndFenceImpl(LoadAction action, bool wait)
{
    // Declared outside the handler: whatever fails, the targets locked so far are unlocked
    // before the error leaves.
    LockHelper locks;
    try {
        prepareDraw(*this, locks);
        Waiter waiter = drawImpl(action, wait);
        if (!wait && waiter) {
            reportNeedlessFence(*this);
            return nullptr;
        }
        if (wait && !waiter) {
            reportMissingVsync(*this);
            return fallbackWaiter(frameTimer_);
        }
        return waiter;
    } catch (...) {
        Details::ThrowStream("Rendering error: ") << CurrentExceptionMessage();
    }
}

} // namespace Veyr
