// The one log message of a headset-backend search, shared by the platforms' selections.
#pragma once

#include "common/Log.h"

#include <ostream>
#include <sstream>

namespace Veyr {

// Each line may make the whole message more severe; it is sent when the search ends, also when
// a factory's exception ends it.
class BackendSearchLog {
public:
    BackendSearchLog() = default;
    BackendSearchLog(const BackendSearchLog&) = delete;
    BackendSearchLog& operator=(const BackendSearchLog&) = delete;
    ~BackendSearchLog() { sendToLog(level_, text_.str()); }

    std::ostream& first() { return text_; }
    std::ostream& line(LogLevel level)
    {
        if (level < level_)
            level_ = level;
        text_ << '\n';
        return text_;
    }

private:
    LogLevel level_ = LogLevel::Debug;
    std::ostringstream text_;
};

} // namespace Veyr
