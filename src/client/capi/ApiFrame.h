// The frame that every exported C function runs in: the optional entry line, the handle check
// and the turning of every exception into a Veyr_ErrorCode, so that none crosses the C
// boundary. Pointer checks stay in each exported function, where the order matters.
#pragma once

#include "client/capi/HandlePins.h"
#include "client/capi/HandleRegistry.h"

#include <VeyrClient.h>

#include <memory>
#include <utility>

namespace Veyr {
class ClientHeadset;
class VeyrCompositorClient;
} // namespace Veyr

namespace Veyr::Api {

// CLIENT_LOG_API_ENTRY_POINTS, read anew at every call (environment, file, default).
bool entryLoggingOn();

// Debug "ApiEntry: <name> <handle>"; a call without a handle passes null ("nullptr").
void logEntry(const char* name, const void* handle);

// Error "Invalid object: <handle>"; gives API_InvalidArgument. In a forked child, a handle its
// parent made gives Error "Handle made by the parent process: <handle>" and API_NotRegistered.
Veyr_ErrorCode invalidObject(const void* handle) noexcept;

// Called inside a catch block: Error "Unknown error: <message>"; gives UnknownError.
Veyr_ErrorCode unknownError() noexcept;

// A call without a handle: the entry line, then body() inside the catch-all.
template <class Body>
Veyr_ErrorCode runFrame(const char* name, Body&& body) noexcept
{
    try {
        if (entryLoggingOn())
            logEntry(name, nullptr);
        return body();
    } catch (...) {
        return unknownError();
    }
}

// A headset call: the entry line, the handle check, then body(ClientHeadset&). The call holds
// its own owner of the headset while the body runs, so a concurrent destroy of the handle
// cannot end the object under it.
template <class Body>
Veyr_ErrorCode runHeadsetFrame(const char* name, Veyr_Headset handle, Body&& body) noexcept
{
    try {
        if (entryLoggingOn())
            logEntry(name, handle);
        std::shared_ptr<ClientHeadset> headset = acquireHeadset(handle);
        if (!headset)
            return invalidObject(handle);
        return body(*headset);
    } catch (...) {
        return unknownError();
    }
}

// A compositor call: the entry line, the handle check, then body(VeyrCompositorClient&). The
// check counts the call on the client under the registry's lock, so a destroy on another
// thread waits for the body to end before it ends the client.
template <class Body>
Veyr_ErrorCode runCompositorFrame(const char* name, Veyr_Compositor handle, Body&& body) noexcept
{
    try {
        if (entryLoggingOn())
            logEntry(name, handle);
        CompositorCall call(handle);
        if (!call.client())
            return invalidObject(handle);
        return body(*call.client());
    } catch (...) {
        return unknownError();
    }
}

// A headset call that only reads what the headset already holds and runs no application code:
// the handle is pinned for the call instead of owned (HandlePins.h), so that calls on many
// threads write no memory they share. Otherwise as runHeadsetFrame.
template <class Body>
Veyr_ErrorCode runHeadsetQuickFrame(const char* name, Veyr_Headset handle, Body&& body) noexcept
{
    try {
        if (entryLoggingOn())
            logEntry(name, handle);
        HandlePin pin(handle);
        if (!pin.valid())
            return invalidObject(handle);
        return body(*handle->headset);
    } catch (...) {
        return unknownError();
    }
}

} // namespace Veyr::Api
