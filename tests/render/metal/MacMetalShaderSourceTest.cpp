// The Metal shaders' source: the twelve functions the backend looks up, each with the bindings
// the backend sets (vertices in buffer 0 by vertex index, the uniform block in buffer 1, the
// texture and its sampler at index 0), and the two structures laid out as the backend fills
// them. Compiling the source needs Apple's compiler; here it is read as text.
#include "render/metal/MetalMesh.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The shaders' source where it lies in the tree (Apple's compiler alone builds it).
const std::string metalShaderPath =
    std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) + "/src/render/metal/shaders/MetalShaders.metal";

// Reads the whole file in one go. A file that can't be opened gives an empty string rather than an
// error, which is why the first test asserts that the text isn't empty before it looks for
// functions.
std::string shaderSource()
{
    std::ifstream in(metalShaderPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Cuts each line from its first "//" and keeps the newline, so a function or member named in a
// line comment can't match the patterns below. Block comments stay in the text.
std::string withoutComments(const std::string& source)
{
    return std::regex_replace(source, std::regex("//[^\n]*"), "");
}

// Strips both ends and folds inner white space to one space, so the patterns in the tests can
// spell single spaces however the shader is wrapped: "\n  uint   id [[vertex_id]]" becomes "uint
// id [[vertex_id]]".
std::string trimmed(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    // The cast matters: std::isspace is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return std::regex_replace(text.substr(first, last - first), std::regex("\\s+"), " ");
}

struct Function {
    std::string stage; // "vertex" or "fragment"
    std::vector<std::string> parameters;
};

// Every function of a stage, by name, with its parameters as written (white space folded).
std::map<std::string, Function> stageFunctions(const std::string& source)
{
    std::map<std::string, Function> functions;
    // Group 1 is the stage, group 2 the function's name. Between them stands a return type of a
    // single word, so a qualified or templated return type would not be found.
    const std::regex head("\\b(vertex|fragment)\\s+\\w+\\s+(\\w+)\\s*\\(");
    for (auto match = std::sregex_iterator(source.begin(), source.end(), head); match != std::sregex_iterator();
         ++match) {
        Function function;
        function.stage = (*match)[1];
        // The match ends just after the opening parenthesis, so the scan starts inside the list,
        // at depth 1.
        size_t at = static_cast<size_t>(match->position(0) + match->length(0));
        int depth = 1;
        std::string parameter;
        // Counts parentheses because attributes carry their own: in "uint id [[vertex_id]],
        // constant Uniforms& u [[buffer(1)]])" the depth rises to 2 at "buffer(", falls back to 1
        // after the 1, and reaches 0 at the final parenthesis, which ends the list. Searching for
        // the first ")" would stop inside the attribute.
        for (; at < source.size() && depth > 0; ++at) {
            const char c = source[at];
            if (c == '(')
                ++depth;
            // The depth falls just for a closing parenthesis, thanks to the short circuit. The
            // break comes before the append, so the one that closes the list doesn't end up in the
            // last parameter.
            if (c == ')' && --depth == 0)
                break;
            // Splits at commas of the outer level alone. Angle brackets aren't counted, so a comma
            // between template arguments would split a parameter in two.
            if (c == ',' && depth == 1) {
                function.parameters.push_back(trimmed(parameter));
                parameter.clear();
                continue;
            }
            parameter += c;
        }
        // No comma follows the last parameter, so it is added here. The check keeps an empty list
        // "()" from counting as one empty parameter.
        if (!trimmed(parameter).empty())
            function.parameters.push_back(trimmed(parameter));
        // Keyed by name: a second function of the same name replaces the first, and the map's size
        // counts distinct names.
        functions[(*match)[2]] = function;
    }
    return functions;
}

// The members of a structure as (type, name), in order.
std::vector<std::pair<std::string, std::string>> structMembers(const std::string& source, const std::string& name)
{
    std::smatch found;
    // The body runs to the first closing brace, so this suits flat structures without nested
    // braces. A structure that isn't found gives an empty list, which the callers catch by the
    // number of members.
    if (!std::regex_search(source, found, std::regex("struct\\s+" + name + "\\s*\\{([^}]*)\\}")))
        return {};
    std::vector<std::pair<std::string, std::string>> members;
    // A copy that must outlive the loop, since the regex iterator keeps iterators into it.
    const std::string body = found[1];
    // Takes two words directly before a semicolon. An array member, or one with an attribute
    // before the semicolon, does not match and would be missing from the list.
    const std::regex member("(\\w+)\\s+(\\w+)\\s*;");
    for (auto m = std::sregex_iterator(body.begin(), body.end(), member); m != std::sregex_iterator(); ++m)
        members.emplace_back((*m)[1], (*m)[2]);
    return members;
}

// Offsets and total size as Metal lays the members out (each aligned to its own size).
std::pair<std::vector<size_t>, size_t> layout(const std::vector<std::pair<std::string, std::string>>& members)
{
    // Size first, then alignment. The matrix is the one type where they differ: 64 bytes, aligned
    // to 16 like the float4 columns it is made of.
    const std::map<std::string, std::pair<size_t, size_t>> sizes{
        {"float", {4, 4}}, {"float2", {8, 8}}, {"float4", {16, 16}}, {"float4x4", {64, 16}}};
    std::vector<size_t> offsets;
    size_t at = 0;
    size_t widest = 1;
    for (const auto& [type, name] : members) {
        const auto known = sizes.find(type);
        if (known == sizes.end()) {
            // Records the failure and returns no offsets, since those of the later members could
            // not be trusted once one size is unknown.
            ADD_FAILURE() << "unexpected member type " << type << " of " << name;
            return {};
        }
        const auto [size, alignment] = known->second;
        // Rounds up to the next multiple of the alignment: a float2 after a single float has at =
        // 4, and (4 + 7) / 8 * 8 gives 8, leaving four bytes of padding.
        at = (at + alignment - 1) / alignment * alignment;
        offsets.push_back(at);
        at += size;
        widest = std::max(widest, alignment);
    }
    // The total is padded to the widest alignment, as sizeof counts it, so that array elements
    // stay aligned. A float4x4 and a float4 end at 80, already a multiple of 16.
    return {offsets, (at + widest - 1) / widest * widest};
}

// Searches within a parameter, so a pattern that must cover the whole of it needs its own ^ and $.
bool hasParameter(const Function& function, const std::string& pattern)
{
    const std::regex wanted(pattern);
    for (const std::string& parameter : function.parameters)
        if (std::regex_search(parameter, wanted))
            return true;
    return false;
}

} // namespace

TEST(MacMetalShaderSource, TheTwelveFunctionsTakeTheBackendsBindings)
{
    const std::string source = withoutComments(shaderSource());
    ASSERT_FALSE(source.empty()) << "no source at " << metalShaderPath;
    const std::map<std::string, Function> functions = stageFunctions(source);

    struct Case {
        const char* vertex;
        const char* fragment;
        const char* textureType; // null: the fragment samples nothing
    };
    const Case cases[] = {
        {"chromaticAberrationVert", "chromaticAberrationFrag", "texture2d<float>"},
        {"skyboxVert", "skyboxFrag", "texturecube<float>"},
        {"pureTextureVert", "pureTextureFrag", "texture2d<float>"},
        {"pureColorVert", "pureColorFrag", nullptr},
        {"colorTextureVert", "colorTextureFrag", "texture2d<float>"},
        {"textVert", "textFrag", "texture2d<float>"},
    };
    // Together with the twelve lookups below, this count rules out a further shader function that
    // the table doesn't know.
    EXPECT_EQ(functions.size(), 12u) << "the twelve functions and no others";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertex);
        const auto vertex = functions.find(c.vertex);
        // Fatal, because the next lines dereference the iterator.
        ASSERT_NE(vertex, functions.end());
        EXPECT_EQ(vertex->second.stage, "vertex");
        // Three parameters and three patterns that can't match the same one: together they leave
        // no room for a binding the backend doesn't set. The order of the parameters is left open.
        EXPECT_EQ(vertex->second.parameters.size(), 3u);
        EXPECT_TRUE(hasParameter(vertex->second, "^uint \\w+ \\[\\[vertex_id\\]\\]$"));
        EXPECT_TRUE(hasParameter(vertex->second, "^const device MetalVertex\\* \\w+ \\[\\[buffer\\(0\\)\\]\\]$"));
        EXPECT_TRUE(hasParameter(vertex->second, "^constant Uniforms& \\w+ \\[\\[buffer\\(1\\)\\]\\]$"));

        SCOPED_TRACE(c.fragment);
        const auto fragment = functions.find(c.fragment);
        ASSERT_NE(fragment, functions.end());
        EXPECT_EQ(fragment->second.stage, "fragment");
        EXPECT_TRUE(hasParameter(fragment->second, "\\[\\[stage_in\\]\\]$"));
        // Without a texture the stage input must be the sole parameter, so a leftover texture or
        // sampler binding fails here.
        if (!c.textureType) {
            EXPECT_EQ(fragment->second.parameters.size(), 1u);
            continue;
        }
        EXPECT_EQ(fragment->second.parameters.size(), 3u);
        EXPECT_TRUE(hasParameter(fragment->second, std::string("^") + c.textureType + " \\w+ \\[\\[texture\\(0\\)\\]\\]$"));
        EXPECT_TRUE(hasParameter(fragment->second, "^sampler \\w+ \\[\\[sampler\\(0\\)\\]\\]$"));
    }
}

TEST(MacMetalShaderSource, TheVertexAndTheUniformBlockAreLaidOutAsTheBackendFillsThem)
{
    const std::string source = withoutComments(shaderSource());
    const auto [vertexOffsets, vertexSize] = layout(structMembers(source, "MetalVertex"));
    // Fatal, as the offsets are indexed below; it also stops the test when the structure is
    // missing or a member's type is unknown.
    ASSERT_EQ(vertexOffsets.size(), 4u);
    EXPECT_EQ(vertexOffsets[0], offsetof(Veyr::MetalVertex, position));
    EXPECT_EQ(vertexOffsets[1], offsetof(Veyr::MetalVertex, texCoord));
    EXPECT_EQ(vertexOffsets[3], offsetof(Veyr::MetalVertex, color));
    EXPECT_EQ(vertexSize, sizeof(Veyr::MetalVertex));

    const auto uniforms = structMembers(source, "Uniforms");
    const auto [uniformOffsets, uniformSize] = layout(uniforms);
    ASSERT_EQ(uniforms.size(), 2u);
    EXPECT_EQ(uniforms[0].first, "float4x4") << "the model-view-projection matrix first";
    EXPECT_EQ(uniformOffsets[1], 64u) << "then the entity's colour";
    // The 64 bytes of the matrix and the 16 of the float4 after it, with no padding between or
    // behind.
    EXPECT_EQ(uniformSize, 80u);
}
