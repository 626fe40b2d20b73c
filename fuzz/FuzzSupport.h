// Shared set-up of the fuzz targets: a private home directory, a silent log, a byte reader
// over the fuzz input, and the descriptor-leak check every target runs after each input.
#pragma once

#include "common/Log.h"
#include "support/OpenDescriptors.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace VeyrFuzz {

// Drops every message: the fuzzers log thousands of refusals a second.
class QuietLog final : public Veyr::LogSink {
public:
    void receive(Veyr::LogLevel, std::chrono::system_clock::time_point, const std::string&) override {}
    ~QuietLog() { stopReceiving(); }
};

// Gives the process a fresh home directory (configuration and log files land there, never in
// the user's) and silences the console log. Call from LLVMFuzzerInitialize.
inline void initialize()
{
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veyr-fuzz-home-XXXXXX";
    char* home = &pattern[0];
    if (::mkdtemp(home) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("HOME", home, 1);
    ::setenv("VEYR_LOG_WRITE_TO_STDOUT", "false", 1);
    logWriteToStdoutDefault = false;
    static QuietLog* quiet = new QuietLog; // lives for the whole run
    (void)quiet;
    // protobuf reports every unparsable message on stderr.
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

[[noreturn]] void fail(const char* what);

// Every so many inputs, checks that descriptors and mappings do not pile up: a leak of one
// per input soon passes the margin, while the log's own sockets and the regions one input
// leaves open stay within it.
class GrowthCheck {
public:
    void afterInput()
    {
        if (++inputs_ % 512 != 1)
            return;
        size_t fds = VeyrTest::openDescriptors();
        size_t maps = VeyrTest::sharedMemoryMappings();
        if (inputs_ == 1) {
            fds_ = fds;
            maps_ = maps;
            return;
        }
        if (fds > fds_ + 48)
            fail("descriptors pile up");
        if (maps > maps_ + 24)
            fail("shared-memory mappings pile up");
    }

private:
    size_t inputs_ = 0;
    size_t fds_ = 0;
    size_t maps_ = 0;
};

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

// Takes bytes off the front of the fuzz input; past its end every read yields zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16()
    {
        uint16_t v = byte();
        return static_cast<uint16_t>(v | (byte() << 8));
    }
    uint32_t u32()
    {
        uint32_t v = u16();
        return v | (static_cast<uint32_t>(u16()) << 16);
    }
    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n)
    {
        n = n < remaining() ? n : remaining();
        std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }
    std::string rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace VeyrFuzz
