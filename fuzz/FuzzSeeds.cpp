// Writes the seed corpus of every fuzz target, built from real messages and records:
// veyr_fuzz_seeds <dir> makes <dir>/<target>/<n> files in each target's input format.
#include "ImageSeeds.h"
#include "ServerClientCommon/MessageFraming.h"
#include "ServerClientCommon/VeyrRPC.pb.h"
#include "ServerClientCommon/VeyrRPCCompositor.pb.h"
#include "client/headset/SharedMemRecords.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Veyr;

namespace {

std::string root;

void writeSeeds(const std::string& target, const std::vector<std::string>& seeds)
{
    std::string dir = root + "/" + target;
    ::mkdir(root.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(dir + "/seed" + std::to_string(i), std::ios::binary);
        out << seeds[i];
        if (!out) {
            std::perror(dir.c_str());
            std::exit(1);
        }
    }
}

std::string framed(RemoteRequestType type, uint8_t tag, const std::string& payload)
{
    uint32_t word = makeHeader({type, tag, payload.size()});
    std::string out(reinterpret_cast<const char*>(&word), sizeof word);
    return out + payload;
}

// One send of the framing fuzzer's peer: control byte, length - 1 (16 bits), data.
std::string send(uint8_t control, const std::string& data)
{
    size_t n = data.size() - 1;
    std::string out;
    out += static_cast<char>(control);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    return out + data;
}

ServerResponse keepAliveReply()
{
    ServerResponse r;
    r.set_error(false);
    r.set_booldata(true);
    for (int type = 0; type < 8; ++type)
        r.add_dataaddress(type < 2 ? "" : "/VeyrSim_" + std::to_string(type));
    auto* v = r.mutable_version();
    v->set_major_num(1);
    v->set_minor_num(2);
    v->set_build_num(3);
    return r;
}

std::vector<std::string> framingSeeds()
{
    std::string reply = keepAliveReply().SerializeAsString();
    ServerResponse error;
    error.set_error(true);
    error.set_errorcode(7);
    std::vector<std::string> seeds;
    seeds.push_back(std::string(1, '\0') + send(0, framed(RemoteRequestType::Plain, 1, reply)));
    // Header and payload in separate sends, as a slow peer writes them.
    std::string whole = framed(RemoteRequestType::Plain, 1, error.SerializeAsString());
    seeds.push_back(std::string(1, '\0') + send(0, whole.substr(0, 4)) + send(0, whole.substr(4)));
    // A reply with a descriptor, then a second reply.
    seeds.push_back(std::string(1, '\0') + send(0, framed(RemoteRequestType::WithFd, 1, reply)) + send(8 | 1, "F")
                    + send(0, framed(RemoteRequestType::Plain, 2, "")));
    // Two descriptors and credentials on the descriptor message: refused.
    seeds.push_back(std::string(1, '\2') + send(0, framed(RemoteRequestType::WithFd, 1, "")) + send(8 | 4 | 2, "F"));
    // Scatter read of header and a 16-byte payload.
    std::string sixteen(16, 'x');
    seeds.push_back(std::string("\1\x10", 2) + send(0, framed(RemoteRequestType::Plain, 1, sixteen)));
    // An unknown kind byte.
    seeds.push_back(std::string(1, '\0') + send(0, "X\1\0\0"));
    return seeds;
}

std::vector<std::string> configSeeds()
{
    return {
        std::string(1, '\0') + "# comment\nLOG_SEND_PORT=5395\nIOD=0.063\nEYE_TRACKING_ENABLE_CUDA=true\n",
        std::string(1, '\0') + "  KEY = value with = sign \r\n\n=novalue\nnoequals\nK=\nK=1\nK=2\n",
        std::string(1, '\0') + "FOV_IN_DEGREES=1e+38\nX=-2147483648\nY=nan\nZ=INF\n",
        std::string(1, '\1') + std::string("\x04TRUE\x05-1234\x07" "1.5e-3", 1 + 4 + 1 + 5 + 1 + 6) + "0.063",
        std::string(1, '\1') + std::string("\x01t\x0b" "99999999999\x03" "nan", 1 + 1 + 1 + 11 + 1 + 3) + "+inf",
    };
}

std::string u16(size_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

template <class Record>
std::string bytesOf(const Record& record, size_t n = sizeof(Record))
{
    return std::string(reinterpret_cast<const char*>(&record), n);
}

// fuzz_headset_replies: steps of action, flags, length (16 bits), reply bytes. Action 0 is a
// keep-alive, 1 the eye-frame wait, 2 + k the k-th command that talks to the service.
std::string step(uint8_t action, uint8_t flags, const std::string& reply)
{
    return std::string{static_cast<char>(action), static_cast<char>(flags)} + u16(reply.size()) + reply;
}

std::vector<std::string> headsetReplySeeds()
{
    ServerResponse versions;
    versions.set_error(false);
    auto* v = versions.mutable_version();
    v->set_major_num(2);
    v->set_minor_num(0);
    v->set_build_num(17);
    ServerResponse hardware;
    hardware.set_error(false);
    auto* info = hardware.mutable_headsethardwareinfo();
    info->set_serialnumber("SN-0001");
    info->set_manufacturer("Veyr");
    info->set_modelname("Model One");
    ServerResponse calibration;
    calibration.set_error(false);
    auto* data = calibration.mutable_calibrationdata();
    data->set_state(2);
    data->set_method(1);
    auto* target = data->mutable_targetl();
    target->set_size(0.5f);
    target->mutable_position()->set_x(0.1);
    target->mutable_position()->set_y(0.2);
    target->mutable_position()->set_z(1.0);
    *data->mutable_targetr() = *target;
    ServerResponse profiles;
    profiles.set_error(false);
    profiles.add_stringdata("default");
    profiles.add_stringdata("guest");
    ServerResponse error;
    error.set_error(true);
    error.set_errorcode(1007);
    ServerResponse sync;
    sync.set_error(false);
    sync.add_stringdata("/veyr_no_such_sync");
    ServerResponse keepAliveErrors = keepAliveReply();
    keepAliveErrors.set_dataaddress(3, "error:1007");
    keepAliveErrors.set_dataaddress(4, "error:0");
    keepAliveErrors.set_dataaddress(5, "error:x");

    std::vector<std::string> seeds;
    seeds.push_back(step(0, 0, keepAliveReply().SerializeAsString()));
    seeds.push_back(step(0, 0, keepAliveErrors.SerializeAsString()));
    seeds.push_back(step(1, 0, sync.SerializeAsString()));
    // Commands in the order of serviceCalls: versions (two), hardware info, the calibration
    // calls, the profile calls.
    seeds.push_back(step(2, 0, versions.SerializeAsString()) + step(3, 0, versions.SerializeAsString()));
    seeds.push_back(step(4, 0, hardware.SerializeAsString()));
    seeds.push_back(step(11, 0, calibration.SerializeAsString()) + step(10, 0, calibration.SerializeAsString()));
    seeds.push_back(step(16, 0, profiles.SerializeAsString()) + step(18, 0, profiles.SerializeAsString()));
    seeds.push_back(step(9, 0, error.SerializeAsString()) + step(0, 2, error.SerializeAsString()));
    // Raw bytes: a frame with a wrong tag, a bad kind byte, half a frame.
    std::string good = versions.SerializeAsString();
    seeds.push_back(step(2, 1, framed(RemoteRequestType::Plain, 9, good)));
    seeds.push_back(step(2, 1, "X\1\0\0"));
    seeds.push_back(step(0, 1, framed(RemoteRequestType::Plain, 1, good).substr(0, 6)));
    seeds.push_back(step(4, 4, hardware.SerializeAsString()) + step(4, 0, hardware.SerializeAsString()));
    return seeds;
}

// fuzz_records: per sized data type (1, 3, 4, 5, 6, 7) a control byte (1 present, 2
// undersized, 4 error entry, 8 any name, 16 complete image) and its data, then the count of
// keep-alive entries.
std::string region(const std::string& bytes, uint8_t control = 1 | 16)
{
    return std::string(1, static_cast<char>(control)) + u16(bytes.size()) + bytes;
}

std::vector<std::string> recordSeeds()
{
    SharedMem::HeadsetState_2 state{};
    state.currentTime = 1000;
    state.eyeTrackingAvailable = state.eyeTrackingHardwareReady = state.hardwareReady = 1;
    state.positionCameraAvailable = state.orientationAvailable = state.motionReady = state.positionReady = 1;
    state.eyeTrackingEnabled = state.eyeTrackingReady = 1;
    state.firmwareVersion = 42;
    state.lastEyeFrameTime = 990;
    state.lastPositionTime = 995;

    SharedMem::ETResults_2 et{};
    et.frameId = 7;
    et.timestamp = 990;
    et.isCalibrated = 1;
    et.calibrationState = 2;
    for (SharedMem::EyeBlock* eye : {&et.left, &et.right}) {
        eye->gazeVector = Veyr_Vec3{0.f, 0.f, 1.f};
        eye->shapePointCount = 12;
        eye->eyeState = SharedMem::EyeState::EyeOpened;
        eye->pupilRadius = 2000.f;
        eye->irisRadius = 6000.f;
        eye->eyeballRadius = 12000.f;
    }
    et.gazeRay.direction = Veyr_Vec3{0.f, 0.f, 1.f};
    et.gazeDepth = 2.f;
    et.attention = 1;
    et.iod = 63.f;
    et.ipd = 62.f;
    et.userPresent = 1;
    et.left.shapePointCount = 64; // the one count that is not usable

    SharedMem::Poses_1 poses{};
    poses.frameId = 3;
    poses.timestamp = 995;
    poses.poseTimestamp = 994;
    for (auto& slot : poses.slots) {
        slot.orientation.w = 1.f;
        slot.tracked = 1;
        slot.standingHeight = 1.7f;
    }

    SharedMem::Metrics_1 metrics{};
    for (auto* p : {&metrics.leftProjection, &metrics.rightProjection}) {
        p->left = -1.f;
        p->right = 1.f;
        p->top = 1.f;
        p->bottom = -1.f;
    }
    for (auto* m : {&metrics.leftEyeToHead, &metrics.rightEyeToHead})
        for (int i = 0; i < 4; ++i)
            m->mat[i][i] = 1.f;

    // Image headers (timestamp, error, eye, frame, length) and a few pixels.
    std::string eyeImage(64, '\0');
    uint64_t stamp = 990;
    uint32_t length = 32;
    std::memcpy(&eyeImage[0], &stamp, 8);
    std::memcpy(&eyeImage[24], &length, 4);
    std::string oversized = eyeImage;
    uint32_t tooLong = 0xFFFFFFFF;
    std::memcpy(&oversized[24], &tooLong, 4);

    const std::string all = std::string(1, '\x08');
    std::vector<std::string> seeds;
    seeds.push_back(region(bytesOf(state)) + region(bytesOf(et)) + region(bytesOf(poses, SharedMem::posesCopiedSize))
                    + region(bytesOf(metrics)) + region(eyeImage) + region(eyeImage) + all);
    // Torn images, an oversized image length, undersized regions, error entries, names.
    seeds.push_back(region(bytesOf(state)) + region(bytesOf(et)) + region(bytesOf(poses, SharedMem::posesCopiedSize))
                    + region(bytesOf(metrics)) + region(eyeImage, 1) + region(oversized) + all);
    seeds.push_back(std::string("\x03\x01") + u16(0) + std::string("\x03\x10") + u16(0) + std::string(4, '\0')
                    + all);
    seeds.push_back(std::string("\x04\xef\x03\0\0") + std::string("\x04\0\0\0\0") + std::string("\x08\x05/nope")
                    + std::string("\x08\x00") + std::string(2, '\0') + all);
    // Fewer entries than data types.
    seeds.push_back(region(bytesOf(state)) + region(bytesOf(et)) + std::string(4, '\0') + "\x04");
    return seeds;
}

// fuzz_c_api: calls as bytes: which call (below 0xE0 a headset call, then handle choice and
// arguments), else one of the other functions.
std::vector<std::string> apiSeeds()
{
    std::vector<std::string> seeds;
    std::string everyCall;
    for (int call = 0; call < 64; ++call)
        everyCall += std::string{static_cast<char>(call), '\x05', '\x01', '\x01', '\x01', '\x01'};
    seeds.push_back(everyCall.substr(0, everyCall.size() / 2));
    seeds.push_back(everyCall.substr(everyCall.size() / 2));
    seeds.push_back(std::string("\x09\x00\x01\x01\x09\x01\x01\x01\x09\x02\x41\x41\x41\x41\x41\x41\x41\x41\x01"));
    seeds.push_back(std::string("\xe0\x00\x01\xe1\x02\x01\xe2\x01\x01\xe3\x04\x01\xe4\x03\x01\xe5\x02\x07\x01\x00\x00"));
    seeds.push_back(std::string("\xe7\x04\x05hello\xe7\xc5\x03IOD\x03\x0a\x0d\x00\xe8\x00\xe9\x02\x04text"));
    seeds.push_back(std::string("\xea\x08\x00\x00\x00\x01\x0b\x05\x01\x01\x01\x0b\x05"));
    // Short-lived headsets made and destroyed one after another, the input ending while the last
    // one's threads wind down: the leak check after the input must find their state.
    std::string shortLived;
    for (int n = 0; n < 4; ++n)
        shortLived += std::string("\xea\x08\x00\x00\x00\x01\x0b\x05\x01\x01\x01\x0b\x05", 13);
    seeds.push_back(shortLived);
    seeds.push_back(std::string("\x26\x05") + std::string(64, '\x01') + std::string(64, '\x02'));
    // The analytics calls (0xEB open, 0xEC close, 0xED standard parameter, 0xEE/0xEF event,
    // 0xF0 flush): an event with an array ended by a null key, a one-byte standard key, a
    // flush, then the handle closed and used again, and an address that was never a handle.
    seeds.push_back(std::string("\xeb\xee\x05\x04Name\x01\x04\x01k\x01v\x01" "a\xff\xed\x05\x81\x03key\x05value")
                    + std::string("\xf0\x05\xec\x05\xee\x01\x01" "E\x00\xf0\x02", 11) + std::string(8, '\x41'));
    seeds.push_back(std::string("\xeb\xef\x05\x02" "Ev\x01\x03\x01k\x01v\xff\xed\x05\x03\xff\xf0\x05"));
    return seeds;
}

} // namespace

// fuzz_compositor_replies: steps of action, flags, length (16 bits), reply bytes, and with
// flag 8 a block: length (16 bits) and contents. Action % 5: 0 a heartbeat cycle (flag 32:
// connected), 1 a layer creation (flag 64: the client's block), 2 a deletion of id action / 8,
// 3 the adapter query, 4 the unregistration; flag 16 echoes the request's type and GUID.
std::string compositorStep(uint8_t action, uint8_t flags, const CompositorServiceReply& reply,
                           const std::string& block = std::string())
{
    const std::string bytes = reply.SerializeAsString();
    std::string s = std::string{static_cast<char>(action), static_cast<char>(flags)} + u16(bytes.size()) + bytes;
    if (flags & 8)
        s += u16(block.size()) + block;
    return s;
}

std::vector<std::string> compositorReplySeeds()
{
    CompositorServiceReply ok;
    ok.set_wassuccessful(true);
    CompositorServiceReply adapter = ok;
    adapter.set_messagetype(GET_ADAPTER_ID);
    adapter.set_responsestring(std::string(1, '\0'));
    CompositorServiceReply known;
    known.set_wassuccessful(false);
    known.set_responsedetail(CompositorServiceReply::SERVICE_ALREADY_IN_USE);
    std::string block(1056, '\0');
    const int32_t size[2] = {1440, 1600};
    std::memcpy(&block[1048], size, sizeof size);
    return {
        compositorStep(0, 16, ok) + compositorStep(0, 16 | 32, ok),
        compositorStep(1, 8 | 16, ok, block) + compositorStep(1, 8 | 16, ok, block) + compositorStep(2 | 8, 16, ok),
        compositorStep(1, 8 | 16 | 64, ok, block) + compositorStep(0, 16, known),
        compositorStep(3 | 0x80, 0, adapter) + compositorStep(4, 16, known),
        compositorStep(1, 8 | 16, ok, block.substr(0, 1000)),
        // Two layers, then the first deleted (12 % 5 == 2, id 12 >> 3 == 1): the signal moves to
        // the second layer's semaphore and the first's stays for the harness to remove.
        compositorStep(1, 8 | 16, ok, block) + compositorStep(1, 8 | 16, ok, block) + compositorStep(12, 16, ok),
    };
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-root>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    writeSeeds("fuzz_framing", framingSeeds());
    writeSeeds("fuzz_config", configSeeds());
    writeSeeds("fuzz_headset_replies", headsetReplySeeds());
    writeSeeds("fuzz_records", recordSeeds());
    writeSeeds("fuzz_compositor_replies", compositorReplySeeds());
    writeSeeds("fuzz_c_api", apiSeeds());
    writeSeeds("fuzz_image", VeyrFuzz::imageSeeds());
    return 0;
}
