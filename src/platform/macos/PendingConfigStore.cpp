// Placeholder for the macOS configuration store until its body lands, so that the flavour links:
// reads see the environment and the compiled defaults; writes say they are not built yet.
#include "common/Config.h"

#include "common/ThrowStream.h"

#include <cstdlib>

namespace Veyr::Details {

template <class T>
T getConfigValue(const char* key, T (*defaultValue)(), KeyReadMemo*)
{
    if (const char* env = std::getenv((std::string("VEYR_") + key).c_str())) {
        try {
            return convertToType<T>(env);
        } catch (...) {
            handleConfigException(key, "envvar");
        }
    }
    return defaultValue();
}

template <class T>
void setConfigValue(const char* key, bool, const T&)
{
    ThrowStream("Unable to set ") << key << ": not built yet";
}

#define VEYR_CONFIG_INSTANTIATE(T)                                                                         \
    template T getConfigValue<T>(const char*, T (*)(), KeyReadMemo*);                                          \
    template void setConfigValue<T>(const char*, bool, const T&);
VEYR_CONFIG_INSTANTIATE(bool)
VEYR_CONFIG_INSTANTIATE(int32_t)
VEYR_CONFIG_INSTANTIATE(float)
VEYR_CONFIG_INSTANTIATE(std::string)
#undef VEYR_CONFIG_INSTANTIATE

} // namespace Veyr::Details
