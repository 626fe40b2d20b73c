// Capability and data-type vocabulary: region sizes, which regions a capability needs, the
// index conversions and the texts.
#include "client/headset/HeadsetCapability.h"
#include "common/TextBuilder.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// Pins the lookup functions for headset capabilities and data types by exact value. The tests
// share no state and need no service, since each one calls free functions directly. Failing inputs
// go through thrownText, which turns the exception into a string, so the wording of most error
// messages is part of what is checked.
TEST(HeadsetCapability, StorageSizesAreTheRegionSizes)
{
    const std::pair<DataType, uint64_t> sizes[] = {
        {DataType::HeadsetState, 184}, {DataType::ETResults, 4096}, {DataType::Poses, 784},
        {DataType::Metrics, 512}, {DataType::EyeImage, 460936}, {DataType::PositionImage, 921736},
    };
    for (auto [type, size] : sizes)
        EXPECT_EQ(size, getStorageSize(type)) << stringForEnumImpl(type);

    // The legacy types are real enumerators, yet they have no size here: the lookup throws instead
    // of returning 0.
    EXPECT_EQ("GetStorageSize unhandled: DataType::ETResultsLegacy", thrownText([] { getStorageSize(DataType::ETResultsLegacy); }));
    EXPECT_EQ("GetStorageSize unhandled: DataType::HeadsetStateLegacy", thrownText([] { getStorageSize(DataType::HeadsetStateLegacy); }));
    // Values outside the enumeration, above or below, reach the same throw, with the number in
    // place of a name.
    EXPECT_EQ("GetStorageSize unhandled: DataType(9)", thrownText([] { getStorageSize(static_cast<DataType>(9)); }));
    EXPECT_EQ("GetStorageSize unhandled: DataType(-1)", thrownText([] { getStorageSize(static_cast<DataType>(-1)); }));
}

TEST(HeadsetCapability, UnderlyingDataTypes)
{
    using HC = HeadsetCapability;
    // Both capabilities are served by one region, so the result holds Poses once.
    EXPECT_EQ(DataTypes({DataType::Poses}), getUnderlyingDataTypes({HC::Orientation, HC::Position}));
    // Capabilities that need no region add nothing and raise no error.
    EXPECT_TRUE(getUnderlyingDataTypes({HC::DirectScreenAccess, HC::Compositor_Internal, HC::Companion_Internal}).empty());
    EXPECT_EQ(DataTypes({DataType::ETResults}), getUnderlyingDataTypes({HC::EyeTracking, HC::PupilShape}));
    EXPECT_EQ(DataTypes({DataType::HeadsetStateLegacy, DataType::HeadsetState, DataType::ETResultsLegacy,
                  DataType::Metrics, DataType::EyeImage, DataType::PositionImage}),
        getUnderlyingDataTypes({HC::HeadsetStateLegacy, HC::GazeLegacy, HC::HeadsetState, HC::Metrics, HC::EyeImage,
            HC::PositionImage}));
}

TEST(HeadsetCapability, IndexConversions)
{
    // 22 is the last valid index, so 23 is the first to be refused; for data types the edge lies
    // between 7 and 8.
    EXPECT_EQ(HeadsetCapability::PupilShape, toHeadsetCapability(22));
    EXPECT_EQ("Invalid service capability index: 23", thrownText([] { toHeadsetCapability(23); }));
    EXPECT_EQ(DataType::PositionImage, toDataType(7));
    EXPECT_EQ("Invalid data type index: 8", thrownText([] { toDataType(8); }));
    EXPECT_STREQ("AttentionShift", toShortName(HeadsetCapability::UserAttentionShift));
    EXPECT_STREQ("IsCompanion", toShortName(HeadsetCapability::Companion_Internal));
    // Only the throw is required here, not its wording.
    EXPECT_NE("<no exception>", thrownText([] { toShortName(static_cast<HeadsetCapability>(23)); }));
}

TEST(HeadsetCapability, Texts)
{
    EXPECT_EQ("HeadsetCapability::UserIOD", stringForEnumImpl(HeadsetCapability::UserIOD));
    // Unlike toShortName, the text conversion accepts an unknown value and prints its number.
    EXPECT_EQ("HeadsetCapability(23)", stringForEnumImpl(static_cast<HeadsetCapability>(23)));
    EXPECT_EQ("DataType::Poses", stringForEnumImpl(DataType::Poses));
    EXPECT_EQ("SharedMem::EyeState::EyeClosed", stringForEnumImpl(SharedMem::EyeState::EyeClosed));
    EXPECT_EQ("SharedMem::EyeState(7)", stringForEnumImpl(static_cast<SharedMem::EyeState>(7)));

    Details::TextBuilder log;
    // UserIOD is given first but printed second: the set's own order decides, and its members
    // appear under short names.
    log << HeadsetCapabilities{HeadsetCapability::UserIOD, HeadsetCapability::EyeTracking} << " " << HeadsetCapabilities{}
        << " " << DataType::Metrics << " " << SharedMem::EyeState::EyeOpened;
    EXPECT_EQ("{EyeTracking, IOD} {} DataType::Metrics SharedMem::EyeState::EyeOpened", log.text);
}

} // namespace
