// The text forms of the rendering enumerations, known and unknown values alike.
#include "render/RenderEnums.h"

#include <gtest/gtest.h>

using namespace Veyr;

// Runs a table of enumeration values through stringForEnumImpl and compares the texts. A value
// with an enumerator must read Type::Name, and a number cast to the type without one must read
// Type(number).
TEST(RenderEnumsTest, TextsOfKnownAndUnknownValues)
{
    // The cast rows also fix how the number is written: -1 must give ScreenOrientation(-1), so the
    // sign is kept and not wrapped to a large unsigned value.
    const struct {
        // A std::string, so each row owns its text and the loop can search it.
        std::string text;
        const char* expected;
    } cases[] = {
        {stringForEnumImpl(SharedTextureAccess::None), "SharedTextureAccess::None"},
        {stringForEnumImpl(SharedTextureAccess::ReadWrite), "SharedTextureAccess::ReadWrite"},
        {stringForEnumImpl(static_cast<SharedTextureAccess>(4)), "SharedTextureAccess(4)"},
        {stringForEnumImpl(ScreenOrientation::Horizontal), "ScreenOrientation::Horizontal"},
        {stringForEnumImpl(ScreenOrientation::Vertical), "ScreenOrientation::Vertical"},
        {stringForEnumImpl(static_cast<ScreenOrientation>(-1)), "ScreenOrientation(-1)"},
        {stringForEnumImpl(Shader::ChromaticAberration), "Shader::ChromaticAberration"},
        {stringForEnumImpl(Shader::Chaperone), "Shader::Chaperone"},
        {stringForEnumImpl(static_cast<Shader>(7)), "Shader(7)"},
        {stringForEnumImpl(static_cast<Shader>(9)), "Shader(9)"},
        {stringForEnumImpl(BackendType::Direct), "BackendType::Direct"},
        {stringForEnumImpl(BackendType::NonHMD), "BackendType::NonHMD"},
        {stringForEnumImpl(static_cast<BackendType>(7)), "BackendType(7)"},
        {stringForEnumImpl(LoadAction::Discard), "LoadAction::Discard"},
        {stringForEnumImpl(LoadAction::Load), "LoadAction::Load"},
        {stringForEnumImpl(static_cast<LoadAction>(3)), "LoadAction(3)"},
        {stringForEnumImpl(BlendMode::Off), "BlendMode::Off"},
        {stringForEnumImpl(BlendMode::Normal), "BlendMode::Normal"},
        {stringForEnumImpl(static_cast<BlendMode>(5)), "BlendMode(5)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        // No expected text holds this prefix, so a text that does fails both checks, and this one
        // prints it in full.
        EXPECT_EQ(c.text.find("VeyrPublic::"), std::string::npos) << c.text;
    }
}
