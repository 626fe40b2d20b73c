// The protocol's data types as the simulated service numbers them: a keep-alive reply names one
// region per data type, in the order of these numbers, and the service makes a region for each
// type but the two legacy ones. The client's enumeration says the same; the service keeps its
// own, as the other end does, so that a wrong number on one side shows in the tests.
#pragma once

#include "client/headset/SharedMemRecords.h"

#include <cstddef>

namespace VeyrSim {

// Plain enumerators in a struct of their own: the numbers are what travels, and the service's
// interface takes them as ints, as they travel, so they convert freely; the struct keeps the
// names apart from the record types called the same (EyeImage...).
struct DataType {
    enum Value : int {
        HeadsetStateLegacy = 0,
        HeadsetState = 1,
        ETResultsLegacy = 2,
        ETResults = 3,
        Poses = 4,
        Metrics = 5,
        EyeImage = 6,
        PositionImage = 7,
    };
};
inline constexpr int dataTypeCount = 8;

constexpr bool isDataType(int number)
{
    return number >= 0 && number < dataTypeCount;
}

// The name a region of the type carries at its end.
constexpr const char* dataTypeName(int type)
{
    switch (type) {
    case DataType::HeadsetStateLegacy: return "HeadsetStateLegacy";
    case DataType::HeadsetState: return "HeadsetState";
    case DataType::ETResultsLegacy: return "ETResultsLegacy";
    case DataType::ETResults: return "ETResults";
    case DataType::Poses: return "Poses";
    case DataType::Metrics: return "Metrics";
    case DataType::EyeImage: return "EyeImage";
    case DataType::PositionImage: return "PositionImage";
    }
    return "?";
}

// The size of the type's region, the size of the record it holds; 0 for the legacy types, which
// have no region.
constexpr size_t regionSize(int type)
{
    using namespace Veyr::SharedMem;
    switch (type) {
    case DataType::HeadsetState: return sizeof(HeadsetState_2);
    case DataType::ETResults: return sizeof(ETResults_2);
    case DataType::Poses: return sizeof(Poses_1);
    case DataType::Metrics: return sizeof(Metrics_1);
    case DataType::EyeImage: return sizeof(EyeImage);
    case DataType::PositionImage: return sizeof(PositionImage);
    }
    return 0;
}

} // namespace VeyrSim
