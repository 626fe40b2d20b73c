// What a headset client registers for with the runtime service (HeadsetCapability), and the
// kinds of shared-memory region the service writes (DataType). Both numberings are part of the
// service protocol: a capability set travels as a 64-bit mask, and the heartbeat reply lists
// one region name per DataType in the order of the values.
#pragma once

#include "client/headset/SharedMemRecords.h"
#include "common/FlagSet.h"
#include "common/TextBuilder.h"

#include <cstdint>
#include <string>

namespace Veyr {

enum class HeadsetCapability : uint64_t {
    HeadsetStateLegacy = 0,
    GazeLegacy = 1,
    DirectScreenAccess = 2,
    HeadsetState = 3,
    Metrics = 4,
    Orientation = 5,
    Position = 6,
    PositionImage = 7,
    EyeImage = 8,
    EyeTracking = 9,
    GazeDepth = 10,
    UserPresence = 11,
    UserAttentionShift = 12,
    UserIOD = 13,
    UserIPD = 14,
    EyeTorsion = 15,
    EyeShape = 16,
    EyeballRadius = 17,
    IrisRadius = 18,
    PupilRadius = 19,
    Compositor_Internal = 20,
    Companion_Internal = 21,
    PupilShape = 22,
};
inline constexpr uint64_t headsetCapabilityCount = 23;

enum class DataType : int32_t {
    HeadsetStateLegacy = 0,
    HeadsetState = 1,
    ETResultsLegacy = 2,
    ETResults = 3,
    Poses = 4,
    Metrics = 5,
    EyeImage = 6,
    PositionImage = 7,
};
inline constexpr uint64_t dataTypeCount = 8;

using HeadsetCapabilities = FlagSet<HeadsetCapability>;
using DataTypes = FlagSet<DataType>;

// The value itself when below 23; otherwise throws "Invalid service capability index: " + index.
HeadsetCapability toHeadsetCapability(uint64_t index);
// The value itself when below 8; otherwise throws "Invalid data type index: " + index.
DataType toDataType(uint64_t index);
// The short name used in log lines; throws for a value outside the enumeration.
const char* toShortName(HeadsetCapability capability);
// The regions that a set of capabilities needs.
DataTypes getUnderlyingDataTypes(HeadsetCapabilities capabilities);
// The size in bytes a region of this type is mapped with; throws "GetStorageSize unhandled: "
// for the legacy types and every unknown value.
uint64_t getStorageSize(DataType type);

// The DataType whose region holds a record type.
template <class Record>
constexpr DataType dataTypeFor();
template <>
constexpr DataType dataTypeFor<SharedMem::HeadsetState_2>() { return DataType::HeadsetState; }
template <>
constexpr DataType dataTypeFor<SharedMem::ETResults_2>() { return DataType::ETResults; }
template <>
constexpr DataType dataTypeFor<SharedMem::Poses_1>() { return DataType::Poses; }
template <>
constexpr DataType dataTypeFor<SharedMem::Metrics_1>() { return DataType::Metrics; }
template <>
constexpr DataType dataTypeFor<SharedMem::EyeImage>() { return DataType::EyeImage; }
template <>
constexpr DataType dataTypeFor<SharedMem::PositionImage>() { return DataType::PositionImage; }

// "HeadsetCapability::" + name, or "HeadsetCapability(" + number + ")".
std::string stringForEnumImpl(HeadsetCapability value);
// "DataType::" + name, or "DataType(" + number + ")".
std::string stringForEnumImpl(DataType value);

namespace SharedMem {
// "SharedMem::EyeState::" + name, or "SharedMem::EyeState(" + number + ")". Declared here so
// that the log's enumeration append finds it by argument-dependent lookup.
std::string stringForEnumImpl(EyeState value);
} // namespace SharedMem

namespace Details {
// "{" + the short names in ascending value order, separated by ", " + "}".
void append(TextBuilder& b, HeadsetCapabilities capabilities);
} // namespace Details

} // namespace Veyr
