// The heartbeat's shared-memory slots against the simulated service: regions that open, stay,
// move and close as keep-alive replies change, the service's per-type errors, a lost and a
// restarted service, and the record and image copies out of the slots.
// ctest-labels: threads
#include "client/headset/HeadsetFixture.h"

#include "ServerClientCommon/SharedMemory.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;
using DT = DataType;

namespace {

class HeadsetHeartbeatTest : public HeadsetFixture {
protected:
    // Eye tracking, orientation and the eye image: needs every data type but the position image.
    ClientHeadsetImpl& makeStarted()
    {
        startService();
        ClientHeadsetImpl& h = make(static_cast<Veyr_ClientCapabilities>(
            Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_OrientationTracking
            | Veyr_ClientCapabilities_EyesImage));
        EXPECT_EQ(Veyr_ErrorCode_None, beat());
        return h;
    }
    bool mentions(const LogCapture& log, LogLevel level, const std::string& part)
    {
        for (const auto& l : log.lines())
            if (l.first == level && l.second.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Whether this process maps the region read-only, as the headset does (the simulated
    // service in this process maps it writable).
    static bool readOnlyMapped(const std::string& name)
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, path;
            fields >> range >> permissions >> offset >> device >> inode >> path;
            if (permissions.compare(0, 3, "r--") == 0 && path == "/dev/shm/" + name)
                return true;
        }
        return false;
    }
};

TEST_F(HeadsetHeartbeatTest, SlotsOfTheRegisteredDataTypesOpen)
{
    ClientHeadsetImpl& h = makeStarted();
    for (DT type : {DT::HeadsetState, DT::ETResults, DT::Poses, DT::Metrics, DT::EyeImage}) {
        EXPECT_EQ(Veyr_ErrorCode_None, slot(type).first) << static_cast<int>(type);
        EXPECT_EQ(service_->regionName(static_cast<int>(type)), slot(type).second);
    }
    for (DT type : {DT::HeadsetStateLegacy, DT::ETResultsLegacy, DT::PositionImage})
        EXPECT_EQ(std::make_pair(Veyr_ErrorCode_Data_NoUpdate, std::string()), slot(type)) << static_cast<int>(type);

    SharedMem::ETResults_2 et{};
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem(et) == Veyr_ErrorCode_None && et.frameId != 0; }));
    EXPECT_EQ(Veyr_ErrorCode_None, h.fetchSharedMem<SharedMem::HeadsetState_2>().error);
    SharedMem::Poses_1 poses{};
    EXPECT_EQ(Veyr_ErrorCode_None, h.fetchSharedMem(poses));
    auto image = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
    EXPECT_EQ(1u, image->trailingCheck);
    ASSERT_TRUE(eventually([&] { return h.getSharedImage(*image) == Veyr_ErrorCode_None; }));
    EXPECT_EQ(image->timestamp, image->trailingCheck);
    EXPECT_LE(image->length, sizeof image->pixels);

    // The position image is not registered: its fetch reports the slot's error and leaves the
    // buffer alone.
    auto position = ClientHeadsetImpl::makeImageBuffer<SharedMem::PositionImage>();
    EXPECT_EQ(Veyr_ErrorCode_Data_NoUpdate, h.getSharedImage(*position));
    EXPECT_EQ(1u, position->trailingCheck);

    // Unregistering closes the slot at once.
    LogCapture& log = freshLog();
    h.unregisterCapabilities(Veyr_ClientCapabilities_EyesImage);
    EXPECT_EQ(std::make_pair(Veyr_ErrorCode_Data_NoUpdate, std::string()), slot(DT::EyeImage));
    EXPECT_TRUE(mentions(log, LogLevel::Debug, " for DataType::EyeImage after unregistration"));
}

TEST_F(HeadsetHeartbeatTest, ReplyEntriesDecideEachSlot)
{
    ClientHeadsetImpl& h = makeStarted();
    const std::string etRegion = service_->regionName(3);
    struct Case {
        const char* name;
        std::string entry;
        Veyr_ErrorCode beatResult;
        Veyr_ErrorCode slotError;
        bool open;
        const char* logged;
    };
    const Case cases[] = {
        {"same name keeps the mapping", etRegion, Veyr_ErrorCode_None, Veyr_ErrorCode_None, true, nullptr},
        {"service error", "error:1007", Veyr_ErrorCode_None, Veyr_ErrorCode_Data_LowAccuracy, false,
         "at error:1007 after error VeyrPublic::ErrorCode::Data_LowAccuracy"},
        {"back again", etRegion, Veyr_ErrorCode_None, Veyr_ErrorCode_None, true, "opening mem for DataType::ETResults"},
        {"nil error", "error:0", Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError, false,
         "Nil error from server for DataType::ETResults"},
        {"not a number", "error:abc", Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError, false, nullptr},
        // A number followed by anything used to be read as that number.
        {"trailing garbage", "error:1007abc", Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError, false,
         "Nil error from server for DataType::ETResults"},
        {"white space and a plus sign", "error: \t+1007", Veyr_ErrorCode_None, Veyr_ErrorCode_Data_LowAccuracy, false,
         nullptr},
        {"two signs", "error:+-1007", Veyr_ErrorCode_None, Veyr_ErrorCode_UnknownError, false,
         "Nil error from server for DataType::ETResults"},
        // A successful beat that names no region must not leave a readable-looking slot.
        {"empty entry", "", Veyr_ErrorCode_None, Veyr_ErrorCode_Data_NoUpdate, false, nullptr},
        // Six characters: a region name, which does not exist.
        {"bare prefix", "error:", Veyr_ErrorCode_UnknownError, Veyr_ErrorCode_Data_NoUpdate, false,
         "Unable to send heartbeat: shm_open"},
        // The headset-state region is far smaller than an eye-tracking record.
        {"undersized region", service_->regionName(1), Veyr_ErrorCode_UnknownError, Veyr_ErrorCode_Data_NoUpdate,
         false, "Shared memory size mismatch"},
        {"again after the failures", etRegion, Veyr_ErrorCode_None, Veyr_ErrorCode_None, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held through the case, so that the thread's own beats do not take its log lines.
        auto info = h.heartbeatData()->heartbeatInfo.lock();
        service_->setRegionEntry(3, c.entry);
        LogCapture& log = freshLog();
        EXPECT_EQ(c.beatResult, h.sendHeartbeat(info));
        EXPECT_EQ(c.slotError, slot(DT::ETResults).first);
        EXPECT_EQ(c.open, !slot(DT::ETResults).second.empty());
        if (c.logged) {
            const LogLevel level = c.beatResult != 0 ? LogLevel::Error
                                   : c.slotError != 0 ? LogLevel::Warning
                                                      : LogLevel::Debug;
            EXPECT_TRUE(mentions(log, level, c.logged));
        }
        if (c.open && std::string(c.name) == "same name keeps the mapping") {
            EXPECT_FALSE(mentions(log, LogLevel::Debug, "opening mem"));
        }
        SharedMem::ETResults_2 et{};
        et.frameId = 77;
        const Veyr_ErrorCode fetched = h.fetchSharedMem(et);
        EXPECT_EQ(c.slotError, fetched);
        if (fetched != Veyr_ErrorCode_None) {
            EXPECT_EQ(77u, et.frameId) << "a failed fetch leaves the record alone";
        }
    }
}

TEST_F(HeadsetHeartbeatTest, RegionsMoveWithARestartedServiceAndCloseBeyondTheReply)
{
    makeStarted();
    const std::string before = slot(DT::Poses).second;
    LogCapture& log = freshLog();
    {
        // Holding the heartbeat lock keeps the thread from beating while the service is away.
        auto info = impl().heartbeatData()->heartbeatInfo.lock();
        service_->stop();
        service_->start();
        // The first exchange may find the old connection broken; the requester then reconnects.
        ASSERT_TRUE(eventually([&] { return impl().sendHeartbeat(info) == Veyr_ErrorCode_None; }));
    }
    EXPECT_NE(before, slot(DT::Poses).second);
    EXPECT_EQ(service_->regionName(4), slot(DT::Poses).second);
    EXPECT_TRUE(mentions(log, LogLevel::Debug, "mem addr for DataType::Poses moved from " + before + " to "));

    // Replies naming only the first two types close the rest.
    service_->setAddressCount(2);
    ASSERT_EQ(Veyr_ErrorCode_None, beat());
    EXPECT_EQ(Veyr_ErrorCode_None, slot(DT::HeadsetState).first);
    EXPECT_EQ(std::make_pair(Veyr_ErrorCode_Data_NoUpdate, std::string()), slot(DT::Poses));
    EXPECT_TRUE(mentions(log, LogLevel::Debug, " for DataType::Poses after disconnect: 4 / 2"));
}

TEST_F(HeadsetHeartbeatTest, ALostServiceFailsRequestsAndARestartedOneServesAgain)
{
    ClientHeadsetImpl& h = makeStarted();
    service_->stop();
    // The request that finds the connection broken reports that (UnknownError); the following ones
    // wait unsent and expire.
    const auto start = std::chrono::steady_clock::now();
    Veyr_ErrorCode r = h.turnOnEyeLEDs();
    if (r != Veyr_ErrorCode_Connect_NotConnected) {
        EXPECT_EQ(Veyr_ErrorCode_UnknownError, r);
        r = h.turnOnEyeLEDs();
    }
    EXPECT_EQ(Veyr_ErrorCode_Connect_NotConnected, r);
    EXPECT_LT(millisecondsSince(start), 1500);

    // The heartbeat thread notices within a beat or two: every slot closes with
    // Connect_NotConnected.
    ASSERT_TRUE(eventually([&] { return slot(DT::ETResults).first == Veyr_ErrorCode_Connect_NotConnected; }));
    EXPECT_EQ("", slot(DT::ETResults).second);
    const auto metrics = h.fetchSharedMem<SharedMem::Metrics_1>();
    EXPECT_EQ(Veyr_ErrorCode_Connect_NotConnected, metrics.error);
    EXPECT_EQ(1.f, metrics.value.leftEyeToHead.mat[0][0]);
    EXPECT_EQ(1.f, metrics.value.rightEyeToHead.mat[3][3]);
    EXPECT_EQ(0.f, metrics.value.rightEyeToHead.mat[3][0]);

    service_->start();
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem<SharedMem::HeadsetState_2>().error == 0; }));
    SharedMem::ETResults_2 a{}, b{};
    // The regions come back one by one after the reconnection: the state's first.
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem(a) == Veyr_ErrorCode_None; }));
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem(b) == 0 && b.frameId != a.frameId; }));
    EXPECT_EQ(Veyr_ErrorCode_None, h.turnOnEyeLEDs());
}

// The heartbeat dropping the eye-frame signal after a failed beat used to be able to destroy
// the semaphore under a thread waiting on it.
TEST_F(HeadsetHeartbeatTest, AFailedBeatReplacesTheEyeFrameSignalWithoutHarmingAWaiter)
{
    ClientHeadsetImpl& h = makeStarted();
    EXPECT_FALSE(h.eyeFrameSync()->isValid());
    h.setEyeFrameSync(std::make_shared<VeyrSyncSignal>(VeyrSyncSignal::open(service_->eyeFrameSyncName())));
    std::shared_ptr<VeyrSyncSignal> held = h.eyeFrameSync();
    ASSERT_TRUE(held->isValid());

    std::atomic<bool> waiting{true};
    std::thread waiter([&] {
        for (int i = 0; i < 20 && waiting; ++i)
            held->waitForSignal(50ms);
    });
    service_->stop();
    ASSERT_TRUE(eventually([&] { return beat() == Veyr_ErrorCode_Connect_NotConnected; }));
    EXPECT_FALSE(h.eyeFrameSync()->isValid());
    EXPECT_NE(held, h.eyeFrameSync());
    waiting = false;
    waiter.join();
    EXPECT_TRUE(held->isValid());
}

TEST_F(HeadsetHeartbeatTest, TornImagesAreUnreadable)
{
    ClientHeadsetImpl& h = makeStarted();
    auto image = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
    ASSERT_TRUE(eventually([&] { return h.getSharedImage(*image) == Veyr_ErrorCode_None; }));
    service_->setTornImages(true);
    ASSERT_TRUE(eventually([&] { return h.getSharedImage(*image) == Veyr_ErrorCode_Data_Unreadable; }));
}

// Images from a region of the test's own, so that each header field can be set.
TEST_F(HeadsetHeartbeatTest, ImageHeadersAreChecked)
{
    ClientHeadsetImpl& h = makeStarted();
    SharedMemory region(sizeof(SharedMem::EyeImage));
    auto* record = static_cast<SharedMem::EyeImage*>(region.dataPtr());
    service_->setRegionEntry(6, region.address());
    ASSERT_EQ(Veyr_ErrorCode_None, beat());
    ASSERT_EQ(region.address(), slot(DT::EyeImage).second);

    struct Case {
        const char* name;
        uint64_t timestamp;
        uint64_t trailing;
        Veyr_ErrorCode error;
        uint32_t length;
        Veyr_ErrorCode expected;
        uint32_t lengthAfter;
    };
    const uint32_t room = sizeof record->pixels;
    const Case cases[] = {
        {"complete", 5, 5, Veyr_ErrorCode_None, 640, Veyr_ErrorCode_None, 640},
        {"full", 6, 6, Veyr_ErrorCode_None, room, Veyr_ErrorCode_None, room},
        {"torn", 7, 8, Veyr_ErrorCode_None, 640, Veyr_ErrorCode_Data_Unreadable, 640},
        {"service error of a complete copy", 9, 9, Veyr_ErrorCode_Hardware_Disconnected, 0,
         Veyr_ErrorCode_Hardware_Disconnected, 0},
        // A torn copy used to report its error field, as torn as the rest of it.
        {"error of a torn copy", 13, 14, Veyr_ErrorCode_Hardware_Disconnected, 0, Veyr_ErrorCode_Data_Unreadable, 0},
        // A length past the pixel room would send readers off the end of the buffer.
        {"length past the room", 11, 11, Veyr_ErrorCode_None, room + 1, Veyr_ErrorCode_Data_Unreadable, 0},
        {"huge length", 12, 12, Veyr_ErrorCode_None, 0xffffffffu, Veyr_ErrorCode_Data_Unreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record->timestamp = c.timestamp;
        record->trailingCheck = c.trailing;
        record->error = c.error;
        record->length = c.length;
        auto image = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
        EXPECT_EQ(c.expected, h.getSharedImage(*image));
        EXPECT_EQ(c.lengthAfter, image->length);
    }
}

TEST_F(HeadsetHeartbeatTest, TheHeartbeatKeepsItsScheduleAcrossManualBeats)
{
    makeStarted();
    // Registration beats do not move the thread's schedule: over 1.6 s it still beats about
    // three times on its own. The loop counts its rounds, since under load a round takes
    // longer than its sleep.
    const size_t before = keepAlives().size();
    const auto start = std::chrono::steady_clock::now();
    size_t rounds = 0;
    while (millisecondsSince(start) < 1600) {
        impl().registerCapabilities(Veyr_ClientCapabilities_UserIPD, false);
        impl().unregisterCapabilities(Veyr_ClientCapabilities_UserIPD);
        ++rounds;
        std::this_thread::sleep_for(100ms);
    }
    const auto elapsed = millisecondsSince(start);
    size_t periodic = 0;
    for (size_t i = before; i < keepAlives().size(); ++i)
        if (!HeadsetCapabilities::fromMask(keepAlives()[i].capabilities()).contains(HeadsetCapability::UserIPD))
            ++periodic;
    // Unregistration beats also lack UserIPD: one per round, plus the thread's own.
    ASSERT_GE(periodic, rounds);
    const size_t own = periodic - rounds;
    EXPECT_GE(own, 2u);
    EXPECT_LE(own, static_cast<size_t>(elapsed / ClientHeadsetImpl::heartbeatPeriod.count()) + 3u);
}

// A fetch used to take the lock the heartbeat holds through its pass, so a heartbeat held up
// in a pass stalled every thread that fetched.
TEST_F(HeadsetHeartbeatTest, FetchesDoNotWaitForAHeartbeatPass)
{
    ClientHeadsetImpl& h = makeStarted();
    ASSERT_TRUE(eventually([&] { return h.fetchEyeTrackingData(nullptr) == Veyr_ErrorCode_None; }));
    auto pass = h.heartbeatData()->sharedMemoryInfo.lock(); // as a pass holds it
    auto fetches = std::async(std::launch::async, [&] {
        SharedMem::ETResults_2 record{};
        auto image = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
        return std::make_pair(h.fetchSharedMem(record), h.getSharedImage(*image));
    });
    const bool done = fetches.wait_for(10s) == std::future_status::ready;
    pass.uniqueLock().unlock();
    ASSERT_TRUE(done);
    EXPECT_EQ(Veyr_ErrorCode_None, fetches.get().first);
}

// A region the heartbeat replaces while a thread copies out of it stays mapped until the copy
// ends; the next pass, or the destroy, unmaps it, and the destroy leaves no region mapped.
TEST_F(HeadsetHeartbeatTest, AReplacedRegionIsUnmappedOnlyOnceNoThreadPinsIt)
{
    ClientHeadsetImpl& h = makeStarted();
    const std::string first = slot(DT::ETResults).second;
    SharedMemory other(sizeof(SharedMem::ETResults_2));
    ASSERT_TRUE(readOnlyMapped(first));
    {
        const RegionPin pin(h.heartbeatData()->published[static_cast<size_t>(DT::ETResults)].region);
        ASSERT_NE(nullptr, pin.region());
        EXPECT_EQ(first, pin.region()->address());
        service_->setRegionEntry(3, other.address());
        ASSERT_EQ(Veyr_ErrorCode_None, beat());
        EXPECT_EQ(other.address(), slot(DT::ETResults).second);
        EXPECT_TRUE(readOnlyMapped(first)) << "unmapped under the pin";
        EXPECT_TRUE(readOnlyMapped(other.address()));
        // Still readable to its last byte (an unmapped page would end the test here).
        (void)static_cast<const volatile unsigned char*>(pin.region()->dataPtr())[sizeof(SharedMem::ETResults_2) - 1];
    }
    ASSERT_EQ(Veyr_ErrorCode_None, beat());
    EXPECT_FALSE(readOnlyMapped(first));

    // Once more, the pin ending just before the destroy: the destroy's own pass closes both.
    service_->clearRegionEntries();
    ASSERT_EQ(Veyr_ErrorCode_None, beat());
    {
        const RegionPin pin(h.heartbeatData()->published[static_cast<size_t>(DT::ETResults)].region);
        service_->setRegionEntry(3, other.address());
        ASSERT_EQ(Veyr_ErrorCode_None, beat());
        EXPECT_TRUE(readOnlyMapped(first));
    }
    std::vector<std::string> names{first, other.address()};
    for (DT type : {DT::HeadsetState, DT::Poses, DT::Metrics, DT::EyeImage})
        names.push_back(slot(type).second);
    headset_.reset();
    for (const std::string& name : names)
        EXPECT_FALSE(readOnlyMapped(name)) << name;
}

// Application threads fetch records and images without pause while heartbeats keep moving,
// closing and failing the slots they read from: every fetch either copies a whole record or
// image from a mapped region or reports the slot's error, and none reads a region that is
// being unmapped (AddressSanitizer and ThreadSanitizer watch the copies).
TEST_F(HeadsetHeartbeatTest, ApplicationThreadsFetchWhileTheHeartbeatRemaps)
{
    ClientHeadsetImpl& h = makeStarted();
    SharedMem::ETResults_2 record{};
    ASSERT_TRUE(eventually([&] { return h.fetchSharedMem(record) == Veyr_ErrorCode_None && record.frameId != 0; }));
    auto image = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
    ASSERT_TRUE(eventually([&] { return h.getSharedImage(*image) == Veyr_ErrorCode_None; }));

    // Copies of the two regions, written once, for the slots to move to and back.
    SharedMemory recordCopy(sizeof record);
    std::memcpy(recordCopy.dataPtr(), &record, sizeof record);
    SharedMemory imageCopy(sizeof(SharedMem::EyeImage));
    std::memcpy(imageCopy.dataPtr(), image.get(), sizeof(SharedMem::EyeImage));
    const std::string recordEntries[] = {recordCopy.address(), service_->regionName(3), "", "error:1007"};
    const std::string imageEntries[] = {imageCopy.address(), service_->regionName(6), "error:1007", ""};

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<long> copied{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            auto own = ClientHeadsetImpl::makeImageBuffer<SharedMem::EyeImage>();
            while (!stop) {
                SharedMem::ETResults_2 r{};
                const Veyr_ErrorCode code = h.fetchSharedMem(r);
                if (code == Veyr_ErrorCode_None)
                    copied += r.frameId != 0 ? 1 : 0;
                else if (code != Veyr_ErrorCode_Data_NoUpdate && code != Veyr_ErrorCode_Data_LowAccuracy)
                    ++unexpected;
                const Veyr_ErrorCode imageCode = h.getSharedImage(*own);
                if (imageCode == Veyr_ErrorCode_None && own->timestamp != own->trailingCheck)
                    ++unexpected;
                if (imageCode != Veyr_ErrorCode_None && imageCode != Veyr_ErrorCode_Data_Unreadable &&
                    imageCode != Veyr_ErrorCode_Data_NoUpdate && imageCode != Veyr_ErrorCode_Data_LowAccuracy)
                    ++unexpected;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        service_->setRegionEntry(3, recordEntries[i % 4]);
        service_->setRegionEntry(6, imageEntries[i % 4]);
        EXPECT_EQ(Veyr_ErrorCode_None, beat());
        if (i % 4 == 0) {
            EXPECT_EQ(recordCopy.address(), slot(DT::ETResults).second);
            EXPECT_EQ(imageCopy.address(), slot(DT::EyeImage).second);
        }
    }
    service_->clearRegionEntries();
    EXPECT_EQ(Veyr_ErrorCode_None, beat());
    EXPECT_TRUE(eventually([&] { return copied.load() > 100; }));
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(0, unexpected.load());
}

} // namespace
