// ctest-labels: gl
// Texts of the GL wrapper's enumerations: every value's name, and a value without one as the
// type's name with the number, however large (the types are 64-bit).
#include "render/opengl/GlEnums.h"

#include "common/ThrowStream.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Veyr;

// Collects the texts of the values 0 to end, with end included. Callers pass the number just past
// the last named value, so the final entry shows the fallback form: GlTexType with 3 gives three
// names and then "GlTexType(3)". Keep end small, since with UINT64_MAX the loop condition would
// never become false.
template <class E>
std::vector<std::string> textsUpTo(uint64_t end)
{
    std::vector<std::string> texts;
    for (uint64_t v = 0; v <= end; ++v)
        texts.push_back(stringForEnumImpl(static_cast<E>(v)));
    return texts;
}

// The position in each expected list is the enumerator's number, so reordering an enumeration
// fails here as surely as renaming a value. A newly added enumerator takes over the number of the
// fallback entry, so its row then needs a higher end and one more text.
TEST(GlEnums, EveryValueAndTheFirstWithoutAName)
{
    struct Case {
        std::vector<std::string> actual;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {textsUpTo<GlEnableKey>(1), {"GlEnableKey::Blend", "GlEnableKey(1)"}},
        {textsUpTo<GlTexType>(3), {"GlTexType::Tex2D", "GlTexType::CubeMap", "GlTexType::Rectangle", "GlTexType(3)"}},
        {textsUpTo<GlBufferType>(2), {"GlBufferType::ArrayBuffer", "GlBufferType::ElementArrayBuffer", "GlBufferType(2)"}},
        {textsUpTo<GlShaderType>(2), {"GlShaderType::Vertex", "GlShaderType::Fragment", "GlShaderType(2)"}},
        {textsUpTo<GlBufferBit>(2), {"GlBufferBit::Color", "GlBufferBit::Depth", "GlBufferBit(2)"}},
        {textsUpTo<GlTexParamType>(5),
         {"GlTexParamType::MagFilter", "GlTexParamType::MinFilter", "GlTexParamType::WrapR", "GlTexParamType::WrapS",
          "GlTexParamType::WrapT", "GlTexParamType(5)"}},
        {textsUpTo<GlTexParamValue>(3),
         {"GlTexParamValue::Nearest", "GlTexParamValue::Linear", "GlTexParamValue::ClampToEdge", "GlTexParamValue(3)"}},
        {textsUpTo<GlGetStringKey>(2), {"GlGetStringKey::Extensions", "GlGetStringKey::Version", "GlGetStringKey(2)"}},
        {textsUpTo<GlWaitResult>(4),
         {"GlWaitResult::AlreadySignaled", "GlWaitResult::TimeoutExpired", "GlWaitResult::ConditionSatisfied",
          "GlWaitResult::WaitFailed", "GlWaitResult(4)"}},
    };
    // Comparing whole vectors checks the number of texts and their order too.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(GlEnums, UnnamedValuesPrintUnsignedAndReachErrorTexts)
{
    EXPECT_EQ(stringForEnumImpl(static_cast<GlTexType>(7)), "GlTexType(7)");
    // The largest value tells the conversions apart: printed as signed it would read -1, and cut
    // to 32 bits 4294967295.
    EXPECT_EQ(stringForEnumImpl(static_cast<GlTexType>(UINT64_MAX)), "GlTexType(18446744073709551615)");
    // The error texts of the GL wrapper are built with the same append operators.
    EXPECT_EQ(VeyrTest::thrownText([] { Details::ThrowStream("bad ") << GlTexType::CubeMap; }), "bad GlTexType::CubeMap");
}

} // namespace
