// A pass binds one render target to an ordered list of cameras and entity trees and draws
// them: resizing, locking sampled targets, and the rules for the waiter a draw returns.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TimeUtils.h"
#include "render/GlmLayout.h"
#include "render/RenderEnums.h"
#include "render/RenderingBackend.h"

#include <glm/vec2.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace Veyr {

class ICamera;
class IEntity;
class IRenderTarget;

struct VEYR_EXPORT VSyncTimingInfo {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> vsyncTime;
    std::chrono::microseconds frameInterval{0};
};

// Made by IRenderTarget::createRenderPass and owned by its caller. A pass, its target and its
// items are used by one thread at a time; passes of different backends may draw on different
// threads at once (the only state they share is guarded here).
class VEYR_EXPORT IRenderPass : public IBase {
public:
    // Exactly one of the two is set.
    struct DrawItem {
        std::shared_ptr<ICamera> camera;
        std::shared_ptr<IEntity> entity;
    };
    // Blocks until the GPU has finished the frame, then gives its timing.
    using Waiter = std::function<VSyncTimingInfo()>;

    explicit IRenderPass(std::shared_ptr<IRenderTarget> target);
    IRenderPass(const IRenderPass&) = delete;
    IRenderPass& operator=(const IRenderPass&) = delete;
    virtual ~IRenderPass();

    // Both throw for a null item ("Null camera", "Null entity") and for one of another
    // backend ("Backend mismatch for camera", "... for entity"), leaving the items as they were.
    virtual void add(std::shared_ptr<ICamera> camera);
    virtual void add(std::shared_ptr<IEntity> entity);
    virtual void removeExistingItems();
    // Draws every item into the target; with wait set returns a waiter (or nothing when the
    // backend has no frame timing), without it returns nothing.
    virtual Waiter drawImpl(LoadAction action, bool wait) = 0;

    // The three throw "Rendering error: <reason>" with every lock released.
    VSyncTimingInfo draw(LoadAction action);
    Waiter drawAndFence(LoadAction action);
    void drawWithoutWaiting(LoadAction action);

    glm::ivec2 targetSize() const;
    const std::shared_ptr<IRenderTarget>& target() const { return target_; }
    const std::vector<DrawItem>& items() const { return items_; }
    // Microseconds since the previous call: 16000 the first time, at most 50000.
    std::chrono::microseconds computeFrameInterval(std::chrono::system_clock::time_point now);
    // The same step on a timer held apart from its pass.
    static std::chrono::microseconds frameIntervalOf(DtCalculator& timer, std::chrono::system_clock::time_point now);
    // One Debug message: the items in order, each entity as its tree.
    void printHierarchy() const;

protected:
    // The timer behind computeFrameInterval, for waiters that may run after the pass is gone:
    // they hold the timer, never the pass.
    const std::shared_ptr<DtCalculator>& frameTimer() const { return frameTimer_; }

private:
    Waiter drawAndFenceImpl(LoadAction action, bool wait);

    std::shared_ptr<IRenderTarget> target_;
    std::vector<DrawItem> items_;
    // Shared with the fallback waiter, which may run after the pass is gone.
    std::shared_ptr<DtCalculator> frameTimer_;
};

} // namespace Veyr
