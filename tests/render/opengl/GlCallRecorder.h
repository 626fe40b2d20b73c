// Records every call of one GL:: wrapper with its arguments and forwards it to the entry point,
// for tests that count the GL calls of the code above the table.
#pragma once

#include "render/opengl/GlFunctionTable.h"

#include <tuple>
#include <vector>

namespace VeyrTest {

// One live recorder per wrapper at a time (the calls are kept in statics of the instance, as a
// shim is a plain function). Use it on the thread that makes the calls.
//     GlCallRecorder<&GL::glBindTexture> binds;
//     ... binds.count(), std::get<1>(binds.calls()[0])
template <auto Wrapper, class = decltype(Wrapper)>
class GlCallRecorder;

template <auto Wrapper, class R, class... A>
class GlCallRecorder<Wrapper, R (*)(A...)> {
public:
    using Call = std::tuple<A...>;

    GlCallRecorder() : shim_(Wrapper, &forward)
    {
        calls_.clear();
        original_ = shim_.original();
    }
    ~GlCallRecorder() { calls_.clear(); }
    GlCallRecorder(const GlCallRecorder&) = delete;
    GlCallRecorder& operator=(const GlCallRecorder&) = delete;

    const std::vector<Call>& calls() const { return calls_; }
    size_t count() const { return calls_.size(); }
    void clear() { calls_.clear(); }

private:
    static R forward(A... args)
    {
        calls_.emplace_back(args...);
        return original_(args...);
    }

    static inline R (*original_)(A...) = nullptr;
    static inline std::vector<Call> calls_;
    Veyr::GlSlotShim<R, A...> shim_;
};

} // namespace VeyrTest
