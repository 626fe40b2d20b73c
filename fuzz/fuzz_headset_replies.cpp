// Fuzzes what the runtime service replies: a real headset sends its commands and keep-alives
// through its real requester to a fake service that answers each with the input's bytes
// (a ServerResponse of any content, region names included, framed with or without a
// descriptor, or raw bytes before the connection closes). Every public call must return an
// error code; nothing may crash, hang or leak.
#include "HeadsetHarness.h"

using namespace VeyrFuzz;

namespace {

GrowthCheck growth;

// The arguments of a command: fixed, so that the input is about the replies.
Veyr_ErrorCode callCommand(unsigned index)
{
    static const uint8_t bytes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 8, 'p', 'r', 'o', 'f', 'i', 'l', 'e', 's', 1, 1, 1, 1, 1, 1, 1};
    Input in(bytes, sizeof bytes);
    Args a(in);
    return callApi(index, headsetHarness().handle(), a);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)headsetHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HeadsetHarness& harness = headsetHarness();
    harness.startInput();

    Input in(data, size);
    constexpr unsigned commandCount = sizeof serviceCalls / sizeof serviceCalls[0];
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        const uint8_t action = in.byte();
        const uint8_t flags = in.byte();
        const Reply reply = readReply(flags, in);
        harness.answerAll(reply);
        const unsigned choice = action % (commandCount + 2);
        if (choice == 0)
            (void)harness.heartbeat();
        else if (choice == 1)
            (void)callCommand(slowCall);
        else
            (void)callCommand(serviceCalls[choice - 2]);
    }
    callEveryQuery(harness.handle());
    growth.afterInput();
    return 0;
}
