// Test controls of the stand-in desktop: scripted alert answers, the alerts shown and the
// addresses opened with the threads they were reached on, classes that are missing, and the
// host-clock timebase.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Veyr::MacStandIn {

struct ShownAlert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    std::thread::id madeOn;
    std::thread::id shownOn;
};

struct OpenedUrl {
    std::string url;
    std::thread::id openedOn;
};

// What the next alerts answer, in order; once they are used up, an alert answers 1000.
void scriptAlertResults(std::vector<long> results);
// Every alert shown so far, in order.
std::vector<ShownAlert> shownAlerts();
// Makes the alert or the workspace class missing from the system.
void removeAlertClass(bool removed);
void removeWorkspaceClass(bool removed);
// Every address opened so far, in order.
std::vector<OpenedUrl> openedUrls();

// The timebase the host clock reports, and the result code of reading it.
void setTimebase(uint32_t numerator, uint32_t denominator, int result = 0);

// Back to a desktop with both classes, no script, nothing shown or opened, a 1/1 timebase.
void resetDesktop();

} // namespace Veyr::MacStandIn
