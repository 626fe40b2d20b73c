// The runtime service's executable next to the running program, on top of AppLauncher.
#include "common/ServiceLauncher.h"

#include "common/AppLauncher.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/Paths.h"

#include <chrono>
#include <thread>

namespace Veyr {

namespace Details {

// Controls one service executable, given by file name, through an AppLauncher. A named launcher
// checks the name, then keeps it with the read-only flag and an AppLauncher for the path; a
// default-built or moved-from launcher holds no record, and its name, query, start and stop calls
// throw. The queries, start and stop catch what went wrong inside and throw it again with the
// service's name in front. The static functions build short-lived launchers on top of these and
// turn failures into log lines, so their callers get no result to check.
struct NativeService {
    bool readOnly;
    std::string name;
    // AppLauncher's queries refresh its record, hence mutable behind the const queries.
    mutable AppLauncher launcher;
};

} // namespace Details

namespace {

// Only a file in the executable's own directory may be started: a name from configuration
// must not lead anywhere else.
void checkPlainFileName(const std::string& name)
{
    // The pair of dots is refused anywhere, so "a..b" fails as well as "../b". A std::string can
    // hold a zero byte, at which a C path would end, so the name checked and the file opened could
    // differ.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos)
        Details::ThrowStream("not a plain file name");
}

} // namespace

ServiceLauncher::ServiceLauncher() = default;
ServiceLauncher::~ServiceLauncher() = default;
ServiceLauncher::ServiceLauncher(ServiceLauncher&&) noexcept = default;
ServiceLauncher& ServiceLauncher::operator=(ServiceLauncher&&) noexcept = default;

ServiceLauncher::ServiceLauncher(const std::string& name, bool readOnly)
{
    // The check comes first, so a refused name is not joined to the directory. ThrowStream throws
    // when its statement ends, in the catch as well: the name "a/b" gives "Unable to get service
    // a/b: not a plain file name".
    try {
        checkPlainFileName(name);
        service_ = std::make_unique<Details::NativeService>(
            Details::NativeService{readOnly, name, AppLauncher(ExePath(false) + name)});
    } catch (...) {
        Details::ThrowStream("Unable to get service ") << name << ": " << CurrentExceptionMessage();
    }
}

std::string ServiceLauncher::name() const
{
    if (!service_)
        Details::ThrowStream("invalid");
    return service_->name;
}

namespace {
// Gives error texts a name even when there is no record, where name() would itself throw: start on
// an empty launcher reports "Unable to start service invalid_service: invalid". The static string
// lets both cases return a reference.
const std::string& serviceName(const Details::NativeService* service)
{
    static const std::string invalidName = "invalid_service";
    return service ? service->name : invalidName;
}
} // namespace

bool ServiceLauncher::exists() const
{
    try {
        if (!service_)
            Details::ThrowStream("invalid");
        return fileExists(service_->launcher.path());
    } catch (...) {
        Details::ThrowStream("Unable to query existance of service ") << serviceName(service_.get()) << ": "
                                                                        << CurrentExceptionMessage();
    }
}

std::string ServiceLauncher::path() const
{
    try {
        if (!service_)
            Details::ThrowStream("invalid");
        return fileExists(service_->launcher.path()) ? service_->launcher.path() : std::string();
    } catch (...) {
        Details::ThrowStream("Unable to query path for service ") << serviceName(service_.get()) << ": "
                                                                    << CurrentExceptionMessage();
    }
}

bool ServiceLauncher::isRunning() const
{
    try {
        if (!service_)
            Details::ThrowStream("invalid");
        // Without the file the answer is false, and the launcher is not asked about a process.
        if (!fileExists(service_->launcher.path()))
            return false;
        return service_->launcher.isRunning();
    } catch (...) {
        Details::ThrowStream("Unable to query service status ") << serviceName(service_.get()) << ": "
                                                                  << CurrentExceptionMessage();
    }
}

void ServiceLauncher::start()
{
    try {
        if (!service_)
            Details::ThrowStream("invalid");
        // The read-only flag bars start and stop only; the queries ignore it.
        if (service_->readOnly)
            Details::ThrowStream("readonly");
        if (fileExists(service_->launcher.path()))
            service_->launcher.start(false);
        else
            Log(LogLevel::Warning) << "Unable to start nonexistant service: " << service_->name;
    } catch (...) {
        Details::ThrowStream("Unable to start service ") << serviceName(service_.get()) << ": "
                                                           << CurrentExceptionMessage();
    }
}

void ServiceLauncher::stop()
{
    try {
        if (!service_)
            Details::ThrowStream("invalid");
        if (service_->readOnly)
            Details::ThrowStream("readonly");
        // Unlike in start, a missing file is only logged here, and the stop request still goes to
        // the launcher.
        if (!fileExists(service_->launcher.path()))
            Log(LogLevel::Warning) << "Unable to stop nonexistant service: " << service_->name;
        service_->launcher.stop();
    } catch (...) {
        Details::ThrowStream("Unable to stop service ") << serviceName(service_.get()) << ": "
                                                          << CurrentExceptionMessage();
    }
}

void ServiceLauncher::launchService(const std::string& name)
{
    try {
        ServiceLauncher(name, false).start();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to launch service " << name << ": " << CurrentExceptionMessage();
    }
}

void ServiceLauncher::stopService(const std::string& name)
{
    try {
        {
            ServiceLauncher launcher(name, false);
            if (!launcher.isRunning())
                return;
            launcher.stop();
        }
        // The limit counts from the return of the stop request, on a clock that changes of the
        // system time do not move. Each round asks first and tests the limit second, so a service
        // that is gone ends the wait without an error even when 10 s have passed.
        const auto stopped = std::chrono::steady_clock::now();
        for (;;) {
            // A fresh launcher searches the process table afresh each time.
            if (!ServiceLauncher(name, false).isRunning())
                return;
            if (std::chrono::steady_clock::now() - stopped > std::chrono::seconds(10))
                Details::ThrowStream("timout");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to stop service " << name << ": " << CurrentExceptionMessage();
    }
}

void ServiceLauncher::bounceService(const std::string& name)
{
    try {
        if (ServiceLauncher(name, false).isRunning()) {
            Log(LogLevel::Debug) << "Will bounce service " << name;
            // Returns once the service is no longer found, or after logging a failure such as the
            // timeout; the launch follows in both cases.
            stopService(name);
            launchService(name);
            Log(LogLevel::Debug) << "Finished bouncing service " << name;
        } else {
            Log(LogLevel::Debug) << "Not bouncing service " << name << " since it is not running";
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to bounce service " << name << ": " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
