// The two protocol schemas as both ends see them: descriptor sizes, wire bytes of a few
// messages, required fields, unknown values and enumeration validity.
#include "ServerClientCommon/VeyrRPC.pb.h"
#include "ServerClientCommon/VeyrRPCCompositor.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error. Each is
// cut to one byte, and zeros inside the run are kept, which a plain C string would end at.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Rebuilds the file's descriptor message from the live descriptor and measures its encoding. A
// changed number of bytes shows up here; swapping one name for another of equal length does not,
// which is why names and numbers are also checked one by one in the last test.
size_t serializedDescriptorSize(const google::protobuf::FileDescriptor* file)
{
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    return proto.SerializeAsString().size();
}

TEST(ProtocolSchema, DescriptorsHaveTheirFixedSizesAndBareNames)
{
    // The size the generated code registers, and the same descriptor serialized again.
    EXPECT_EQ(3085, descriptor_table_VeyrRPC_2eproto.size);
    EXPECT_EQ(1296, descriptor_table_VeyrRPCCompositor_2eproto.size);

    const auto* service = Veyr::ServiceCommand::descriptor()->file();
    // The name is part of the descriptor's own bytes: generating with a "ServerClientCommon/"
    // prefix would fail here and also add 19 bytes to the size below.
    EXPECT_EQ("VeyrRPC.proto", service->name());
    EXPECT_EQ(3085u, serializedDescriptorSize(service));
    // Counts top-level messages; nested ones such as ServerResponse_MatrixData are not included.
    EXPECT_EQ(3, service->message_type_count());
    // SyntaxName gives a C string, so one side is made a std::string to compare text instead of
    // pointers.
    EXPECT_EQ(std::string("proto2"), google::protobuf::FileDescriptor::SyntaxName(service->syntax()));

    const auto* compositor = Veyr::CompositorClientRequest::descriptor()->file();
    EXPECT_EQ("VeyrRPCCompositor.proto", compositor->name());
    EXPECT_EQ(1296u, serializedDescriptorSize(compositor));
    EXPECT_EQ(2, compositor->message_type_count());
    EXPECT_EQ(3, compositor->enum_type_count());
    EXPECT_EQ(0, compositor->dependency_count());
}

TEST(ProtocolSchema, SintFieldsUseZigZagEncoding)
{
    Veyr::ServiceCommand command;
    command.set_op(Veyr::ServiceCommand_Operation_ISRECORDING);
    command.set_intdata(-1);
    // Zig-zag maps a negative n to 2|n| - 1, so -300 becomes 599 = 4 * 128 + 87. The low seven
    // bits go first with the continuation bit: 87 + 0x80 = 0xD7, then 4.
    command.set_intdata2(-300);
    // op (1) = 25; intData (14) zig-zag 1; intData2 (15) zig-zag 599 = 0xD7 0x04.
    EXPECT_EQ(bytes({0x08, 25, 0x70, 0x01, 0x78, 0xD7, 0x04}), command.SerializeAsString());

    Veyr::ServerResponse reply;
    // A field set to false is still written, as 0x08 0x00, because proto2 records that it was set.
    // In the same message -2 zig-zags to 3 under field 10, whose key is 10 * 8 = 0x50.
    reply.set_error(false);
    reply.set_intdata(-2);
    EXPECT_EQ(bytes({0x08, 0x00, 0x50, 0x03}), reply.SerializeAsString());
}

TEST(ProtocolSchema, FieldsAreWrittenInNumberOrder)
{
    Veyr::ServiceCommand command;
    command.set_op(Veyr::ServiceCommand_Operation_STARTCALIBRATION);
    // Field 22 is set before 20 and 19, so the expected bytes can't come from the order of the
    // calls.
    command.set_clientguid("g");
    // Bit 63 falls in the tenth group of seven bits, so this value takes the full ten bytes: 0x81,
    // eight times 0x80, then 0x01.
    command.set_capabilities(0x8000000000000001ull);
    auto* options = command.mutable_calibrationoptions();
    options->set_lazy(true);
    // Written as 0x10 0x00 although false; with it the nested message has four fields of two
    // bytes, hence its length of 8.
    options->set_restart(false);
    options->set_eyebyeye(1);
    options->set_method(2);
    command.set_needsdirectscreenaccesslegacy(true);
    command.set_booldata(true);
    // 12 before 13, 19 before 20 before 22; capabilities is a 64-bit unsigned varint.
    const std::string expected = bytes({0x08, 19, 0x60, 0x01, 0x68, 0x01, 0x9A, 0x01, 0x08, 0x08, 0x01, 0x10,
                                        0x00, 0x18, 0x01, 0x20, 0x02, 0xA0, 0x01, 0x81, 0x80, 0x80, 0x80, 0x80,
                                        0x80, 0x80, 0x80, 0x80, 0x01, 0xB2, 0x01, 0x01, 'g'});
    EXPECT_EQ(expected, command.SerializeAsString());

    Veyr::ServiceCommand parsed;
    ASSERT_TRUE(parsed.ParseFromString(expected));
    EXPECT_EQ(0x8000000000000001ull, parsed.capabilities());
    EXPECT_EQ(2, parsed.calibrationoptions().method());
}

TEST(ProtocolSchema, DeclaredDefaultsAndPresence)
{
    Veyr::Version version;
    ASSERT_TRUE(version.ParseFromString(""));
    EXPECT_FALSE(version.has_major_num());
    EXPECT_EQ(0, version.major_num());

    Veyr::ServerResponse reply;
    EXPECT_FALSE(reply.ParseFromString("")) << "Error is required";
    // ParseFromString clears the message first, so the object can be reused after the failed
    // parse.
    ASSERT_TRUE(reply.ParseFromString(bytes({0x08, 0x01})));
    EXPECT_TRUE(reply.error());
    EXPECT_FALSE(reply.has_errorcode());
    // An error code of 0 on the wire reads the same as a missing one; has_errorcode alone tells
    // them apart.
    ASSERT_TRUE(reply.ParseFromString(bytes({0x08, 0x01, 0x18, 0x00})));
    EXPECT_TRUE(reply.has_errorcode());
    EXPECT_EQ(0, reply.errorcode());

    Veyr::CompositorClientRequest_ClientInfo info;
    EXPECT_EQ(Veyr::INTERNAL_NO_DISPLAY, info.clienttype());
    info.set_clienttype(Veyr::BASE);
    // Clear brings back the declared default, here a negative number, and not zero.
    info.Clear();
    EXPECT_EQ(-65536, info.clienttype());

    Veyr::CompositorServiceReply compositorReply;
    ASSERT_TRUE(compositorReply.ParseFromString(""));
    EXPECT_FALSE(compositorReply.wassuccessful());
    EXPECT_EQ(Veyr::CompositorServiceReply_DetailType_NONE, compositorReply.responsedetail());
    EXPECT_EQ(Veyr::NEW_CLIENT, compositorReply.messagetype());
}

TEST(ProtocolSchema, RequiredFieldsAreCheckedToAnyDepth)
{
    Veyr::ServerResponse reply;
    reply.set_error(false);
    auto* position = reply.mutable_calibrationdata()->mutable_targetl()->mutable_position();
    reply.mutable_calibrationdata()->mutable_targetl()->set_size(1);
    position->set_x(1);
    position->set_y(2);
    // The partial form skips the check for required fields that SerializeAsString expects to hold,
    // so an incomplete message can be put on the wire. Here z is all that is missing, as the parse
    // after set_z shows.
    std::string missingZ = reply.SerializePartialAsString();
    Veyr::ServerResponse parsed;
    EXPECT_FALSE(parsed.ParseFromString(missingZ));
    position->set_z(3);
    EXPECT_TRUE(parsed.ParseFromString(reply.SerializeAsString()));

    Veyr::ServerResponse hardware;
    hardware.set_error(false);
    hardware.mutable_headsethardwareinfo()->set_serialnumber("s");
    hardware.mutable_headsethardwareinfo()->set_manufacturer("m");
    // The complete target parsed into this object above does not help, since each parse starts
    // from a cleared message.
    EXPECT_FALSE(parsed.ParseFromString(hardware.SerializePartialAsString()));

    Veyr::CompositorClientRequest request;
    request.set_messagetype(Veyr::NEW_CLIENT);
    request.mutable_clientinfo()->set_protocolversion(21);
    // A default that a getter would return does not satisfy a required field: it has to be present
    // in the bytes.
    std::string noClientType = request.SerializePartialAsString();
    Veyr::CompositorClientRequest parsedRequest;
    EXPECT_FALSE(parsedRequest.ParseFromString(noClientType));
}

TEST(ProtocolSchema, UndeclaredEnumValuesAreKeptAsUnknownFields)
{
    // whichEye (7) = 2 is not a declared Eye.
    const std::string wire = bytes({0x08, 0x02, 0x38, 0x02});
    Veyr::ServiceCommand command;
    ASSERT_TRUE(command.ParseFromString(wire));
    EXPECT_FALSE(command.has_whicheye());
    EXPECT_EQ(Veyr::ServiceCommand_Eye_LEFT, command.whicheye());
    // Unknown fields are written after the known ones. The bytes match because the kept field, 7,
    // already followed op; a known field set with a higher number would now come before it.
    EXPECT_EQ(wire, command.SerializeAsString());

    // An undeclared op leaves the required field absent.
    EXPECT_FALSE(command.ParseFromString(bytes({0x08, 0x07})));

    // responseDetail (4) = 9.
    const std::string detail = bytes({0x20, 0x09});
    Veyr::CompositorServiceReply reply;
    // Unlike the missing op above, this parse succeeds, because the reply has no required field to
    // lose.
    ASSERT_TRUE(reply.ParseFromString(detail));
    EXPECT_FALSE(reply.has_responsedetail());
    EXPECT_EQ(detail, reply.SerializeAsString());
}

TEST(ProtocolSchema, NegativeEnumTakesTenBytesAndInt64AcceptsNegatives)
{
    Veyr::CompositorClientRequest request;
    request.set_messagetype(Veyr::NEW_CLIENT);
    request.set_processid(-5);
    auto* info = request.mutable_clientinfo();
    info->set_protocolversion(21);
    // The value -65536 is sign-extended to 64 bits before encoding. Its sixteen low zero bits give
    // 0x80 0x80 and 0xFC, then six 0xFF and 0x01: ten bytes, so the nested length is 2 + 1 + 10 =
    // 13.
    info->set_clienttype(Veyr::INTERNAL_NO_DISPLAY);
    const std::string wire = request.SerializeAsString();
    // 0x08 0x00 | 0x1A len (0x08 21, 0x10 + ten bytes) | 0x20 + ten bytes of -5.
    EXPECT_EQ(bytes({0x08, 0x00, 0x1A, 0x0D, 0x08, 21, 0x10, 0x80, 0x80, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0x01, 0x20, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
              wire);
    Veyr::CompositorClientRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_EQ(-5, parsed.processid());
}

TEST(ProtocolSchema, MatrixValuesParsePackedOrNotAndSerializeUnpacked)
{
    // values (3) as two separate fixed32 entries, then as one packed run.
    const std::string separate = bytes({0x1D, 0, 0, 0x80, 0x3F, 0x1D, 0, 0, 0, 0x40});
    // The key's low three bits differ, 5 for a fixed32 and 2 for a length-delimited run, here of 8
    // bytes. The parser takes both forms, while the serializer follows the schema whatever form
    // came in.
    const std::string packed = bytes({0x1A, 0x08, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40});
    Veyr::ServerResponse_MatrixData a, b;
    ASSERT_TRUE(a.ParseFromString(separate));
    ASSERT_TRUE(b.ParseFromString(packed));
    ASSERT_EQ(2, a.values_size());
    ASSERT_EQ(2, b.values_size());
    EXPECT_EQ(1.0f, b.values(0));
    EXPECT_EQ(2.0f, b.values(1));
    EXPECT_EQ(separate, b.SerializeAsString());
}

TEST(ProtocolSchema, EnumerationValidity)
{
    std::vector<int> declared = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 13, 14, 15, 16, 19, 20, 21, 23, 24, 25, 26, 27, 28,
                                 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44};
    // Guards the list itself: 0 to 44 is 45 values, less the gaps 7, 8, 12, 17, 18 and 22.
    ASSERT_EQ(39u, declared.size());
    // Runs past both ends, so that the values just outside the range are checked along with the
    // gaps.
    for (int v = -3; v <= 50; ++v) {
        bool expected = std::find(declared.begin(), declared.end(), v) != declared.end();
        EXPECT_EQ(expected, Veyr::ServiceCommand_Operation_IsValid(v)) << v;
    }
    EXPECT_EQ("GETEYEFRAMESYNCLOCATION", Veyr::ServiceCommand_Operation_Name(Veyr::ServiceCommand_Operation_GETEYEFRAMESYNCLOCATION));
    EXPECT_TRUE(Veyr::ServiceCommand_TimingEvent_IsValid(0));
    EXPECT_FALSE(Veyr::ServiceCommand_TimingEvent_IsValid(1));
    EXPECT_FALSE(Veyr::ServiceCommand_Eye_IsValid(2));

    for (int v : {-65536, 0, 65536, 131072, 196608, 262144})
        EXPECT_TRUE(Veyr::CompositorClientType_IsValid(v)) << v;
    // Neighbours of declared values, and the next multiples of 65536 beyond either end (5 and -2
    // times).
    for (int v : {1, 65535, 65537, 327680, -131072})
        EXPECT_FALSE(Veyr::CompositorClientType_IsValid(v)) << v;
    for (int v = -1; v <= 16; ++v) {
        // Values 8 to 14 are a gap before 15, so a plain range check would wrongly accept them.
        EXPECT_EQ((v >= 0 && v <= 7) || v == 15, Veyr::CompositorServiceReply_DetailType_IsValid(v)) << v;
        EXPECT_EQ(v >= 0 && v <= 6, Veyr::MessageType_IsValid(v)) << v;
        EXPECT_EQ(v >= 0 && v <= 2, Veyr::CompositorClientGraphicsAPI_IsValid(v)) << v;
    }
}

TEST(ProtocolSchema, FieldNamesNumbersAndTypesOfTheSpelledOutCases)
{
    struct Case {
        const google::protobuf::Descriptor* message;
        // Matched with exact case, which the lower-case C++ accessors hide: "stringData" in one
        // message, "stringdata" in the other.
        const char* name;
        int number;
        // Tells apart types that share a C++ type but not an encoding, such as TYPE_SINT64 and
        // TYPE_INT64.
        google::protobuf::FieldDescriptor::Type type;
    };
    using FD = google::protobuf::FieldDescriptor;
    const Case cases[] = {
        {Veyr::ServerResponse::descriptor(), "Error", 1, FD::TYPE_BOOL},
        {Veyr::ServerResponse::descriptor(), "stringData", 13, FD::TYPE_STRING},
        {Veyr::ServerResponse::descriptor(), "capabilities", 8, FD::TYPE_INT32},
        {Veyr::ServerResponse::descriptor(), "intData2", 11, FD::TYPE_SINT64},
        {Veyr::ServiceCommand::descriptor(), "stringdata", 16, FD::TYPE_STRING},
        {Veyr::ServiceCommand::descriptor(), "currentTimingEventdata", 9, FD::TYPE_MESSAGE},
        {Veyr::ServiceCommand::descriptor(), "capabilities", 20, FD::TYPE_UINT64},
        {Veyr::ServiceCommand::descriptor(), "processId", 3, FD::TYPE_UINT64},
        {Veyr::CompositorClientRequest::descriptor(), "clientGUID", 2, FD::TYPE_STRING},
        {Veyr::CompositorClientRequest::descriptor(), "processId", 4, FD::TYPE_INT64},
    };
    for (const Case& c : cases) {
        const FD* field = c.message->FindFieldByName(c.name);
        // Has to stop the test, since the pointer is used on the next line.
        ASSERT_NE(nullptr, field) << c.name;
        EXPECT_EQ(c.number, field->number()) << c.name;
        EXPECT_EQ(c.type, field->type()) << c.name;
    }
    // Declaration order differs from number order here.
    const auto* reply = Veyr::ServerResponse::descriptor();
    // field() takes a position in declaration order, not a field number: position 11 holds number
    // 13.
    EXPECT_EQ("stringData", reply->field(11)->name());
    EXPECT_EQ("headsetHardwareInfo", reply->field(12)->name());
}

} // namespace
