// A configuration key stored for one scope, its default stored again when the scope ends. The
// store takes a write while the library's threads read it; the environment, which the store
// reads first, cannot change then (support/TestEnv.h).
#pragma once

#include "common/Config.h"

namespace VeyrTest {

template <const char* Key>
class ScopedConfig {
public:
    using Type = typename Veyr::Config<Key>::Type;

    explicit ScopedConfig(const Type& value) { Veyr::Config<Key>::set(value); }
    ~ScopedConfig() { Veyr::Config<Key>::set(Veyr::Details::ConfigDefault<Key>::defaultValue()); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    void set(const Type& value) { Veyr::Config<Key>::set(value); }
};

} // namespace VeyrTest
