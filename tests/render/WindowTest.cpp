// The window factories of the Linux build, the null window, and the input enumerations' texts.
#include "render/NullWindow.h"
#include "render/HmdDisplayInfo.h"
#include "render/Window.h"
#include "render/WindowCreateParams.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace Veyr;
using namespace VeyrTest;

// The factory's result is checked through the IWindow interface, and a cast confirms the concrete
// type behind it. The requested position is set but only the size is read back.
TEST(WindowTest, CreateGivesANullWindowOfTheRequestedSize)
{
    WindowCreateParams defaults;
    EXPECT_EQ(defaults.size, glm::ivec2(1280, 800));
    EXPECT_FALSE(defaults.position.hasValue());
    EXPECT_EQ(IWindow::create(defaults)->contentSize(), glm::ivec2(1280, 800));

    WindowCreateParams params;
    params.title = skipLocalization("Mirror");
    params.size = {320, 200};
    params.position = glm::ivec2(10, 10);
    std::unique_ptr<IWindow> window = IWindow::create(params);
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(window, nullptr);
    EXPECT_NE(dynamic_cast<NullWindow*>(window.get()), nullptr);
    EXPECT_EQ(window->contentSize(), glm::ivec2(320, 200));
    EXPECT_FALSE(window->quitRequested());
    EXPECT_FALSE(window->refreshRate().hasValue());
    // The rate is read on both sides of this call: an update check must leave it empty too.
    window->checkForRefreshRateUpdate();
    EXPECT_FALSE(window->refreshRate().hasValue());
    EXPECT_EQ(window->nativeHandleWin32(), nullptr);
    EXPECT_EQ(window->nativeHandleApple(), nullptr);

    // Nothing feeds it, but requests and collection work.
    window->requestKeyboardInput({'A'});
    window->requestMouseInput();
    // This has to come before addDropEvent(), since a path dropped without the request is not
    // queued.
    window->requestDragAndDrop();
    window->addDropEvent("/tmp/dropped.png");
    auto events = window->getAndClearEvents();
    // The drop is the single event, so the three requests queue nothing themselves. Stopping here
    // on a wrong count keeps events[0] in range.
    ASSERT_EQ(events.size(), 1u);
    // A cast to a reference throws on a wrong event type, where a pointer cast would give null.
    EXPECT_EQ(dynamic_cast<WindowEventDragAndDrop&>(*events[0]).filePath, "/tmp/dropped.png");

    std::unique_ptr<NullWindow> null = IWindow::createNullWindow(params);
    EXPECT_EQ(null->contentSize(), glm::ivec2(320, 200));
    EXPECT_FALSE(null->quitRequested());
}

TEST(WindowTest, NoWindowOnAnExtendedHeadsetDisplay)
{
    // The return type is spelled out because a deduced one would drop the reference, and a stream
    // cannot be copied.
    IWindow::LogCallback log = [](LogLevel) -> std::ostream& { return std::cerr; };
    // One default-constructed display and one with names and a 2560 x 1440 resolution: both must
    // give null.
    const HmdDisplayInfo displays[] = {{}, {{"VEYR HMD", "VEYR-2"}, {2560, 1440}}};
    for (const HmdDisplayInfo& display : displays)
        EXPECT_EQ(IWindow::createOnExtendedHMD(skipLocalization("Headset"), display, log), nullptr);
}

// A named value prints as Type::Name and one without a name as Type(number), with the sign kept,
// as in MouseButton(-8).
TEST(WindowTest, EnumerationTexts)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {stringForEnumImpl(KeyEventType::KeyDown), "KeyEventType::KeyDown"},
        {stringForEnumImpl(KeyEventType::KeyUp), "KeyEventType::KeyUp"},
        {stringForEnumImpl(static_cast<KeyEventType>(2)), "KeyEventType(2)"},
        {stringForEnumImpl(MouseButton::None), "MouseButton::None"},
        {stringForEnumImpl(MouseButton::Left), "MouseButton::Left"},
        {stringForEnumImpl(MouseButton::Right), "MouseButton::Right"},
        {stringForEnumImpl(MouseButton::Middle), "MouseButton::Middle"},
        {stringForEnumImpl(static_cast<MouseButton>(3)), "MouseButton(3)"},
        {stringForEnumImpl(static_cast<MouseButton>(-8)), "MouseButton(-8)"},
        // Log lines and thrown messages find the texts through the append operators.
        {thrownText([] { Details::ThrowStream("button ") << static_cast<MouseButton>(3); }), "button MouseButton(3)"},
        {thrownText([] { Details::ThrowStream("key ") << KeyEventType::KeyUp; }), "key KeyEventType::KeyUp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.expected);
}
