// The desktop's modal alert and its workspace (which opens addresses with the user's default
// applications), as the yes/no dialog and the browser launch reach them. Either class may be
// missing from the running system, so each is looked up by name first.
#pragma once

#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"

namespace Veyr::MacPlatform {

// A modal alert with a message, an informative text and buttons. Main thread only.
class Alert : public CountedMacObject<Alert> {
public:
    virtual void setMessageText(const MacText& text) = 0;
    virtual void setInformativeText(const MacText& text) = 0;
    virtual void addButton(const MacText& title) = 0;
    // Shows the alert until the user closes it: 1000 for the first button added, 1001 for the
    // second, any other value when it was stopped otherwise.
    virtual long runModal() = 0;
};

// A class of alerts, found by name.
class AlertClass {
public:
    // A new alert holding one reference for the caller; null when none can be made.
    virtual Alert* make() = 0;

protected:
    ~AlertClass() = default;
};

// An address as the workspace takes it.
class Url : public CountedMacObject<Url> {
};

// The user's workspace: opens addresses with their default applications.
class Workspace {
public:
    // True when an application took the address.
    virtual bool open(const Url* url) = 0;

protected:
    ~Workspace() = default;
};

// The workspace class, found by name.
class WorkspaceClass {
public:
    // The one workspace of the process, borrowed.
    virtual Workspace& shared() = 0;

protected:
    ~WorkspaceClass() = default;
};

namespace Desktop {

// The alert class of the running system, borrowed; null when the system has none.
AlertClass* findAlertClass();

// The workspace class of the running system, borrowed; null when the system has none.
WorkspaceClass* findWorkspaceClass();

// An address from its text, holding one reference for the caller; null when the text is not
// an address.
Url* urlFromText(const MacText& text);

} // namespace Desktop

} // namespace Veyr::MacPlatform
