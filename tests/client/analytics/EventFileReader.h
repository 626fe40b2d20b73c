// Reading event files back in tests: a strict decoder of the format (written from the format's
// description, not from the writer) and the finished files of an analytics directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

// One event as stored: its parameters in file order, so that the order can be checked too.
struct DecodedEvent {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;

    std::map<std::string, std::string> paramMap() const { return {params.begin(), params.end()}; }
};

// Throws std::runtime_error for a wrong magic, a field running past the end, bytes after the
// last value, or keys of one event out of ascending byte order.
inline std::vector<DecodedEvent> decodeEventFile(const std::string& bytes)
{
    size_t at = 0;
    auto take = [&](size_t size) {
        if (bytes.size() - at < size)
            throw std::runtime_error("event file ends inside a field at byte " + std::to_string(at));
        std::string piece = bytes.substr(at, size);
        at += size;
        return piece;
    };
    auto number = [&] {
        const std::string two = take(2);
        return static_cast<size_t>(static_cast<uint8_t>(two[0])) | static_cast<size_t>(static_cast<uint8_t>(two[1])) << 8;
    };
    auto text = [&] { return take(number()); };

    if (take(4) != "VAE0")
        throw std::runtime_error("not an event file: wrong magic");
    std::vector<DecodedEvent> events(number());
    for (DecodedEvent& event : events) {
        event.name = text();
        event.params.resize(number());
        for (auto& [key, value] : event.params) {
            key = text();
            value = text();
        }
        const bool ascending = std::adjacent_find(event.params.begin(), event.params.end(), [](const auto& a, const auto& b) {
                                   return a.first >= b.first;
                               }) == event.params.end();
        if (!ascending)
            throw std::runtime_error("keys of event " + event.name + " out of order");
    }
    if (at != bytes.size())
        throw std::runtime_error(std::to_string(bytes.size() - at) + " bytes after the last event");
    return events;
}

inline std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The finished event files ("events-" + identifier) of an analytics directory, oldest first by
// modification time; none when the directory does not exist. The file system stamps times at
// its clock tick (a few milliseconds), and files of one tick come in name order, which is
// random: order by content where the order of quick successive files matters.
inline std::vector<std::filesystem::path> finishedEventFiles(const std::filesystem::path& directory)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        if (entry.path().filename().string().rfind("events-", 0) == 0)
            found.emplace_back(fs::last_write_time(entry.path()), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& item : found)
        paths.push_back(std::move(item.second));
    return paths;
}

// Every event of the finished files of a directory, file after file in the order above.
inline std::vector<DecodedEvent> decodeAllEventFiles(const std::filesystem::path& directory)
{
    std::vector<DecodedEvent> all;
    for (const auto& path : finishedEventFiles(directory)) {
        auto events = decodeEventFile(readBytes(path));
        all.insert(all.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    return all;
}

} // namespace VeyrTest
