// The yes/no question as the desktop's own modal alert on the main thread, and addresses
// opened through the desktop's workspace.
#include "common/DesktopDialog.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/NotNull.h"
#include "common/Optional.h"
#include "common/ThrowStream.h"
#include "common/macos/DesktopServices.h"
#include "common/macos/GuiThread.h"
#include "common/macos/TextBridge.h"

namespace Veyr {

namespace {

// What a modal alert answers for the first and the second button added to it.
constexpr long firstButtonResult = 1000;
constexpr long secondButtonResult = 1001;

} // namespace

bool makeYesNoDialog(const LocalizedString& title, const LocalizedString& text)
{
    // The quote stays open, as the text after it may hold quotes of its own.
    Log(LogLevel::Debug) << "Making yes no dialog \"" << title.text() << ": " << text.text();
    try {
        Optional<bool> answer;
        // Waits, so that the texts and the answer this job reaches outlive it. A throw inside
        // ends the process.
        runOnGuiThread(
            [&] {
                MacPlatform::AlertClass* alertClass = MacPlatform::Desktop::findAlertClass();
                if (!alertClass)
                    Details::ThrowStream("NSAlert not available");
                NotNull<MacRef<MacPlatform::Alert>> alert(adoptMacObject(alertClass->make()));
                alert->setMessageText(*toNSString(title.text()));
                alert->setInformativeText(*toNSString(text.text()));
                alert->addButton(*toNSString("Yes"));
                alert->addButton(*toNSString("No"));
                const long result = alert->runModal();
                if (result == firstButtonResult)
                    answer = true;
                else if (result == secondButtonResult)
                    answer = false;
                else
                    Log(LogLevel::Error) << "Unknown NSAlert result: " << result;
            },
            true);
        if (!answer)
            Details::ThrowStream("NSAlert failed");
        return *answer;
    } catch (...) {
        Details::ThrowStream("Error asking yes/no: \"") << title.text() << "\": " << CurrentExceptionMessage();
    }
}

void launchDefaultBrowser(const std::string& url)
{
    try {
        Log(LogLevel::Debug) << "Launching url: " << url;
        MacPlatform::WorkspaceClass* workspaceClass = MacPlatform::Desktop::findWorkspaceClass();
        if (!workspaceClass)
            Details::ThrowStream("NSWorkspace not available");
        // On the calling thread: the workspace may be used from any thread. Whether an
        // application took the address is not known to the user either way.
        MacRef<MacPlatform::Url> address = adoptMacObject(MacPlatform::Desktop::urlFromText(*toNSString(url)));
        (void)workspaceClass->shared().open(address.get());
    } catch (...) {
        Log(LogLevel::Error) << "Unable to launch url " << url << ": " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
