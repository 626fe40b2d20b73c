// ctest-labels: unit
// Submissions under a home directory too long for the default render-texture sockets: the
// sockets go to XDG_RUNTIME_DIR, or, without a usable one, every submission fails as before
// with a line that says why.
#include "SubmissionFixture.h"

#include "SimFraming.h"
#include "support/FreshProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

// With the fixture's "/tmp/veyr-home-XXXXXX" a home of 58 characters, as containers and CI
// workspaces have: "$HOME/.config/veyr/RenderTextures/" and a 36-character socket name
// make 128 bytes, past the 108 of a socket address.
constexpr char kLongHomeBelow[] = "builds/workspace/ci-runner-0042/home";

// A fresh directory for XDG_RUNTIME_DIR, private like the real one; the variable is set while
// it lives and restored after.
class RuntimeDir {
public:
    RuntimeDir()
    {
        char pattern[] = "/tmp/veyr-xdg-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "";
        if (const char* before = std::getenv("XDG_RUNTIME_DIR"))
            saved_ = before;
    }
    ~RuntimeDir() { remove(); }
    // Also for a fresh child, which ends by exit() before its fixture is destroyed.
    void remove()
    {
        if (removed_)
            return;
        removed_ = true;
        if (saved_.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    std::string path;

private:
    std::string saved_;
    bool removed_ = false;
};

class LongHomeSubmissionTest : public SubmissionFixture {
protected:
    LongHomeSubmissionTest() : SubmissionFixture(kLongHomeBelow)
    {
        // The default socket directory, under HOME, instead of the fixture's short one.
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(
            Veyr::Details::ConfigDefault<Veyr::ConfigKeys::renderTexturePortsDir>::defaultValue());
    }

    Veyr::RenderTextureIdSharedMem recordOf(const BlockView& view, int eye, int buffer) const
    {
        Veyr::RenderTextureIdSharedMem record;
        const std::string bytes = view.textureRecord(eye, buffer);
        std::memcpy(&record, bytes.data(), sizeof record);
        return record;
    }

    size_t linesContaining(LogLevel level, const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : log_->lines())
            n += line.first == level && line.second.find(text) != std::string::npos;
        return n;
    }

    RuntimeDir runtime_;
};

// The names in a folder, "." and ".." left out.
std::vector<std::string> entriesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    EXPECT_NE(dir, nullptr) << folder;
    while (dirent* entry = dir ? ::readdir(dir) : nullptr)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    if (dir)
        ::closedir(dir);
    return names;
}

} // namespace

// Every submission under a long home used to fail with 9000 ("Domain docket name too long"):
// the sockets now live under XDG_RUNTIME_DIR, the records name them, they are served there,
// and the fallback is reported once.
TEST_F(LongHomeSubmissionTest, SocketsGoToTheRuntimeDirectory)
{
    // The socket directory is settled once per process, from the first test's home: a fresh one.
    VeyrTest::inFreshProcess([&] {
        ASSERT_GT(home_.path().size(), 43u);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path.c_str(), 1);
        const int32_t id = ready();
        auto view = block();
        const auto both = submitInfo(id, &gl_, &gl_);
        ASSERT_EQ(client_->submitGroup(&both, 1), Veyr_ErrorCode_None);
        EXPECT_EQ(view->index(), 1);
        ASSERT_EQ(client_->submitGroup(&both, 1), Veyr_ErrorCode_None);
        EXPECT_EQ(view->index(), 0);

        const std::string directory = runtime_.path + "/veyr/RenderTextures/";
        for (int buffer = 0; buffer < 2; ++buffer)
            for (int eye = 0; eye < 2; ++eye) {
                SCOPED_TRACE("eye " + std::to_string(eye) + ", buffer " + std::to_string(buffer));
                const Veyr::RenderTextureIdSharedMem record = recordOf(*view, eye, buffer);
                const std::string path = record.getPath();
                EXPECT_EQ(path.rfind(directory, 0), 0u) << path;
                EXPECT_EQ(path.size(), directory.size() + 36);
                // Where the compositor connects: a socket that is served.
                Veyr::FileDescriptor connection = VeyrSim::connectUnix(path);
                EXPECT_TRUE(connection.valid()) << std::strerror(errno);
            }
        for (const char* folder : {"/veyr", "/veyr/RenderTextures"}) {
            struct stat info{};
            ASSERT_EQ(::lstat((runtime_.path + folder).c_str(), &info), 0) << folder;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
            EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
        }
        ASSERT_TRUE(logged(LogLevel::Warning, "RENDER_TEXTURE_PORTS_DIR (" + home_.configDir() +
                                                  "RenderTextures/) gives socket paths longer than 108 bytes; "
                                                  "render-texture sockets go to " + directory + " instead"));
        EXPECT_EQ(linesContaining(LogLevel::Warning, "RENDER_TEXTURE_PORTS_DIR"), 1u) << "four textures, one warning";
    }, [&] {
        // The child ends with exit(): the client and the compositor's threads stop before it.
        client_.reset();
        compositor_.reset();
        runtime_.remove();
    });
}

// Without a usable XDG_RUNTIME_DIR a submission fails as it did (9000, the responder's own
// error), after an error line that names the key and what is wrong with the directory. The
// folders below it were made or taken through links and inside folders others could write
// in: sockets handing out our memory were served in another user's folder or wherever a link
// pointed; now nothing is made outside, nor inside a folder that is not the user's alone.
// The socket directory is settled once per process: an earlier test of the same process has
// settled it, so the cases run in a fresh one.
TEST_F(LongHomeSubmissionTest, WithoutAUsableRuntimeDirectorySubmissionsFailAndSayWhy)
{
    VeyrTest::inFreshProcess([&] {
        const std::string regularFile = runtime_.path + "/file";
        std::ofstream(regularFile) << "not a directory";
        const std::string deep = runtime_.path + "/" + std::string(80, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
        const std::string foreign = runtime_.path + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        struct Case {
            const char* name;
            const char* value; // null: unset
            std::string reason;
            std::string untouched = {}; // a folder the submission must leave empty
        };
        std::vector<Case> cases = {
            {"unset", nullptr, "XDG_RUNTIME_DIR is not set"},
            {"empty", "", "XDG_RUNTIME_DIR is not set"},
            {"relative", "run/user/1000", "XDG_RUNTIME_DIR is not an absolute path: run/user/1000"},
            {"a regular file", regularFile.c_str(), "XDG_RUNTIME_DIR is not a directory: " + regularFile},
            {"missing", "/nonexistent/run", "XDG_RUNTIME_DIR is not a directory: /nonexistent/run"},
            {"too long itself", deep.c_str(), "XDG_RUNTIME_DIR gives socket paths that are too long as well: " + deep},
        };
        // A runtime directory holding `veyr` as a fresh subfolder of the test's own, mode 0700.
        auto runtimeDir = [&](const char* name) {
            const std::string dir = runtime_.path + "/" + name;
            EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
            return dir;
        };
        auto folder = [](const std::string& path, mode_t mode) {
            EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
            EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path; // past the umask
        };
        const std::string elsewhere = runtime_.path + "/elsewhere";
        folder(elsewhere, 0700);
        const std::string linked = runtimeDir("linked");
        EXPECT_EQ(::symlink(elsewhere.c_str(), (linked + "/veyr").c_str()), 0);
        const std::string linkedBelow = runtimeDir("linked-below");
        folder(linkedBelow + "/veyr", 0700);
        EXPECT_EQ(::symlink(elsewhere.c_str(), (linkedBelow + "/veyr/RenderTextures").c_str()), 0);
        const std::string loose = runtimeDir("loose");
        folder(loose + "/veyr", 0770);
        const std::string looseTop = runtimeDir("loose-top");
        ASSERT_EQ(::chmod(looseTop.c_str(), 0770), 0);
        const std::string filed = runtimeDir("filed");
        std::ofstream(filed + "/veyr") << "not a directory";
        const std::string filedBelow = runtimeDir("filed-below");
        folder(filedBelow + "/veyr", 0700);
        std::ofstream(filedBelow + "/veyr/RenderTextures") << "not a directory";
        const std::string notOurs = "Render-texture socket directory is not a directory of this user: ";
        cases.push_back({"veyr a link to a folder elsewhere", linked.c_str(), notOurs + linked + "/veyr", elsewhere});
        cases.push_back({"RenderTextures a link to a folder elsewhere", linkedBelow.c_str(),
                         notOurs + linkedBelow + "/veyr/RenderTextures", elsewhere});
        cases.push_back({"veyr writable by the group", loose.c_str(), notOurs + loose + "/veyr", loose + "/veyr"});
        cases.push_back({"XDG_RUNTIME_DIR writable by the group", looseTop.c_str(),
                         "XDG_RUNTIME_DIR is writable by other users: " + looseTop, looseTop});
        cases.push_back({"a regular file for veyr", filed.c_str(), "Path already exists and is not a directory: " + filed + "/veyr"});
        cases.push_back({"a regular file for RenderTextures", filedBelow.c_str(),
                         "Path already exists and is not a directory: " + filedBelow + "/veyr/RenderTextures",
                         {}});
        // Only root can hand a folder to another user; CI runs as root, so there they must run.
        if (::geteuid() != 0 && std::getenv("VEYR_CI"))
            ADD_FAILURE() << "folders of another uid need root to make them, and CI runs as root";
        // Only root can hand a directory to another user.
        const std::string planted = runtime_.path + "/planted";
        const std::string plantedSockets = planted + "/veyr/RenderTextures";
        std::string open, theirs;
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
            cases.push_back({"another user's", foreign.c_str(), "XDG_RUNTIME_DIR is not owned by this user: " + foreign});
            ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((planted + "/veyr").c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(plantedSockets.c_str(), 0777), 0);
            ASSERT_EQ(::chown(plantedSockets.c_str(), 65534, 65534), 0);
            cases.push_back({"socket directory of another user", planted.c_str(),
                             "Render-texture socket directory is not a directory of this user: " + plantedSockets});
            // Open to everyone, holding a veyr of another user's: sockets used to be served in it.
            open = runtimeDir("open");
            ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
            folder(open + "/veyr", 0777);
            ASSERT_EQ(::chown((open + "/veyr").c_str(), 65534, 65534), 0);
            cases.push_back({"XDG_RUNTIME_DIR open to all, with a veyr of another user", open.c_str(),
                             "XDG_RUNTIME_DIR is writable by other users: " + open, open + "/veyr"});
            theirs = runtimeDir("theirs");
            folder(theirs + "/veyr", 0700);
            ASSERT_EQ(::chown((theirs + "/veyr").c_str(), 65534, 65534), 0);
            cases.push_back({"veyr of another user", theirs.c_str(), notOurs + theirs + "/veyr", theirs + "/veyr"});
        }
        const int32_t id = ready();
        auto view = block();
        const std::string expanded = home_.configDir() + "RenderTextures/";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.value)
                ::setenv("XDG_RUNTIME_DIR", c.value, 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
            log_->clear();
            const auto both = submitInfo(id, &gl_, &gl_);
            EXPECT_EQ(client_->submitGroup(&both, 1), Veyr_ErrorCode_UnknownError);
            EXPECT_TRUE(logged(LogLevel::Error, "RENDER_TEXTURE_PORTS_DIR (" + expanded +
                                                    ") gives socket paths longer than 108 bytes, and XDG_RUNTIME_DIR "
                                                    "offers no place for them: " + c.reason));
            EXPECT_TRUE(loggedPrefix(LogLevel::Error, "Error submitting: Domain docket name too long: " + expanded));
            EXPECT_EQ(view->index(), 0);
            if (!c.untouched.empty())
                EXPECT_EQ(entriesIn(c.untouched), std::vector<std::string>{}) << "made in " << c.untouched;
        }
        struct stat info{};
        EXPECT_NE(::lstat((deep + "/veyr").c_str(), &info), 0) << "nothing made where it cannot serve";
    }, [&] { client_.reset(); runtime_.remove(); });
}
