// The Linux configuration store: the configuration file.
#include "common/ConfigStore.h"

#include "common/linux/ConfigFile.h"

#include <charconv>
#include <cmath>

namespace Veyr::Details {

namespace {

// The text stored in the file: floats with 9 significant digits so that they read back exactly.
std::string storedText(bool v) { return v ? "true" : "false"; }
std::string storedText(int32_t v) { return std::to_string(v); }
std::string storedText(float v)
{
    if (std::isnan(v))
        return std::signbit(v) ? "-nan" : "nan";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 9);
    return std::string(buffer, result.ptr);
}
std::string storedText(const std::string& v) { return v; }

} // namespace

bool configStoreRead(const char* key, std::string& text, KeyReadMemo* memo)
{
    return ConfigFile::instance().get(key, text, true, memo ? &memo->absentAt : nullptr);
}

template <class T>
void configStoreWrite(const char* key, const T& value, bool isDefault)
{
    ConfigFile::instance().set(key, storedText(value), isDefault);
}

template void configStoreWrite<bool>(const char*, const bool&, bool);
template void configStoreWrite<int32_t>(const char*, const int32_t&, bool);
template void configStoreWrite<float>(const char*, const float&, bool);
template void configStoreWrite<std::string>(const char*, const std::string&, bool);

} // namespace Veyr::Details
