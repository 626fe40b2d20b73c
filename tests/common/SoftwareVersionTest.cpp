// Version compatibility, equality and text.
#include "common/SoftwareVersion.h"

#include "common/Log.h"

#include <gtest/gtest.h>

#include <sstream>

using Veyr::SoftwareVersion;

// Checks that a runtime accepts a client of the same major version whose minor is no higher than
// its own, with the patch number ignored. Equality is stricter and compares the patch too, and a
// version prints as its three numbers joined by dots.
TEST(SoftwareVersion, CompatibilityRule)
{
    struct Case {
        SoftwareVersion runtime, client;
        bool compatible;
    } cases[] = {
        {{1, 2, 0}, {1, 1, 9}, true},
        {{1, 1, 9}, {1, 2, 0}, false},
        {{2, 0, 0}, {1, 0, 1}, false},
        {{1, 0, 7}, {1, 0, 1}, true},
        {{0, 9, 0}, {1, 0, 1}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SoftwareVersion::areCompatible(c.runtime, c.client, false), c.compatible)
            << c.runtime.major << "." << c.runtime.minor << " vs " << c.client.major << "." << c.client.minor;
    // These two were compatible in the table above, yet they differ as values.
    EXPECT_NE((SoftwareVersion{1, 0, 7}), (SoftwareVersion{1, 0, 1}));
    EXPECT_EQ((SoftwareVersion{1, 0, 1}), Veyr::Ver::Software::version);
}

TEST(SoftwareVersion, TextForms)
{
    std::ostringstream os;
    // A negative part keeps its sign.
    os << Veyr::Ver::Software::version << " " << SoftwareVersion{-1, 2, 3};
    EXPECT_EQ(os.str(), "1.0.1 -1.2.3");
    Veyr::Details::TextBuilder b;
    b << SoftwareVersion{1, 0, 1};
    EXPECT_EQ(b.text, "1.0.1");
}
