// Fuzzes the configuration inputs: the text of the per-user configuration file as the store's
// parser takes it (with a round trip through the file's line format), and the typed
// conversions of texts from the environment and the file, also through the VEYR_<KEY>
// variables of real keys.
#include "FuzzSupport.h"

#include "common/Config.h"
#include "common/linux/ConfigFileText.h"

#include <charconv>
#include <cmath>
#include <exception>

using namespace Veyr;

namespace {

template <class T>
bool converts(const std::string& text, T& out)
{
    try {
        out = convertToType<T>(text);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Every conversion either throws std::runtime_error or gives a value whose own text reads
// back to it.
void checkConversions(const std::string& text)
{
    bool b;
    if (converts(text, b)) {
        bool again;
        VeyrFuzz::check(converts(std::string(b ? "true" : "false"), again) && again == b, "bool round trip");
    }
    int32_t i;
    if (converts(text, i)) {
        int32_t again;
        VeyrFuzz::check(converts(std::to_string(i), again) && again == i, "int round trip");
    }
    float f;
    if (converts(text, f) && std::isfinite(f)) {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::general, 9);
        float again;
        VeyrFuzz::check(converts(std::string(buffer, result.ptr), again) && again == f, "float round trip");
    }
    std::string s;
    VeyrFuzz::check(converts(text, s) && s == text, "string conversion keeps the text");
}

void fuzzFileText(const std::string& text)
{
    std::string skipped;
    auto options = Details::parseConfigText(MemBuf<const char>(text.data(), text.size()), skipped);
    std::string rewritten;
    for (const auto& option : options) {
        VeyrFuzz::check(bool(option.value) && !option.value->empty(), "parsed options have values");
        VeyrFuzz::check(!option.key.empty() && option.key.find_first_of("=\n") == std::string::npos,
                        "parsed keys hold no '=' or line feed");
        VeyrFuzz::check(option.value->find('\n') == std::string::npos, "parsed values hold no line feed");
        rewritten += option.key + "=" + *option.value + "\n";
        checkConversions(*option.value);
    }
    // The store writes exactly this form back; reading it again must give the same options.
    std::string skippedAgain;
    auto again = Details::parseConfigText(MemBuf<const char>(rewritten.data(), rewritten.size()), skippedAgain);
    VeyrFuzz::check(again.size() == options.size(), "file round trip keeps every option");
    for (size_t i = 0; i < again.size(); ++i)
        VeyrFuzz::check(again[i].key == options[i].key && *again[i].value == *options[i].value,
                        "file round trip keeps keys and values");
    VeyrFuzz::check(skippedAgain.empty(), "a rewritten file has no refused line");
}

// Real keys of each type that nothing else in the process reads while the fuzzer runs.
void fuzzEnvironment(VeyrFuzz::Input& in)
{
    const std::string texts[4] = {in.bytes(in.byte()), in.bytes(in.byte()), in.bytes(in.byte()), in.rest()};
    ::setenv("VEYR_EYE_TRACKING_ENABLE_CUDA", texts[0].c_str(), 1);
    ::setenv("VEYR_POSITION_TRACKING_CAMERA_HEIGHT", texts[1].c_str(), 1);
    ::setenv("VEYR_FOV_IN_DEGREES", texts[2].c_str(), 1);
    ::setenv("VEYR_IOD", texts[3].c_str(), 1);
    // Bad texts are logged and the default used; nothing may throw.
    (void)Config<ConfigKeys::eyeTrackingEnableCuda>::value();
    (void)Config<ConfigKeys::positionTrackingCameraHeight>::value();
    (void)Config<ConfigKeys::fovInDegrees>::value();
    (void)Config<ConfigKeys::iod>::value();
    for (const auto& text : texts)
        checkConversions(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VeyrFuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VeyrFuzz::Input in(data, size);
    if (in.byte() & 1)
        fuzzEnvironment(in);
    else
        fuzzFileText(in.rest());
    return 0;
}
