// Tables behind the capability and data-type vocabulary of the service protocol.
#include "client/headset/HeadsetCapability.h"

#include "common/ThrowStream.h"

#include <array>

namespace Veyr {
namespace {

// An entry is found by its position, which must equal the HeadsetCapability value; the struct
// holds no value to check against.
struct CapabilityInfo {
    // The enumerator's name, used by stringForEnumImpl.
    const char* name;
    // Used by toShortName and the set's append; it differs from name in a few entries, such as IPD
    // for UserIPD.
    const char* shortName;
    int32_t dataType; // -1: needs no region
};

// Several capabilities may share one region: Orientation and Position both use 4 (Poses). A new
// capability needs its entry at the matching place and a higher headsetCapabilityCount; with too
// few entries the array would still compile, with null names at the end.
constexpr std::array<CapabilityInfo, headsetCapabilityCount> kCapabilities = {{
    {"HeadsetStateLegacy", "HeadsetStateLegacy", 0},
    {"GazeLegacy", "GazeLegacy", 2},
    {"DirectScreenAccess", "DirectScreenAccess", -1},
    {"HeadsetState", "HeadsetState", 1},
    {"Metrics", "Metrics", 5},
    {"Orientation", "Orientation", 4},
    {"Position", "Position", 4},
    {"PositionImage", "PositionImage", 7},
    {"EyeImage", "EyeImage", 6},
    {"EyeTracking", "EyeTracking", 3},
    {"GazeDepth", "GazeDepth", 3},
    {"UserPresence", "UserPresence", 3},
    {"UserAttentionShift", "AttentionShift", 3},
    {"UserIOD", "IOD", 3},
    {"UserIPD", "IPD", 3},
    {"EyeTorsion", "EyeTorsion", 3},
    {"EyeShape", "EyeShape", 3},
    {"EyeballRadius", "EyeballRadius", 3},
    {"IrisRadius", "IrisRadius", 3},
    {"PupilRadius", "PupilRadius", 3},
    {"Compositor_Internal", "IsCompositor", -1},
    {"Companion_Internal", "IsCompanion", -1},
    {"PupilShape", "PupilShape", 3},
}};

// Indexed by the DataType value itself, unlike the size table below, which starts at value 1.
constexpr std::array<const char*, dataTypeCount> kDataTypeNames = {
    "HeadsetStateLegacy", "HeadsetState", "ETResultsLegacy", "ETResults",
    "Poses", "Metrics", "EyeImage", "PositionImage",
};

// Indexed by value - 1. The ETResultsLegacy slot is never handed out: the admitted mask
// below guards every look-up.
constexpr std::array<uint64_t, 7> kStorageSizes = {
    sizeof(SharedMem::HeadsetState_2), 184, sizeof(SharedMem::ETResults_2), sizeof(SharedMem::Poses_1),
    sizeof(SharedMem::Metrics_1), sizeof(SharedMem::EyeImage), sizeof(SharedMem::PositionImage),
};
// Value 0 must stay out of this set: subtracting 1 from it would wrap to a huge index.
constexpr DataTypes kSizedTypes = {DataType::HeadsetState, DataType::ETResults, DataType::Poses,
    DataType::Metrics, DataType::EyeImage, DataType::PositionImage};

// A record whose size changes stops the build here, since regions are mapped and records copied by
// these sizes.
static_assert(kStorageSizes[0] == 184 && kStorageSizes[2] == 4096 && kStorageSizes[3] == 784
    && kStorageSizes[4] == 512 && kStorageSizes[5] == 460936 && kStorageSizes[6] == 921736);

} // namespace

HeadsetCapability toHeadsetCapability(uint64_t index)
{
    // The largest index accepted is 22, PupilShape; 23 throws.
    if (index >= headsetCapabilityCount)
        Details::ThrowStream("Invalid service capability index: ") << index;
    return static_cast<HeadsetCapability>(index);
}

DataType toDataType(uint64_t index)
{
    if (index >= dataTypeCount)
        Details::ThrowStream("Invalid data type index: ") << index;
    return static_cast<DataType>(index);
}

const char* toShortName(HeadsetCapability capability)
{
    const auto index = static_cast<uint64_t>(capability);
    if (index >= headsetCapabilityCount)
        Details::ThrowStream("Unknown headset capability: ") << index;
    return kCapabilities[index].shortName;
}

DataTypes getUnderlyingDataTypes(HeadsetCapabilities capabilities)
{
    // A set, so capabilities sharing a region add it once: Orientation, Position and EyeTracking
    // give just Poses and ETResults. The heartbeat opens and closes slots by this result.
    DataTypes types;
    for (uint64_t i = 0; i < headsetCapabilityCount; ++i) {
        const CapabilityInfo& info = kCapabilities[i];
        if (info.dataType >= 0 && capabilities.contains(static_cast<HeadsetCapability>(i)))
            types.add(static_cast<DataType>(info.dataType));
    }
    return types;
}

uint64_t getStorageSize(DataType type)
{
    // The check must precede the look-up. HeadsetState (1) then reads entry 0, 184 bytes, and
    // ETResults (3) reads entry 2, 4096 bytes.
    if (!kSizedTypes.contains(type))
        Details::ThrowStream("GetStorageSize unhandled: ") << type;
    return kStorageSizes[static_cast<size_t>(type) - 1];
}

std::string stringForEnumImpl(HeadsetCapability value)
{
    const auto index = static_cast<uint64_t>(value);
    // An unknown value is formatted as its number instead of throwing as toShortName does, so it
    // can still be logged.
    if (index < headsetCapabilityCount)
        return std::string("HeadsetCapability::") + kCapabilities[index].name;
    return "HeadsetCapability(" + std::to_string(index) + ")";
}

std::string stringForEnumImpl(DataType value)
{
    // Kept signed so that a negative value prints as it is: -1 gives "DataType(-1)".
    const auto index = static_cast<int32_t>(value);
    if (index >= 0 && static_cast<uint64_t>(index) < dataTypeCount)
        return std::string("DataType::") + kDataTypeNames[static_cast<size_t>(index)];
    return "DataType(" + std::to_string(index) + ")";
}

namespace SharedMem {
std::string stringForEnumImpl(EyeState value)
{
    // There is no default case: a value outside the enumeration, as shared memory may hold, falls
    // through to the numeric form.
    switch (value) {
    case EyeState::EyeNotDetected: return "SharedMem::EyeState::EyeNotDetected";
    case EyeState::EyeOpened: return "SharedMem::EyeState::EyeOpened";
    case EyeState::EyeClosed: return "SharedMem::EyeState::EyeClosed";
    }
    return "SharedMem::EyeState(" + std::to_string(static_cast<unsigned>(value)) + ")";
}
} // namespace SharedMem

namespace Details {
void append(TextBuilder& b, HeadsetCapabilities capabilities)
{
    b.reserveFirst();
    b.text += '{';
    bool first = true;
    // Walks only the known values, so a mask bit at 23 or above is not printed. Orientation with
    // UserIPD gives "{Orientation, IPD}", and an empty set gives "{}".
    for (uint64_t i = 0; i < headsetCapabilityCount; ++i) {
        if (!capabilities.contains(static_cast<HeadsetCapability>(i)))
            continue;
        if (!first)
            b.text += ", ";
        b.text += kCapabilities[i].shortName;
        first = false;
    }
    b.text += '}';
}
} // namespace Details

} // namespace Veyr
