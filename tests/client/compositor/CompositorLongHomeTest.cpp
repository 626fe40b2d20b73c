// ctest-labels: unit
// Submissions under a home directory too long for the default render-texture sockets: the
// sockets go to XDG_RUNTIME_DIR, or, without a usable one, every submission fails as before
// with a line that says why.
#include "SubmissionFixture.h"

#include "SimFraming.h"
#include "support/FreshProcess.h"
#include "support/ProgramEnv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <ftw.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

// With the fixture's "/tmp/veyr-home-XXXXXX" a home of 58 characters, as containers and CI
// workspaces have: "$HOME/.config/veyr/RenderTextures/" and a 36-character socket name
// make 128 bytes, past the 108 of a socket address.
constexpr char kLongHomeBelow[] = "builds/workspace/ci-runner-0042/home";

// The runtime directory of a fresh process of these tests, made by the change that points
// XDG_RUNTIME_DIR at it (or into it) before the fixture starts the library's threads; empty in
// any other process.
std::string& preparedRuntimeDir()
{
    static std::string path;
    return path;
}

std::string makeRuntimeDir()
{
    char pattern[] = "/tmp/veyr-xdg-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? made : "";
}

// A directory private like the real runtime directory: the one prepared for this process, or
// a fresh one where none was.
class RuntimeDir {
public:
    RuntimeDir() : path(preparedRuntimeDir().empty() ? makeRuntimeDir() : preparedRuntimeDir())
    {
        EXPECT_FALSE(path.empty()) << std::strerror(errno);
    }
    ~RuntimeDir() { remove(); }
    // Also for a fresh child, which ends by exit() before its fixture is destroyed.
    void remove()
    {
        if (removed_ || path.empty())
            return;
        removed_ = true;
        ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    const std::string path;

private:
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

// The library reads XDG_RUNTIME_DIR on its own threads, which the fixture starts before a body
// runs: each value is set in the test's fresh process before its fixture is made.
[[maybe_unused]] const bool socketsRuntimeDir =
    freshProcessEnvironment("LongHomeSubmissionTest.SocketsGoToTheRuntimeDirectory", [] {
        preparedRuntimeDir() = makeRuntimeDir();
        setEnv("XDG_RUNTIME_DIR", preparedRuntimeDir());
    });

// Every submission under a long home used to fail with 9000 ("Domain docket name too long"):
// the sockets now live under XDG_RUNTIME_DIR, the records name them, they are served there,
// and the fallback is reported once.
TEST_F(LongHomeSubmissionTest, SocketsGoToTheRuntimeDirectory)
{
    // The socket directory is settled once per process, from the first test's home: a fresh one.
    VeyrTest::inFreshProcess([&] {
        ASSERT_GT(home_.path().size(), 43u);
        const char* runtimeVariable = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_EQ(std::string(runtimeVariable ? runtimeVariable : "(unset)"), runtime_.path);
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

// What a case expects of the submission: the reason its error line gives, and a folder it must
// leave empty (none when empty).
struct UnusableRuntimeDirOutcome {
    std::string reason;
    std::string untouched;
};

struct UnusableRuntimeDirCase {
    enum class Value { Unset, Literal, Below };
    const char* name;
    Value kind;
    // The value itself, or (Below) the name of an entry of the test's runtime directory.
    std::string value;
    // Only root can hand a folder to another user.
    bool needsRoot;
    // Makes what the case needs in the test's runtime directory.
    std::function<UnusableRuntimeDirOutcome(const std::string& runtime)> prepare;
};

// Names the case in test listings, instead of its bytes.
void PrintTo(const UnusableRuntimeDirCase& c, std::ostream* os) { *os << c.name; }

// A folder of the given mode, past the umask.
void makeFolder(const std::string& path, mode_t mode)
{
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void giveAway(const std::string& path)
{
    EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path << ": " << std::strerror(errno);
}

const std::string kNotOurs = "Render-texture socket directory is not a directory of this user: ";

using RuntimeDirValue = UnusableRuntimeDirCase::Value;
using RuntimeDirOutcome = UnusableRuntimeDirOutcome;

const std::vector<UnusableRuntimeDirCase> kUnusableRuntimeDirs = {
    {"Unset", RuntimeDirValue::Unset, "", false, [](const std::string&) { return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not set", {}}; }},
    {"Empty", RuntimeDirValue::Literal, "", false, [](const std::string&) { return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not set", {}}; }},
    {"Relative", RuntimeDirValue::Literal, "run/user/1000", false,
     [](const std::string&) { return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not an absolute path: run/user/1000", {}}; }},
    {"ARegularFile", RuntimeDirValue::Below, "file", false,
     [](const std::string& runtime) {
         std::ofstream(runtime + "/file") << "not a directory";
         return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not a directory: " + runtime + "/file", {}};
     }},
    {"Missing", RuntimeDirValue::Literal, "/nonexistent/run", false,
     [](const std::string&) { return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not a directory: /nonexistent/run", {}}; }},
    // Nothing is made where it cannot serve.
    {"TooLongItself", RuntimeDirValue::Below, std::string(80, 'd'), false,
     [](const std::string& runtime) {
         const std::string deep = runtime + "/" + std::string(80, 'd');
         makeFolder(deep, 0700);
         return RuntimeDirOutcome{"XDG_RUNTIME_DIR gives socket paths that are too long as well: " + deep, deep};
     }},
    {"VeyrALinkToAFolderElsewhere", RuntimeDirValue::Below, "linked", false,
     [](const std::string& runtime) {
         makeFolder(runtime + "/elsewhere", 0700);
         makeFolder(runtime + "/linked", 0700);
         EXPECT_EQ(::symlink((runtime + "/elsewhere").c_str(), (runtime + "/linked/veyr").c_str()), 0);
         return RuntimeDirOutcome{kNotOurs + runtime + "/linked/veyr", runtime + "/elsewhere"};
     }},
    {"RenderTexturesALinkToAFolderElsewhere", RuntimeDirValue::Below, "linked-below", false,
     [](const std::string& runtime) {
         const std::string linkedBelow = runtime + "/linked-below";
         makeFolder(runtime + "/elsewhere", 0700);
         makeFolder(linkedBelow, 0700);
         makeFolder(linkedBelow + "/veyr", 0700);
         EXPECT_EQ(::symlink((runtime + "/elsewhere").c_str(), (linkedBelow + "/veyr/RenderTextures").c_str()), 0);
         return RuntimeDirOutcome{kNotOurs + linkedBelow + "/veyr/RenderTextures", runtime + "/elsewhere"};
     }},
    {"VeyrWritableByTheGroup", RuntimeDirValue::Below, "loose", false,
     [](const std::string& runtime) {
         const std::string loose = runtime + "/loose";
         makeFolder(loose, 0700);
         makeFolder(loose + "/veyr", 0770);
         return RuntimeDirOutcome{kNotOurs + loose + "/veyr", loose + "/veyr"};
     }},
    {"RuntimeDirWritableByTheGroup", RuntimeDirValue::Below, "loose-top", false,
     [](const std::string& runtime) {
         const std::string looseTop = runtime + "/loose-top";
         makeFolder(looseTop, 0770);
         return RuntimeDirOutcome{"XDG_RUNTIME_DIR is writable by other users: " + looseTop, looseTop};
     }},
    {"ARegularFileForVeyr", RuntimeDirValue::Below, "filed", false,
     [](const std::string& runtime) {
         const std::string filed = runtime + "/filed";
         makeFolder(filed, 0700);
         std::ofstream(filed + "/veyr") << "not a directory";
         return RuntimeDirOutcome{"Path already exists and is not a directory: " + filed + "/veyr", {}};
     }},
    {"ARegularFileForRenderTextures", RuntimeDirValue::Below, "filed-below", false,
     [](const std::string& runtime) {
         const std::string filedBelow = runtime + "/filed-below";
         makeFolder(filedBelow, 0700);
         makeFolder(filedBelow + "/veyr", 0700);
         std::ofstream(filedBelow + "/veyr/RenderTextures") << "not a directory";
         return RuntimeDirOutcome{"Path already exists and is not a directory: " + filedBelow + "/veyr/RenderTextures", {}};
     }},
    {"AnotherUsers", RuntimeDirValue::Below, "foreign", true,
     [](const std::string& runtime) {
         const std::string foreign = runtime + "/foreign";
         makeFolder(foreign, 0700);
         giveAway(foreign);
         return RuntimeDirOutcome{"XDG_RUNTIME_DIR is not owned by this user: " + foreign, {}};
     }},
    {"SocketDirectoryOfAnotherUser", RuntimeDirValue::Below, "planted", true,
     [](const std::string& runtime) {
         const std::string planted = runtime + "/planted";
         makeFolder(planted, 0700);
         makeFolder(planted + "/veyr", 0700);
         makeFolder(planted + "/veyr/RenderTextures", 0777);
         giveAway(planted + "/veyr/RenderTextures");
         return RuntimeDirOutcome{kNotOurs + planted + "/veyr/RenderTextures", {}};
     }},
    // Open to everyone, holding a veyr of another user's: sockets used to be served in it.
    {"OpenToAllWithAVeyrOfAnotherUser", RuntimeDirValue::Below, "open", true,
     [](const std::string& runtime) {
         const std::string open = runtime + "/open";
         makeFolder(open, 0777);
         makeFolder(open + "/veyr", 0777);
         giveAway(open + "/veyr");
         return RuntimeDirOutcome{"XDG_RUNTIME_DIR is writable by other users: " + open, open + "/veyr"};
     }},
    {"VeyrOfAnotherUser", RuntimeDirValue::Below, "theirs", true,
     [](const std::string& runtime) {
         const std::string theirs = runtime + "/theirs";
         makeFolder(theirs, 0700);
         makeFolder(theirs + "/veyr", 0700);
         giveAway(theirs + "/veyr");
         return RuntimeDirOutcome{kNotOurs + theirs + "/veyr", theirs + "/veyr"};
     }},
};

class LongHomeUnusableRuntimeDirTest : public LongHomeSubmissionTest,
                                       public ::testing::WithParamInterface<UnusableRuntimeDirCase> {};

// The socket directory is settled once per process, from the variable the library reads on
// its own threads: each case runs in a fresh process of its own, its value set there before
// the fixture starts them. A folder the case needs is made by the body, in the runtime
// directory made here.
[[maybe_unused]] const bool unusableRuntimeDirs = [] {
    for (const UnusableRuntimeDirCase& c : kUnusableRuntimeDirs)
        freshProcessEnvironment(
            ("Cases/LongHomeUnusableRuntimeDirTest.WithoutAUsableRuntimeDirectorySubmissionsFailAndSayWhy/" +
             std::string(c.name))
                .c_str(),
            [&c] {
                preparedRuntimeDir() = makeRuntimeDir();
                switch (c.kind) {
                case RuntimeDirValue::Unset:
                    unsetEnv("XDG_RUNTIME_DIR");
                    break;
                case RuntimeDirValue::Literal:
                    setEnv("XDG_RUNTIME_DIR", c.value);
                    break;
                case RuntimeDirValue::Below:
                    setEnv("XDG_RUNTIME_DIR", preparedRuntimeDir() + "/" + c.value);
                    break;
                }
            });
    return true;
}();

// Without a usable XDG_RUNTIME_DIR a submission fails as it did (9000, the responder's own
// error), after an error line that names the key and what is wrong with the directory. The
// folders below it were made or taken through links and inside folders others could write
// in: sockets handing out our memory were served in another user's folder or wherever a link
// pointed; now nothing is made outside, nor inside a folder that is not the user's alone.
TEST_P(LongHomeUnusableRuntimeDirTest, WithoutAUsableRuntimeDirectorySubmissionsFailAndSayWhy)
{
    const UnusableRuntimeDirCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) {
        // Skipped only in a developer's run as a normal user: CI runs as root and sets VEYR_CI,
        // under which a missing root fails the case instead.
        if (std::getenv("VEYR_CI"))
            FAIL() << "folders of another uid need root to make them, and CI runs as root";
        GTEST_SKIP() << "folders of another uid need root to make them";
    }
    VeyrTest::inFreshProcess([&] {
        const UnusableRuntimeDirOutcome outcome = c.prepare(runtime_.path);
        const int32_t id = ready();
        auto view = block();
        const std::string expanded = home_.configDir() + "RenderTextures/";
        const auto both = submitInfo(id, &gl_, &gl_);
        EXPECT_EQ(client_->submitGroup(&both, 1), Veyr_ErrorCode_UnknownError);
        EXPECT_TRUE(logged(LogLevel::Error, "RENDER_TEXTURE_PORTS_DIR (" + expanded +
                                                ") gives socket paths longer than 108 bytes, and XDG_RUNTIME_DIR "
                                                "offers no place for them: " + outcome.reason));
        EXPECT_TRUE(loggedPrefix(LogLevel::Error, "Error submitting: Domain docket name too long: " + expanded));
        EXPECT_EQ(view->index(), 0);
        if (!outcome.untouched.empty()) {
            EXPECT_EQ(entriesIn(outcome.untouched), std::vector<std::string>{}) << "made in " << outcome.untouched;
        }
    }, [&] { client_.reset(); runtime_.remove(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, LongHomeUnusableRuntimeDirTest, ::testing::ValuesIn(kUnusableRuntimeDirs),
                         [](const ::testing::TestParamInfo<UnusableRuntimeDirCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
