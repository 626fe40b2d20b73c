// The exported user-profile calls of a headset: names go in as copied strings, names and
// paths come back through the caller's callback on the calling thread.
#include "client/capi/ApiFrame.h"
#include "client/headset/ClientHeadset.h"

#include <VeyrClient.h>

#include <string>
#include <vector>

using namespace Veyr;
using Api::runHeadsetFrame;

namespace {

// A call taking one name, checked after the handle.
Veyr_ErrorCode withName(const char* callName, Veyr_Headset h, const char* name,
                        Veyr_ErrorCode (ClientHeadset::*op)(const std::string&))
{
    return runHeadsetFrame(callName, h, [&](ClientHeadset& headset) {
        if (!name)
            return Veyr_ErrorCode_API_NullInPointer;
        // The temporary string lives until the member call returns, and the code that call gives
        // is passed on unchanged.
        return (headset.*op)(std::string(name));
    });
}

} // namespace

extern "C" {

Veyr_ErrorCode veyr_Headset_createProfile(Veyr_Headset h, const char* name)
{
    return withName("veyr_Headset_createProfile", h, name, &ClientHeadset::createProfile);
}

Veyr_ErrorCode veyr_Headset_renameProfile(Veyr_Headset h, const char* oldName, const char* newName)
{
    return runHeadsetFrame("veyr_Headset_renameProfile", h, [&](ClientHeadset& headset) {
        // Both pointers are checked before the copies below, since constructing a std::string from
        // null is undefined behaviour.
        if (!oldName || !newName)
            return Veyr_ErrorCode_API_NullInPointer;
        const std::string from(oldName);
        const std::string to(newName);
        // The comparison is exact, byte for byte: "Anna" to "Anna" is refused here without asking
        // the headset, while "Anna" to "anna" goes on to renameProfile.
        if (from == to)
            return Veyr_ErrorCode_API_InvalidArgument;
        return headset.renameProfile(from, to);
    });
}

Veyr_ErrorCode veyr_Headset_deleteProfile(Veyr_Headset h, const char* name)
{
    return withName("veyr_Headset_deleteProfile", h, name, &ClientHeadset::deleteProfile);
}

Veyr_ErrorCode veyr_Headset_listProfiles(Veyr_Headset h, Veyr_StringCallback callback, void* userData)
{
    return runHeadsetFrame("veyr_Headset_listProfiles", h, [&](ClientHeadset& headset) {
        if (!callback)
            return Veyr_ErrorCode_API_NullInPointer;
        std::vector<std::string> names;
        // A failure returns before the first callback, so the caller never gets part of a list
        // together with an error code.
        if (Veyr_ErrorCode code = headset.listProfiles(names))
            return code;
        // Runs the callback once per name, in the order listProfiles left them; an empty list
        // means no callback and still Veyr_ErrorCode_None. Each pointer belongs to the local
        // vector, so a callback that wants to keep a name must copy it.
        for (const auto& name : names)
            callback(name.c_str(), userData);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_setCurrentProfile(Veyr_Headset h, const char* name)
{
    return withName("veyr_Headset_setCurrentProfile", h, name, &ClientHeadset::setCurrentProfile);
}

Veyr_ErrorCode veyr_Headset_getCurrentProfile(Veyr_Headset h, Veyr_StringCallback callback, void* userData)
{
    return runHeadsetFrame("veyr_Headset_getCurrentProfile", h, [&](ClientHeadset& headset) {
        if (!callback)
            return Veyr_ErrorCode_API_NullInPointer;
        std::string name;
        if (Veyr_ErrorCode code = headset.getCurrentProfile(name))
            return code;
        // No current profile is an empty name, and then there is nothing to hand over.
        if (!name.empty())
            callback(name.c_str(), userData);
        // Success is also the result when no profile is current; the caller can tell only from its
        // callback not having run.
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Headset_getProfileDataPath(Veyr_Headset h, const char* profileName, Veyr_StringCallback callback,
                                               void* userData)
{
    return runHeadsetFrame("veyr_Headset_getProfileDataPath", h, [&](ClientHeadset& headset) {
        // Either null gives the same code, before the headset is asked.
        if (!profileName || !callback)
            return Veyr_ErrorCode_API_NullInPointer;
        std::string path;
        if (Veyr_ErrorCode code = headset.getProfileDataPath(std::string(profileName), path))
            return code;
        // There is no test for empty here, unlike in veyr_Headset_getCurrentProfile: success means
        // exactly one callback, even for an empty path. The pointer is valid only until the local
        // string goes.
        callback(path.c_str(), userData);
        return Veyr_ErrorCode_None;
    });
}

} // extern "C"
