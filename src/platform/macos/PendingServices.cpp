// Placeholders for the macOS system services and desktop helpers until their bodies land, so
// that the flavour links: each says it is not built yet.
#include "common/AppLauncher.h"
#include "common/NamedThread.h"
#include "common/OpenFile.h"
#include "common/ThrowStream.h"
#include "common/VeyrSyncSignal.h"

namespace Veyr {

namespace {

[[noreturn]] void notBuiltYet(const char* what) { Details::ThrowStream(what) << ": not built yet"; }

} // namespace

void OpenFile(const std::string&) { notBuiltYet("OpenFile"); }

AppLauncherProcess::AppLauncherProcess(const std::string&, bool) { notBuiltYet("AppLauncherProcess"); }

WaitResult VeyrSyncSignal::waitForSignal(std::chrono::milliseconds) { notBuiltYet("VeyrSyncSignal::waitForSignal"); }

// Called at the start of every named thread, where a throw would end the process.
void ThisThread::setName(const char*) {}

} // namespace Veyr
