// Text forms of the public records and of the service's image records, as one table.
#include "client/headset/SharedMemPrinters.h"
#include "common/LogPrinters.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace Veyr;

namespace {

// Streams the value into a fresh TextBuilder and hands back the text gathered there, so each row
// sees only what its own value appended.
template <class T>
std::string print(const T& value)
{
    Details::TextBuilder b;
    b << value;
    return b.text;
}

// Formats the address with a standard stream at run time, since the addresses in the table differ
// from run to run. Rows with a null pointer don't use it; they spell out "nullptr".
std::string pointerText(const void* p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

// Both sides are functions, so nothing is filled in or printed until the loop reaches the row.
// This lets a row change a shared record first and lets its expected text hold an address.
struct Case {
    const char* what;
    std::function<std::string()> printed;
    std::function<std::string()> expected;
};

TEST(LogPrinters, TextForms)
{
    // Static, so that lambdas without a capture can name them. For these two only the address
    // matters; their values never appear in an expected text.
    static int textureObject;
    static int glContext;
    static Veyr_CompositorTexture compositorTexture{Veyr_GraphicsAPI_OpenGL};
    // One record of each kind serves the whole table, and what a row writes into it stays there
    // for the rows after it.
    static auto eyeImage = std::make_unique<SharedMem::EyeImage>();
    static auto positionImage = std::make_unique<SharedMem::PositionImage>();

    // The initializer gives the orientation before the position, while the text puts the position
    // first. The leading 7 and 8 and the empty members must leave no trace in it.
    const Veyr_Pose pose{7, 8, {0.5f, 0, 0, 1}, {}, {}, {1, 2, 3}, {}, {}, {}};
    // Four different values, so that a mix-up shows: the first and third become x (0.1-0.3), the
    // fourth and second become y (0.4-0.2).
    const Veyr_TextureBounds bounds{0.1f, 0.2f, 0.3f, 0.4f};
    const std::string poseText = "Pose((1.000000, 2.000000, 3.000000), (0.500000, 0.000000, 0.000000, 1.000000))";
    const std::string boundsText = "TextureBounds(x: 0.100000-0.300000, y: 0.400000-0.200000)";

    // Rows that capture by reference use pose, bounds and their texts, which outlive the table.
    // The texture id 4000000000 lies above the signed 32-bit maximum, so printing it as signed
    // would give a negative number.
    const Case cases[] = {
        {"Vec2", [] { return print(Veyr_Vec2{1, -2.5f}); }, [] { return std::string("(1.000000, -2.500000)"); }},
        {"Vec3", [] { return print(Veyr_Vec3{1, 2, 3}); }, [] { return std::string("(1.000000, 2.000000, 3.000000)"); }},
        {"Quaternion", [] { return print(Veyr_Quaternion{0, 0, 0, 1}); },
            [] { return std::string("(0.000000, 0.000000, 0.000000, 1.000000)"); }},
        {"Ray has no colon after direction", [] { return print(Veyr_Ray{{1, 2, 3}, {0, 0, 1}}); },
            [] {
                return std::string("VeyrPublic::Ray(origin: (1.000000, 2.000000, 3.000000), direction(0.000000, "
                                   "0.000000, 1.000000))");
            }},
        {"Pose prints position and orientation only", [&] { return print(pose); }, [&] { return poseText; }},
        {"Matrix44 in memory order, four to a row",
            [] {
                Veyr_Matrix44 m;
                // Each element holds its own place in memory: k = 6 lands in row 1, column 2, and
                // so must be the third number on the second line.
                for (int k = 0; k < 16; ++k)
                    m.mat[k / 4][k % 4] = static_cast<float>(k);
                return print(m);
            },
            [] {
                // The closing bracket is followed by a line feed, which is part of the expected
                // text.
                return std::string("Matrix44(\n0.000000 1.000000 2.000000 3.000000\n4.000000 5.000000 6.000000 "
                                   "7.000000\n8.000000 9.000000 10.000000 11.000000\n12.000000 13.000000 "
                                   "14.000000 15.000000)\n");
            }},
        {"TextureBounds x is left-right, y is bottom-top", [&] { return print(bounds); }, [&] { return boundsText; }},
        {"CompositorLayerCreateInfo with every flag set",
            [] {
                return print(Veyr_CompositorLayerCreateInfo{Veyr_CompositorLayerType_Base, true,
                    Veyr_AlphaMode_Sample, true, true});
            },
            [] {
                // The comparison is exact, down to the missing space after "disableFading:". The
                // enum names come from stringForEnumImpl, so this row checks the layout around
                // them, not their spelling.
                return "CompositorLayerCreateInfo(" + stringForEnumImpl(Veyr_CompositorLayerType_Base)
                    + ", disableTimeWarp: true, " + stringForEnumImpl(Veyr_AlphaMode_Sample)
                    + ", disableFading:true, disableDistortion: true)";
            }},
        {"CompositorLayerCreateInfo with no flag set",
            [] {
                return print(Veyr_CompositorLayerCreateInfo{Veyr_CompositorLayerType_Base, false,
                    Veyr_AlphaMode_Sample, false, false});
            },
            [] {
                return "CompositorLayerCreateInfo(" + stringForEnumImpl(Veyr_CompositorLayerType_Base)
                    + ", disableTimeWarp: false, " + stringForEnumImpl(Veyr_AlphaMode_Sample)
                    + ", disableFading:false, disableDistortion: false)";
            }},
        {"CompositorTexture", [] { return print(compositorTexture); },
            [] { return "CompositorTexture(" + stringForEnumImpl(Veyr_GraphicsAPI_OpenGL) + ")"; }},
        {"DX11Texture", [] { return print(Veyr_DX11Texture{{Veyr_GraphicsAPI_DirectX}, &textureObject, nullptr}); },
            [] { return "VeyrPublic::DX11Texture(" + pointerText(&textureObject) + ")"; }},
        {"DX11Texture without texture", [] { return print(Veyr_DX11Texture{{Veyr_GraphicsAPI_DirectX}, nullptr, nullptr}); },
            [] { return std::string("VeyrPublic::DX11Texture(nullptr)"); }},
        {"GLTexture", [] { return print(Veyr_GLTexture{{Veyr_GraphicsAPI_OpenGL}, 4000000000u, &glContext}); },
            [] { return "VeyrPublic::GLTexture(4000000000, " + pointerText(&glContext) + ")"; }},
        {"CompositorLayer", [] { return print(Veyr_CompositorLayer{-3, 100, 200}); },
            [] { return std::string("CompositorLayer(-3)"); }},
        {"CompositorLayerSubmitInfo",
            [&] {
                // One eye has a texture and the other has none, so a single row covers both
                // pointer forms. Only a space separates the two eye parts.
                Veyr_CompositorLayerSubmitInfo info{5, pose, {&compositorTexture, bounds}, {nullptr, bounds}};
                return print(info);
            },
            [&] {
                return "CompositorLayerSubmitInfo(5, " + poseText + ", CompositorLayerEyeSubmitInfo("
                    + pointerText(&compositorTexture) + ", " + boundsText + ") CompositorLayerEyeSubmitInfo(nullptr, "
                    + boundsText + "))";
            }},
        {"EyeImage without error",
            [] {
                eyeImage->eye = 1;
                eyeImage->frameNumber = 42;
                eyeImage->length = 640;
                // The largest 64-bit unsigned value; printed as signed it would read -1.
                eyeImage->timestamp = 18446744073709551615ull;
                // With this code the text must end right after the data address, with no error
                // part.
                eyeImage->error = Veyr_ErrorCode_None;
                return print(*eyeImage);
            },
            [] {
                return "EyeTarget(eye: 1, frameNumber: 42, length: 640, timestamp: 18446744073709551615, data: "
                    + pointerText(eyeImage->pixels) + ")";
            }},
        {"EyeImage with an error",
            [] {
                // Changes only the error. The eye, frame number, length and timestamp are those
                // the row above stored, so this row has to run after it.
                eyeImage->error = Veyr_ErrorCode_Data_Unreadable;
                return print(*eyeImage);
            },
            [] {
                return "EyeTarget(eye: 1, frameNumber: 42, length: 640, timestamp: 18446744073709551615, data: "
                    + pointerText(eyeImage->pixels) + ", VeyrPublic::ErrorCode::Data_Unreadable)";
            }},
        {"PositionImage",
            [] {
                positionImage->cameraId = 255;
                positionImage->frameNumber = 3;
                positionImage->length = 4;
                positionImage->timestamp = 5;
                return print(*positionImage);
            },
            [] {
                // The text opens with the same word as an eye image's; the cameraId field is what
                // sets it apart.
                return "EyeTarget(cameraId: 255, frameNumber: 3, length: 4, timestamp: 5, data: "
                    + pointerText(positionImage->pixels) + ")";
            }},
    };
    // Runs the rows in table order, which the shared eye image relies on. A mismatch doesn't stop
    // the loop, and the row's description in the failure message tells which one it was.
    for (const Case& c : cases) {
        const std::string printed = c.printed();
        EXPECT_EQ(c.expected(), printed) << c.what;
    }
}

} // namespace
