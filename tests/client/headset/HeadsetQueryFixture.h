// The headset object's queries against the simulated service: a headset whose slots are open,
// records the service is told to publish, and output probes that show whether a query wrote.
#pragma once

#include "client/headset/HeadsetFixture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace VeyrTest {

// An output variable filled with a byte pattern before the call, so that "untouched" can be
// told from any value a query could write. Bools are read back as their byte.
template <class Out>
struct Probe {
    static_assert(std::is_trivially_copyable_v<Out>);
    Probe() { std::memset(bytes, 0xA5, sizeof bytes); }
    Out& out() { return *reinterpret_cast<Out*>(bytes); }
    bool untouched() const
    {
        for (unsigned char b : bytes)
            if (b != 0xA5)
                return false;
        return true;
    }
    std::vector<float> values() const
    {
        if constexpr (std::is_same_v<Out, bool>) {
            return {static_cast<float>(bytes[0])};
        } else if constexpr (std::is_enum_v<Out> || std::is_integral_v<Out>) {
            Out v;
            std::memcpy(&v, bytes, sizeof v);
            return {static_cast<float>(v)};
        } else {
            static_assert(sizeof(Out) % sizeof(float) == 0);
            std::vector<float> v(sizeof(Out) / sizeof(float));
            std::memcpy(v.data(), bytes, sizeof(Out));
            return v;
        }
    }
    alignas(Out) unsigned char bytes[sizeof(Out)];
};

// One getter of the headset object as a row of a table.
struct QueryCase {
    std::string name;
    uint32_t capability;           // the public capability the getter needs
    Veyr_ErrorCode itemError;      // what the planted record says about the item
    std::vector<float> expected;   // the output, as floats
    // The getter's result; `untouched` tells whether the output kept its fill, `written` is the output.
    std::function<Veyr_ErrorCode(Veyr::ClientHeadset&, bool& untouched, std::vector<float>& written)> run;
};

template <class Out>
QueryCase queryCase(std::string name, uint32_t capability, Veyr_ErrorCode itemError, std::vector<float> expected,
                    std::function<Veyr_ErrorCode(Veyr::ClientHeadset&, Out&)> call)
{
    return {std::move(name), capability, itemError, std::move(expected),
            [call](Veyr::ClientHeadset& h, bool& untouched, std::vector<float>& written) {
                Probe<Out> probe;
                const Veyr_ErrorCode error = call(h, probe.out());
                untouched = probe.untouched();
                written = untouched ? std::vector<float>{} : probe.values();
                return error;
            }};
}

inline std::string joined(const std::vector<float>& v)
{
    std::string s;
    for (float f : v)
        s += std::to_string(f) + " ";
    return s;
}

inline bool near(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > 1e-6f)
            return false;
    return true;
}

class HeadsetQueryFixture : public HeadsetFixture {
protected:
    // A running service with its records published, and a headset whose slots the first
    // heartbeat has opened.
    Veyr::ClientHeadsetImpl& ready(uint32_t capabilities)
    {
        startService();
        // Returns once the first records are in the regions.
        service_->setRecordScript({});
        Veyr::ClientHeadsetImpl& h = make(static_cast<Veyr_ClientCapabilities>(capabilities));
        // The beat below waits for the heartbeat thread's first keep-alive once the service has
        // it, since the thread holds the heartbeat lock across its exchange. Before that, the
        // beat could be queued while the requester was still setting up its connection, which a
        // loaded machine stretches past the 100 ms a request may wait unsent.
        EXPECT_TRUE(eventually([&] { return !keepAlives().empty(); })) << "the heartbeat thread never beat";
        EXPECT_EQ(Veyr_ErrorCode_None, beat());
        return h;
    }

    // Makes the service answer a data type's region with an entry, and beats so that the
    // headset's slot follows at once. An empty entry restores the real region.
    void regionEntry(Veyr::DataType type, const std::string& entry)
    {
        if (entry.empty())
            service_->clearRegionEntries();
        else
            service_->setRegionEntry(static_cast<int>(type), entry);
        beat();
    }

    void script(const VeyrSim::RecordScript& s) { service_->setRecordScript(s); }
};

} // namespace VeyrTest
