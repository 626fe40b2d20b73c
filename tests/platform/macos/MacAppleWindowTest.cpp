// Windows of the stand-in window server: what a window is made with, its size in points, the
// input its delegate queues (keys, clicks, moves, close, drops), a late event after the window
// went, and the two ways making one can fail.
// ctest-labels: threads
#include "platform/macos/AppleWindow.h"

#include "common/Localization.h"
#include "common/Log.h"
#include "common/macos/MacText.h"
#include "platform/macos/WindowSystem.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "render/NullWindow.h"
#include "render/WindowCreateParams.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using MacPlatform::MacPoint;
using MacPlatform::MacWindow;
using MacPlatform::PasteboardType;
using MacStandIn::MouseMessage;

namespace {

// The default size matters to tests that pass none: with a height of 800, a click at server y 797
// is expected at y 3.
WindowCreateParams titled(const std::string& title, glm::ivec2 size = {1280, 800})
{
    WindowCreateParams params;
    params.title = skipLocalization(title);
    params.size = size;
    return params;
}

// The pointer carries no ownership. A test that reads the window after destroying its AppleWindow
// has to retain the result first.
MacWindow* native(IWindow& window) { return MacStandIn::windowOf(window.nativeHandleApple()); }

// The queued events as text, oldest first.
std::vector<std::string> describe(std::vector<WindowEventPtr> events)
{
    std::vector<std::string> lines;
    for (const WindowEventPtr& event : events) {
        // Unwraps to a raw pointer, which the chain of casts below needs: a pointer cast that does
        // not match gives null and falls through to the next type.
        const WindowEvent* e = event.get().get();
        auto at = [](glm::ivec2 p) { return " " + std::to_string(p.x) + "," + std::to_string(p.y); };
        // Keys and buttons are printed as numbers, so 'A' reads "keydown 65". An event of a type
        // not listed here adds no line, so it would show only as a missing entry.
        if (auto* down = dynamic_cast<const WindowEventKeyDown*>(e))
            lines.push_back("keydown " + std::to_string(down->key));
        else if (auto* up = dynamic_cast<const WindowEventKeyUp*>(e))
            lines.push_back("keyup " + std::to_string(up->key));
        else if (auto* move = dynamic_cast<const WindowEventMouseMove*>(e))
            lines.push_back("move" + at(move->position));
        else if (auto* press = dynamic_cast<const WindowEventMouseButtonDown*>(e))
            lines.push_back("down " + std::to_string(static_cast<int>(press->button)) + at(press->position));
        else if (auto* release = dynamic_cast<const WindowEventMouseButtonUp*>(e))
            lines.push_back("up " + std::to_string(static_cast<int>(release->button)) + at(release->position));
        else if (auto* drop = dynamic_cast<const WindowEventDragAndDrop*>(e))
            lines.push_back("drop " + drop->filePath);
    }
    return lines;
}

// Each test ends with a count of what is still alive, so windows and retained references have to
// be locals of the test body, gone before TearDown runs.
class MacAppleWindowTest : public ::testing::Test {
protected:
    // The scale of 2 keeps points and pixels apart: a window 1280 points wide has a backing 2560
    // wide, so a size reported in pixels would fail.
    void SetUp() override { MacStandIn::setScreens({{{{0, 0}, {1440, 900}}, "Built-in", 2.0}}); }

    void TearDown() override
    {
        // Lifted first, in case a test left through a failed assertion with blocks still refused.
        // The main loop is drained next, because a window's close is handed to the main thread and
        // may still wait there; counting before that would report objects about to be released.
        MacStandIn::refuseHeapBlocks(false);
        MacStandIn::drainMainLoop();
        EXPECT_EQ(MacWindow::liveCount(), 0) << "every window released once";
        EXPECT_EQ(MacPlatform::WindowResponder::liveCount(), 0) << "every delegate released once";
        EXPECT_EQ(MacPlatform::MacEvent::liveCount(), 0);
        EXPECT_EQ(MacPlatform::MacText::liveCount(), 0);
        // Checked after the drain as well, so the calls made by queued work are covered too.
        EXPECT_EQ(MacStandIn::callsOffMainLoop(), 0u) << "the window server was called off the main thread";
    }

    // As a member it is built before SetUp, so messages from making a window are captured as well.
    // A test that expects an empty or exact log either clears it first or relies on creation being
    // silent.
    LogCapture log_;
};

// Kills the child with the first window it makes, which the window server refuses.
VEYR_CHILD_MAIN(makeRefusedWindow)
{
    // Passes each message to the parent before storing it. The process is expected to end while
    // logging its failure, and a message kept only in this child's memory would be lost with it.
    struct ToParent : LogCapture {
        void receive(LogLevel level, std::chrono::system_clock::time_point time, const std::string& message) override
        {
            answerParent(message);
            LogCapture::receive(level, time, message);
        }
    } forward;
    MacStandIn::refuseWindows(true);
    IWindow::create(titled("Refused"));
    // Reached only if the refusal did not end the process. It would then be the last line the
    // parent reads, and the parent's check of that line would fail.
    answerParent("returned");
}

// Destroys a window whose close cannot be handed to the main thread.
VEYR_CHILD_MAIN(destroyUnreachableWindow)
{
    // Made while blocks are still allowed, since creation needs one too: with blocks refused there
    // would be no window to destroy.
    auto window = std::make_unique<AppleWindow>(titled("Stranded"));
    MacStandIn::refuseHeapBlocks(true);
    // Tells the parent that creation worked, so an end after this answer belongs to the
    // destructor.
    answerParent("destroying");
    window.reset();
    answerParent("returned");
}

TEST_F(MacAppleWindowTest, AnOrdinaryWindowIsTitledShownAndMeasuredInPoints)
{
    std::unique_ptr<IWindow> window = IWindow::create(titled("Veyr ✓"));
    // IWindow::create answers some failures with a NullWindow, so a non-null result alone would
    // not prove that a real window was made.
    ASSERT_NE(dynamic_cast<AppleWindow*>(window.get()), nullptr);
    const MacStandIn::WindowRecord made = MacStandIn::windowRecord(native(*window));
    EXPECT_EQ(made.contentRect.origin.x, 0);
    EXPECT_EQ(made.contentRect.origin.y, 0);
    EXPECT_EQ(made.contentRect.size.width, 1280);
    EXPECT_EQ(made.contentRect.size.height, 800);
    EXPECT_EQ(made.style, 15u);
    EXPECT_EQ(made.backing, 2);
    EXPECT_TRUE(made.defer);
    EXPECT_EQ(made.screen, nullptr);
    EXPECT_FALSE(made.releasedWhenClosed);
    EXPECT_EQ(made.levels, std::vector<int64_t>{0});
    EXPECT_TRUE(made.titleSet);
    EXPECT_EQ(made.title, "Veyr ✓");
    EXPECT_TRUE(made.opaque);
    ASSERT_NE(made.delegate, nullptr);
    EXPECT_EQ(made.nextResponder, made.delegate);
    EXPECT_TRUE(made.orderedFront);
    EXPECT_EQ(made.orderFrontSender, MacStandIn::applicationDelegate());
    EXPECT_FALSE(made.closed);
    EXPECT_FALSE(window->quitRequested());

    // The main screen has a backing scale of 2: twice the pixels, the same points.
    EXPECT_EQ(made.backingWidth, 2560);
    EXPECT_EQ(window->contentSize(), glm::ivec2(1280, 800));
}

TEST_F(MacAppleWindowTest, AWindowOnAScreenIsBorderlessAtTheStatusLevelAndCoversIt)
{
    // The fractions tell truncation from rounding: 1440.75 has to become 1440, where rounding
    // would give 1441. The screens are set before the window is made because screenAt(1) picks the
    // second of them.
    MacStandIn::setScreens({{{{0, 0}, {1440, 900}}, "Built-in", 2.0}, {{{1440, 0}, {1440.75, 2560.5}}, "Headset", 1.0}});
    // The 1280x800 that titled() fills in has to lose to the screen's own size, as the expected
    // 1440x2560 shows.
    WindowCreateParams params = titled("Headset");
    params.screen = MacStandIn::screenAt(1);
    AppleWindow window(params);
    const MacStandIn::WindowRecord made = MacStandIn::windowRecord(native(window));
    EXPECT_EQ(made.style, 0u);
    EXPECT_EQ(made.screen, MacStandIn::screenAt(1));
    EXPECT_EQ(made.contentRect.size.width, 1440) << "the frame's size, truncated";
    EXPECT_EQ(made.contentRect.size.height, 2560);
    // The record keeps each level in the order it was set: 0 as for an ordinary window, then 25
    // for one placed on a screen.
    EXPECT_EQ(made.levels, (std::vector<int64_t>{0, 25}));
    EXPECT_EQ(window.contentSize(), glm::ivec2(1440, 2560));
}

TEST_F(MacAppleWindowTest, DestructionDetachesTheDelegateClosesAndReleasesTheWindow)
{
    auto window = std::make_unique<AppleWindow>(titled("Going"));
    // This extra reference keeps the native window alive past the reset, so its record can still
    // be read. The count of 1 at the end is this reference alone.
    MacRef<MacWindow> kept = retainMacObject(native(*window));
    window.reset();
    const MacStandIn::WindowRecord left = MacStandIn::windowRecord(kept.get());
    EXPECT_EQ(left.delegate, nullptr);
    EXPECT_TRUE(left.closed);
    EXPECT_EQ(kept->references(), 1) << "the window's own reference was released";
}

// Positions count from the content's top left in points; the window server's count from its
// bottom left.
TEST_F(MacAppleWindowTest, ClicksAndDragsArriveWithTheirButtonAndTopLeftPosition)
{
    AppleWindow window(titled("Mouse", {640, 480}));
    window.requestMouseInput();
    EXPECT_TRUE(MacStandIn::windowRecord(native(window)).acceptsMouseMoved);
    struct Case {
        MouseMessage message;
        MacPoint location;
        std::string expected;
    };
    // The expected y is 480 minus the server's y, and the flip comes before truncation: 480 -
    // 459.5 = 20.5 gives 20, while truncating 459.5 to 459 first would give 21. Drags are expected
    // as plain moves, without a button.
    const std::vector<Case> cases = {
        {MouseMessage::LeftDown, {0, 480}, "down 1 0,0"},       // top-left corner
        {MouseMessage::LeftUp, {0, 0}, "up 1 0,480"},           // bottom-left corner
        {MouseMessage::RightDown, {10.9, 459.5}, "down 2 10,20"}, // truncated toward zero
        {MouseMessage::RightUp, {10, 460}, "up 2 10,20"},
        {MouseMessage::OtherDown, {5, 5}, "down 4 5,475"},
        {MouseMessage::OtherUp, {5, 5}, "up 4 5,475"},
        {MouseMessage::Moved, {100, 80}, "move 100,400"},
        {MouseMessage::LeftDragged, {1, 479}, "move 1,1"},
        {MouseMessage::RightDragged, {2, 478}, "move 2,2"},
        {MouseMessage::OtherDragged, {3, 477}, "move 3,3"},
    };
    for (const Case& c : cases)
        MacStandIn::postMouse(native(window), c.message, c.location);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.expected);
    // One comparison checks order and count together, so a duplicated or dropped event fails as
    // surely as a wrong position.
    EXPECT_EQ(describe(window.getAndClearEvents()), expected);
}

TEST_F(MacAppleWindowTest, NoMouseEventIsQueuedBeforeMouseInputIsRequested)
{
    AppleWindow window(titled("Quiet"));
    MacStandIn::postMouse(native(window), MouseMessage::LeftDown, {1, 1});
    MacStandIn::postMouse(native(window), MouseMessage::LeftDragged, {2, 2});
    MacStandIn::postMouse(native(window), MouseMessage::Moved, {3, 3});
    EXPECT_FALSE(MacStandIn::windowRecord(native(window)).acceptsMouseMoved);
    // Clicks and drags are held back by the delegate's side as well, not just moves. They are
    // dropped rather than kept: after the request below, only the new move comes out.
    EXPECT_TRUE(window.getAndClearEvents().empty());
    window.requestMouseInput();
    MacStandIn::postMouse(native(window), MouseMessage::Moved, {3, 797});
    EXPECT_EQ(describe(window.getAndClearEvents()), std::vector<std::string>{"move 3,3"});
}

// Keys go through the key table to the keys the user asked for; the rest vanish quietly.
TEST_F(MacAppleWindowTest, RequestedKeysAreQueuedAndOthersSwallowed)
{
    AppleWindow window(titled("Keys"));
    // These are key values, not the hardware codes posted below. 0x27 is 39 and 0x0A is 10, the
    // numbers that appear in the expected text.
    window.requestKeyboardInput({'A', 0x27, 0x0A});
    // Code 0 maps to 65 and code 36 to 10. Code 10 is pressed to show that codes and values are
    // separate: taken for a value, it would add "keydown 10". The release of 36 has no press
    // before it and is still queued, so releases are not paired with presses.
    const struct {
        uint16_t code;
        bool down;
    } presses[] = {{0, true}, {39, true}, {39, false}, {53, true}, {10, true}, {1, true}, {36, false}, {200, true}};
    for (const auto& press : presses)
        MacStandIn::postKey(native(window), press.code, press.down);
    EXPECT_EQ(describe(window.getAndClearEvents()),
              (std::vector<std::string>{"keydown 65", "keydown 39", "keyup 39", "keyup 10"}));
    EXPECT_TRUE(log_.messages().empty()) << "an unknown key logs nothing";
}

TEST_F(MacAppleWindowTest, TheCloseButtonRequestsQuittingAndLeavesTheWindowOpen)
{
    AppleWindow window(titled("Close"));
    // False is the delegate's refusal to close. The request only sets the quit flag, and the
    // window stays open until its owner destroys it.
    EXPECT_FALSE(MacStandIn::postCloseRequest(native(window)));
    EXPECT_TRUE(window.quitRequested());
    EXPECT_FALSE(MacStandIn::windowRecord(native(window)).closed);
    EXPECT_TRUE(log_.contains(LogLevel::Debug, "Received window exit signal"));
}

TEST_F(MacAppleWindowTest, DroppedFilesAreQueuedInPasteboardOrderOnceDropsWereRequested)
{
    AppleWindow window(titled("Drops"));
    // The drop is answered with yes even though nothing is queued for it; the warning is its only
    // trace. The list compared at the end has no "/tmp/early", so a later request does not bring
    // it back.
    EXPECT_TRUE(MacStandIn::postDrop(native(window), std::vector<std::string>{"/tmp/early"}));
    EXPECT_TRUE(log_.contains(LogLevel::Warning,
                              "Ignoring dropped file because addDropEvent() not called: /tmp/early"));
    EXPECT_TRUE(MacStandIn::windowRecord(native(window)).draggedTypes.empty());

    window.requestDragAndDrop();
    // The repeated call has to leave the registered types as they were, not append them a second
    // time.
    window.requestDragAndDrop();
    EXPECT_EQ(MacStandIn::windowRecord(native(window)).draggedTypes,
              (std::vector<PasteboardType>{PasteboardType::Color, PasteboardType::FileNames}))
        << "registered once, colours first";
    // Every one of the 64 bits is set, so the answer rules out no drag operation.
    EXPECT_EQ(MacStandIn::postDragEnter(native(window)), ~uint64_t(0));
    EXPECT_TRUE(MacStandIn::postDrop(native(window), std::vector<std::string>{"/tmp/one", "/tmp/two é"}));
    // Answered yes with nothing to queue: no file list, an empty one, a colour alone.
    EXPECT_TRUE(MacStandIn::postDrop(native(window), {}, true));
    EXPECT_TRUE(MacStandIn::postDrop(native(window), std::vector<std::string>{}));
    EXPECT_EQ(describe(window.getAndClearEvents()), (std::vector<std::string>{"drop /tmp/one", "drop /tmp/two é"}));
}

// The window server may still hold the window, and the responder behind it, after the library
// let go; what arrives then must not touch the destroyed window.
TEST_F(MacAppleWindowTest, EventsArrivingAfterDestructionReachNothing)
{
    auto window = std::make_unique<AppleWindow>(titled("Late"));
    // All three kinds of input are requested so that the silence below means something. Without
    // the requests, keys and clicks would be discarded even by a living window.
    window->requestMouseInput();
    window->requestDragAndDrop();
    window->requestKeyboardInput({'A'});
    MacRef<MacWindow> kept = retainMacObject(native(*window));
    window.reset();
    EXPECT_EQ(MacPlatform::WindowResponder::liveCount(), 1) << "still the window's next responder";

    // Drops what creation and destruction may have logged, leaving the final check to the late
    // events alone.
    log_.clear();
    MacStandIn::postKey(kept.get(), 0, true);
    MacStandIn::postMouse(kept.get(), MouseMessage::LeftDown, {1, 1});
    MacStandIn::postMouse(kept.get(), MouseMessage::Moved, {1, 1});
    EXPECT_TRUE(MacStandIn::postCloseRequest(kept.get())) << "without a delegate nothing holds it open";
    // A living window answers yes to a drop, even one it ignores, so this no shows that nobody
    // took it.
    EXPECT_FALSE(MacStandIn::postDrop(kept.get(), std::vector<std::string>{"/tmp/late"}));
    EXPECT_TRUE(log_.messages().empty());
    // Releases the window, and with it the responder it still held; TearDown then expects both
    // counts at zero.
    kept.reset();
}

TEST_F(MacAppleWindowTest, AFailureBeforeTheMainThreadGivesANullWindowOfTheRequestedSize)
{
    // With no block to carry the work to the main thread, creation fails on the calling side,
    // where it is caught, logged once and replaced by a NullWindow. A failure on the main thread
    // itself ends the process instead, as the refused window's test shows.
    MacStandIn::refuseHeapBlocks(true);
    std::unique_ptr<IWindow> window = IWindow::create(titled("Fallback", {640, 480}));
    MacStandIn::refuseHeapBlocks(false);
    ASSERT_NE(dynamic_cast<NullWindow*>(window.get()), nullptr);
    EXPECT_EQ(window->contentSize(), glm::ivec2(640, 480));
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_EQ(log_.messages()[0].first, LogLevel::Error);
    // Searching from position 0 makes this a prefix test, so the rest of the message may vary.
    EXPECT_EQ(log_.messages()[0].second.rfind("Unable to create window: null ptr", 0), 0u) << log_.messages()[0].second;
}

TEST_F(MacAppleWindowTest, ARefusedWindowEndsTheProcessFromTheMainThread)
{
    ChildProcess child("makeRefusedWindow");
    std::vector<std::string> lines;
    // An empty answer marks the end of the child's output. Other messages may precede the fatal
    // one, so all are collected and only the last is judged.
    for (std::string line = child.answer(); !line.empty(); line = child.answer())
        lines.push_back(line);
    EXPECT_EQ(child.wait(), 123);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Fatal error in PerformBlock: null ptr", 0), 0u) << lines.back();
}

TEST_F(MacAppleWindowTest, ADestructionThatCannotReachTheMainThreadEndsTheProcess)
{
    ChildProcess child("destroyUnreachableWindow");
    EXPECT_EQ(child.answer(), "destroying");
    // Empty because the child ended without sending "returned".
    EXPECT_EQ(child.answer(), "") << "the destructor returned";
    // Death by signal is told apart from an exit status by the 1000 added to the signal's number;
    // the refused window's child, which exits, gives a plain 123.
    EXPECT_EQ(child.wait(), 1000 + SIGABRT);
}

} // namespace
