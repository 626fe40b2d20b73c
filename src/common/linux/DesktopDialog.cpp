// The yes/no dialog and browser launch of the Linux desktop, on the program runner.
#include "common/DesktopDialog.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ProgramRunner.h"

namespace Veyr {

bool makeYesNoDialog(const LocalizedString& title, const LocalizedString& text)
{
    Log(LogLevel::Debug) << "Making yes no dialog \"" << title.text() << ": " << text.text();
    // Each option is one argument: spaces and quotes in the texts need no quoting.
    Optional<int> result =
        runProgram("zenity", "--question", "--title=" + title.text(), "--text=" + text.text());
    if (!result)
        Details::ThrowStream("No available implementation");
    switch (*result) {
    case 0:
        return true;
    case 1:
        return false;
    default:
        Details::ThrowStream("Unknown result from zentity: ") << *result;
    }
}

void launchDefaultBrowser(const std::string& url)
{
    try {
        Log(LogLevel::Debug) << "Launching url: " << url;
        if (runProgram("x-www-browser", url))
            return;
        if (!runProgram("xdg-open", url))
            Details::ThrowStream("no implementation available");
    } catch (...) {
        Log(LogLevel::Error) << "Unable to launch url " << url << ": " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
