// The input filter and queue every window shares, driven through a test window as a platform
// window's event thread would drive it.
// ctest-labels: threads
#include "render/WindowBase.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

class TestWindow : public WindowBase {
public:
    glm::ivec2 contentSize() const override { return {640, 480}; }
    bool quitRequested() const override { return false; }
    void enableDragAndDrop() override { ++dragAndDropHooks; }
    void enableMouseInput() override { ++mouseInputHooks; }

    int dragAndDropHooks = 0;
    int mouseInputHooks = 0;
};

std::string position(glm::ivec2 p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// One line per event, naming its dynamic type, so that a wrong class shows in the comparison.
std::string describe(const WindowEvent& event)
{
    if (auto* e = dynamic_cast<const WindowEventKeyDown*>(&event))
        return "KeyDown " + std::to_string(e->key);
    if (auto* e = dynamic_cast<const WindowEventKeyUp*>(&event))
        return "KeyUp " + std::to_string(e->key);
    if (auto* e = dynamic_cast<const WindowEventMouseMove*>(&event))
        return "Move " + position(e->position);
    if (auto* e = dynamic_cast<const WindowEventMouseButtonDown*>(&event))
        return "ButtonDown " + stringForEnumImpl(e->button) + " " + position(e->position);
    if (auto* e = dynamic_cast<const WindowEventMouseButtonUp*>(&event))
        return "ButtonUp " + stringForEnumImpl(e->button) + " " + position(e->position);
    if (auto* e = dynamic_cast<const WindowEventDragAndDrop*>(&event))
        return "Drop " + e->filePath;
    return "unknown";
}

std::vector<std::string> collect(WindowBase& window)
{
    std::vector<std::string> lines;
    for (const auto& event : window.getAndClearEvents())
        lines.push_back(describe(*event));
    return lines;
}

size_t countLines(const LogCapture& capture, LogLevel level, const std::string& text)
{
    size_t count = 0;
    for (const auto& line : capture.lines())
        count += line.first == level && line.second == text;
    return count;
}

} // namespace

// What each sequence of user requests and platform input leaves in the queue, and what the key
// handler answers.
TEST(WindowBaseTest, InputIsQueuedOnlyWhenRequested)
{
    const Optional<glm::ivec2> none;
    struct Case {
        const char* name;
        std::function<void(TestWindow&, std::vector<bool>&)> run;
        std::vector<bool> keyResults;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"an unrequested key gives false and queues nothing",
         [](TestWindow& w, std::vector<bool>& r) {
             r.push_back(w.handleKeyEvent('A', KeyEventType::KeyDown));
             r.push_back(w.handleKeyEvent('A', KeyEventType::KeyUp));
         },
         {false, false},
         {}},
        {"a requested key queues KeyDown then KeyUp; any type but 0 is KeyUp",
         [](TestWindow& w, std::vector<bool>& r) {
             w.requestKeyboardInput({'A', 9});
             r.push_back(w.handleKeyEvent('A', KeyEventType::KeyDown));
             r.push_back(w.handleKeyEvent('A', KeyEventType::KeyUp));
             r.push_back(w.handleKeyEvent(9, static_cast<KeyEventType>(7)));
             r.push_back(w.handleKeyEvent('B', KeyEventType::KeyDown));
         },
         {true, true, true, false},
         {"KeyDown 65", "KeyUp 65", "KeyUp 9"}},
        {"repeated and empty key requests change nothing",
         [](TestWindow& w, std::vector<bool>& r) {
             w.requestKeyboardInput({'A', 'A'});
             w.requestKeyboardInput({});
             w.requestKeyboardInput({'A'});
             r.push_back(w.handleKeyEvent('A', KeyEventType::KeyDown));
             r.push_back(w.handleKeyEvent(' ', KeyEventType::KeyDown));
         },
         {true, false},
         {"KeyDown 65"}},
        {"a move before the request queues nothing but feeds a later positionless button",
         [&](TestWindow& w, std::vector<bool>&) {
             w.handleMouseMove({10, 20});
             w.handleMouseButtonDown(MouseButton::Left, glm::ivec2(1, 2));
             w.handleMouseMove({30, 40});
             w.requestMouseInput();
             w.handleMouseButtonDown(MouseButton::Right, none);
             w.handleMouseButtonUp(MouseButton::Right, none);
         },
         {},
         {"ButtonDown MouseButton::Right 30,40", "ButtonUp MouseButton::Right 30,40"}},
        {"a positionless button before any move reports (-1, -1)",
         [&](TestWindow& w, std::vector<bool>&) {
             w.requestMouseInput();
             w.handleMouseButtonUp(MouseButton::Middle, none);
         },
         {},
         {"ButtonUp MouseButton::Middle -1,-1"}},
        {"a button's own position becomes the last one",
         [&](TestWindow& w, std::vector<bool>&) {
             w.requestMouseInput();
             w.handleMouseButtonDown(MouseButton::Left, glm::ivec2(5, 6));
             w.handleMouseButtonUp(MouseButton::Left, none);
             w.handleMouseMove({7, 8});
             w.handleMouseButtonDown(MouseButton::None, none);
         },
         {},
         {"ButtonDown MouseButton::Left 5,6", "ButtonUp MouseButton::Left 5,6", "Move 7,8",
          "ButtonDown MouseButton::None 7,8"}},
        {"drops only after the request, never with an empty path",
         [](TestWindow& w, std::vector<bool>&) {
             w.addDropEvent("/tmp/before.png");
             w.requestDragAndDrop();
             w.addDropEvent("");
             w.addDropEvent("/tmp/after.png");
         },
         {},
         {"Drop /tmp/after.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window;
        std::vector<bool> results;
        c.run(window, results);
        EXPECT_EQ(results, c.keyResults);
        EXPECT_EQ(collect(window), c.events);
        EXPECT_TRUE(window.getAndClearEvents().empty());
    }
}

// The three warnings name what was dropped; none of them queues anything.
TEST(WindowBaseTest, DroppedFilesAreReported)
{
    LogCapture capture;
    TestWindow window;
    window.addDropEvent("/home/user/scene.glb");
    window.addDropEvent("");
    window.requestDragAndDrop();
    window.addDropEvent("");
    EXPECT_TRUE(window.getAndClearEvents().empty());
    EXPECT_EQ(countLines(capture, LogLevel::Warning,
                         "Ignoring dropped file because addDropEvent() not called: /home/user/scene.glb"),
              1u);
    EXPECT_EQ(countLines(capture, LogLevel::Warning, "File drop with empty path"), 2u);
}

// The 257th event is dropped with one warning (the key still counts as handled), and the
// queue takes events again once the 256 are collected.
TEST(WindowBaseTest, QueueHoldsAtMost256Events)
{
    LogCapture capture;
    TestWindow window;
    window.requestKeyboardInput({'K'});
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(window.handleKeyEvent('K', KeyEventType::KeyDown));
    EXPECT_EQ(countLines(capture, LogLevel::Warning, "Full queue, skippin event"), 0u);
    EXPECT_TRUE(window.handleKeyEvent('K', KeyEventType::KeyUp));
    EXPECT_EQ(countLines(capture, LogLevel::Warning, "Full queue, skippin event"), 1u);

    auto events = window.getAndClearEvents();
    ASSERT_EQ(events.size(), 256u);
    for (const auto& event : events)
        EXPECT_EQ(describe(*event), "KeyDown 75");
    EXPECT_TRUE(window.handleKeyEvent('K', KeyEventType::KeyUp));
    EXPECT_EQ(collect(window), std::vector<std::string>{"KeyUp 75"});
    EXPECT_EQ(countLines(capture, LogLevel::Warning, "Full queue, skippin event"), 1u);
}

// Each enabling hook runs once, however often its input is requested.
TEST(WindowBaseTest, RequestsRunTheirHookOnce)
{
    TestWindow window;
    for (int i = 0; i < 3; ++i) {
        window.requestDragAndDrop();
        window.requestMouseInput();
    }
    EXPECT_EQ(window.dragAndDropHooks, 1);
    EXPECT_EQ(window.mouseInputHooks, 1);
}

// An event thread queues all kinds of input while the user's thread requests it piece by piece
// and collects; events arrive in order, and only what was requested. Whichever thread the
// scheduler runs first, the two meet: the event thread goes on past its rounds until the user's
// thread has seen a move, and the user's thread collects at least once and ends on a pass that
// finds nothing after the event thread is done. (An event thread done before the first request
// once left nothing to collect and no request made.)
TEST(WindowBaseTest, EventThreadAndUserThreadMeet)
{
    LogCapture capture; // the full-queue warnings stay out of the test's output
    TestWindow window;
    std::atomic<bool> done{false};
    std::atomic<bool> moveSeen{false};
    constexpr int rounds = 5000;
    // Ends the event thread of a run whose mouse request never takes effect; far beyond any
    // stall of the user's thread.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread events([&] {
        for (int i = 0; i < rounds || (!moveSeen && std::chrono::steady_clock::now() < giveUp); ++i) {
            window.handleKeyEvent(static_cast<uint8_t>('A' + i % 4), i % 2 ? KeyEventType::KeyUp : KeyEventType::KeyDown);
            window.handleMouseMove({i, -i});
            if (i % 3 == 0)
                window.handleMouseButtonDown(MouseButton::Left, Optional<glm::ivec2>());
            if (i % 1000 == 0)
                window.addDropEvent("/tmp/file" + std::to_string(i));
        }
        done = true;
    });

    std::vector<std::string> seen;
    int lastMove = -1;
    bool keysRequested = false;
    bool finished = false;
    do {
        // Read before collecting: once it is set, this pass takes all there will be.
        finished = done;
        seen.clear();
        if (!keysRequested) {
            window.requestKeyboardInput({'A', 'C'});
            keysRequested = true;
        }
        window.requestMouseInput();
        window.requestDragAndDrop();
        for (const auto& event : window.getAndClearEvents()) {
            seen.push_back(describe(*event));
            if (auto* key = dynamic_cast<const WindowEventKey*>(event.get().get())) {
                EXPECT_TRUE(key->key == 'A' || key->key == 'C') << seen.back();
            }
            if (auto* move = dynamic_cast<const WindowEventMouseMove*>(event.get().get())) {
                EXPECT_GT(move->position.x, lastMove);
                EXPECT_EQ(move->position.y, -move->position.x);
                lastMove = move->position.x;
                moveSeen = true;
            }
        }
        std::this_thread::yield();
    } while (!finished || !seen.empty());
    events.join();
    EXPECT_EQ(window.mouseInputHooks, 1);
    EXPECT_EQ(window.dragAndDropHooks, 1);
    EXPECT_GE(lastMove, 0);
}
