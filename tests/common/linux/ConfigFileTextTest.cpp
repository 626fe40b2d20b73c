// The configuration file as text: reading it while another program rewrites it.
// ctest-labels: unit threads
#include "common/linux/ConfigFileText.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::TempHome;

// The file used to be mapped when over 512 bytes: another program rewriting it in place
// (`cat new > VeyrVR.config`) cut the mapping under the parser, and the load died with SIGBUS.
TEST(ConfigFileText, RewritingTheFileInPlaceDuringReadsIsHarmless)
{
    TempHome home;
    // Two texts of one layout, far over 512 bytes: the same keys, values of 'a's or of 'b's.
    constexpr int kLines = 10000;
    constexpr size_t kValueLength = 20;
    auto textOf = [&](char c) {
        std::string text;
        for (int i = 0; i < kLines; ++i)
            text += "KEY_" + std::to_string(10000 + i) + "=" + std::string(kValueLength, c) + "\n";
        return text;
    };
    const std::string texts[] = {textOf('a'), textOf('b')};
    // Read by path: the store is not involved, so the home need not be HOME (in a program run
    // whole, an earlier test's threads may keep it from becoming HOME).
    const std::string path = home.path() + "/VeyrVR.config";
    std::ofstream(path, std::ios::binary) << texts[0];

    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread writer([&] {
        for (int i = 1; !stop; ++i) {
            // What the shell's redirection does: truncate in place, then write.
            int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                continue;
            const std::string& text = texts[i % 2];
            for (size_t done = 0; done < text.size();) {
                ssize_t n = ::write(fd, text.data() + done, std::min<size_t>(4096, text.size() - done));
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
            ++rewrites;
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, writer};

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int reads = 0; reads < 200 || std::chrono::steady_clock::now() < end; ++reads) {
        Optional<std::string> text = Details::readConfigFile(path);
        ASSERT_TRUE(text);
        std::string skipped;
        auto options = Details::parseConfigText(MemBuf<const char>(text->data(), text->size()), skipped);
        // A read that met a rewrite has the old text, the new one, or a cut or a mix of them
        // at the same offsets: every key it gives is whole, every value made of the two letters.
        for (const auto& option : options) {
            ASSERT_EQ(option.key.size(), 9u) << option.key;
            ASSERT_EQ(option.key.rfind("KEY_", 0), 0u) << option.key;
            ASSERT_LE(option.value->size(), kValueLength) << option.key;
            ASSERT_EQ(option.value->find_first_not_of("ab"), std::string::npos) << *option.value;
        }
    }
    EXPECT_GT(rewrites.load(), 0);
}
