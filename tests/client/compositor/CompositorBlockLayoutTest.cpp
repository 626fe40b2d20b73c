// ctest-labels: unit
// The library's layer block and the simulated compositor's own description of it, written apart
// from the same protocol, agree byte for byte: a slip on either end shows here rather than as a
// compositor reading the wrong bytes.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "SimBlockLayout.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace Veyr;
namespace Layout = VeyrSim::Compositor::BlockLayout;

// Compares sizes and offsets computed by the compiler from the client's structs with the constants
// the simulated compositor uses to address the same bytes, first for the block and then for one
// eye record. No block is created or mapped. EXPECT lets every mismatch be reported in one run, so
// a shifted field shows along with those moved after it.
TEST(CompositorBlockLayoutTest, TheClientAndTheSimulatedCompositorPlaceEveryFieldAlike)
{
    EXPECT_EQ(sizeof(CompositorLayerSharedMem), Layout::size);
    EXPECT_EQ(layerBlockSize(), Layout::size) << "the Linux library makes and maps the Linux block";
    EXPECT_EQ(sizeof(CompositorLayerEyeRecord), Layout::eyeRecordSize);
    for (int eye = 0; eye < 2; ++eye)
        for (int buffer = 0; buffer < 2; ++buffer) {
            // Built by hand because the indexes are loop variables: the start of eyes, plus whole
            // rows for the eye, plus records for the buffer. For eye 1, buffer 0 that is the start
            // plus one row; buffer 1 adds one record more.
            const size_t record = offsetof(CompositorLayerSharedMem, eyes) +
                                  size_t(eye) * sizeof(CompositorLayerSharedMem::eyes[0]) +
                                  size_t(buffer) * sizeof(CompositorLayerEyeRecord);
            EXPECT_EQ(record, Layout::eyeRecord(eye, buffer)) << "eye " << eye << ", buffer " << buffer;
        }
    EXPECT_EQ(offsetof(CompositorLayerSharedMem, bufferIndex), Layout::bufferIndex);
    EXPECT_EQ(offsetof(CompositorLayerSharedMem, lock), Layout::lock);
    EXPECT_EQ(offsetof(CompositorLayerSharedMem, width), Layout::width);
    EXPECT_EQ(offsetof(CompositorLayerSharedMem, height), Layout::height);

    namespace Eye = Layout::EyeRecord;
    // Offsets within one record, so they hold for each eye and buffer once the loop above has
    // placed the records.
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, renderTexture), Eye::renderTextureId);
    // The width is checked too, as padding before the next field could hide a different size.
    EXPECT_EQ(sizeof(CompositorLayerEyeRecord::renderTexture), Eye::renderTextureIdSize);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, frameNumber), Eye::frameNumber);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, submitTimeNs), Eye::submitTimeNs);
    // The two sides name this field differently; only its place has to match.
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, zero), Eye::reserved);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, poseId), Eye::poseId);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, poseTimestamp), Eye::poseTimestamp);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, orientation), Eye::orientation);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, angularVelocity), Eye::angularVelocity);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, angularAcceleration), Eye::angularAcceleration);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, position), Eye::position);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, velocity), Eye::velocity);
    EXPECT_EQ(offsetof(CompositorLayerEyeRecord, acceleration), Eye::acceleration);
}

// The eye records and bufferIndex are held to the shared Layout constants, while the lock, width,
// height and total size have their own in Mac.
TEST(CompositorBlockLayoutTest, TheMacOSBlockAgreesWithTheSimulatedCompositorsMacForm)
{
    namespace Mac = VeyrSim::Compositor::MacBlockLayout;
    EXPECT_EQ(sizeof(CompositorLayerSharedMemMacOS), Mac::size);
    EXPECT_EQ(VeyrSim::Compositor::blockSize(VeyrSim::Compositor::BlockForm::MacOS), Mac::size);
    // The record with the highest indexes the other test uses stands for the array: a wrong start,
    // row or record size would normally move it.
    EXPECT_EQ(offsetof(CompositorLayerSharedMemMacOS, eyes[1][1]), Layout::eyeRecord(1, 1));
    EXPECT_EQ(offsetof(CompositorLayerSharedMemMacOS, bufferIndex), Layout::bufferIndex);
    EXPECT_EQ(offsetof(CompositorLayerSharedMemMacOS, lock), Mac::lock);
    // Pins the lock's width as a plain number, apart from either side's constants.
    EXPECT_EQ(sizeof(CompositorLayerSharedMemMacOS::lock), 4u);
    EXPECT_EQ(offsetof(CompositorLayerSharedMemMacOS, width), Mac::width);
    EXPECT_EQ(offsetof(CompositorLayerSharedMemMacOS, height), Mac::height);
}
