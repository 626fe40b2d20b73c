// The desktop in memory: alerts answer from a script and are recorded with the thread they
// were made and shown on, the workspace records the addresses it is given, and the timebase
// reports what a test set.
#include "common/macos/DesktopServices.h"
#include "common/macos/Timebase.h"
#include "platform/macos/standin/DesktopControls.h"

#include <deque>
#include <mutex>

namespace Veyr {

namespace {

// Keeps one process-wide state behind a single mutex, with test controls on one side and the
// desktop and timebase calls on the other. The controls set the script, the missing-class flags
// and the timebase, and read back copies of what was recorded. On the other side a caller looks up
// a class, gets an alert or the shared workspace from it, and showing the alert or opening an
// address appends to the record. The mutex is not recursive, so a function that holds it must not
// call another that locks it.
struct DesktopState {
    std::mutex mutex;
    std::deque<long> script;
    std::vector<MacStandIn::ShownAlert> shown;
    std::vector<MacStandIn::OpenedUrl> opened;
    bool alertClassRemoved = false;
    bool workspaceClassRemoved = false;
    MacPlatform::TimebaseRatio timebase{1, 1};
    int timebaseResult = 0;
};

// Takes no lock itself: callers hold the mutex before they touch the other fields. The instance is
// built on first use, which the language makes safe across threads.
DesktopState& state()
{
    // Never destroyed: a main-loop job may still reach it while the process exits.
    static DesktopState& instance = *new DesktopState;
    return instance;
}

// A null utf8() becomes an empty text, since a std::string must not be built from a null pointer.
std::string textOf(const MacPlatform::MacText& text) { return text.utf8() ? text.utf8() : ""; }

// The record stays in the alert, outside the mutex, until runModal copies it; an alert that is
// never shown leaves no trace.
class StandInAlert final : public MacPlatform::Alert {
public:
    StandInAlert() { record_.madeOn = std::this_thread::get_id(); }
    void setMessageText(const MacPlatform::MacText& text) override { record_.messageText = textOf(text); }
    void setInformativeText(const MacPlatform::MacText& text) override { record_.informativeText = textOf(text); }
    void addButton(const MacPlatform::MacText& title) override { record_.buttons.push_back(textOf(title)); }
    // Returns at once instead of waiting for a user. With the script {1001, 1002}, three calls
    // return 1001, 1002 and then 1000. Showing the same alert twice records it twice and uses up
    // two answers.
    long runModal() override
    {
        record_.shownOn = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(state().mutex);
        state().shown.push_back(record_);
        if (state().script.empty())
            return 1000;
        const long result = state().script.front();
        state().script.pop_front();
        return result;
    }

private:
    MacStandIn::ShownAlert record_;
};

class StandInAlertClass final : public MacPlatform::AlertClass {
public:
    // release() passes the new alert's reference to the caller, who must drop it.
    MacPlatform::Alert* make() override { return makeMacObject<StandInAlert>().release(); }
};

class StandInUrl final : public MacPlatform::Url {
public:
    explicit StandInUrl(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class StandInWorkspace final : public MacPlatform::Workspace {
public:
    bool open(const MacPlatform::Url* url) override
    {
        if (!url)
            return false;
        std::lock_guard<std::mutex> lock(state().mutex);
        // The cast is unchecked; it holds because urlFromText makes only StandInUrl objects.
        state().opened.push_back({static_cast<const StandInUrl*>(url)->text(), std::this_thread::get_id()});
        return true;
    }
};

class StandInWorkspaceClass final : public MacPlatform::WorkspaceClass {
public:
    MacPlatform::Workspace& shared() override { return workspace_; }

private:
    StandInWorkspace workspace_;
};

} // namespace

namespace MacPlatform::Desktop {

AlertClass* findAlertClass()
{
    static StandInAlertClass alertClass;
    std::lock_guard<std::mutex> lock(state().mutex);
    // The flag counts at lookup only: a pointer obtained earlier keeps working after the class is
    // removed.
    return state().alertClassRemoved ? nullptr : &alertClass;
}

WorkspaceClass* findWorkspaceClass()
{
    static StandInWorkspaceClass workspaceClass;
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().workspaceClassRemoved ? nullptr : &workspaceClass;
}

Url* urlFromText(const MacText& text)
{
    // An address names its scheme before a colon; other texts make no address.
    const std::string address = textOf(text);
    if (address.find(':') == std::string::npos)
        return nullptr;
    return makeMacObject<StandInUrl>(address).release();
}

} // namespace MacPlatform::Desktop

namespace MacPlatform::Timebase {

int read(TimebaseRatio& ratio)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // On a failing result the caller's ratio is left untouched.
    if (state().timebaseResult != 0)
        return state().timebaseResult;
    ratio = state().timebase;
    return 0;
}

} // namespace MacPlatform::Timebase

namespace MacStandIn {

void scriptAlertResults(std::vector<long> results)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Replaces answers still unused rather than adding to them.
    state().script.assign(results.begin(), results.end());
}

std::vector<ShownAlert> shownAlerts()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // The copy is made before the lock is released, so later alerts do not change it.
    return state().shown;
}

void removeAlertClass(bool removed)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().alertClassRemoved = removed;
}

void removeWorkspaceClass(bool removed)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().workspaceClassRemoved = removed;
}

std::vector<OpenedUrl> openedUrls()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().opened;
}

void setTimebase(uint32_t numerator, uint32_t denominator, int result)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().timebase = {numerator, denominator};
    state().timebaseResult = result;
}

void resetDesktop()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().script.clear();
    state().shown.clear();
    state().opened.clear();
    state().alertClassRemoved = false;
    state().workspaceClassRemoved = false;
    state().timebase = {1, 1};
    state().timebaseResult = 0;
}

} // namespace MacStandIn

} // namespace Veyr
