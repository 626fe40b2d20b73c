// Reading the layer tables CMake writes for the layout checks: one row per line,
// "<name> : <words> [: <words>]...", each field split into words.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace LayerTable {

inline std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

struct Row {
    std::string name;
    std::vector<std::vector<std::string>> fields; // the words of each field after the name
};

// Lines without a ':' are skipped. False when the file cannot be read, when a row's name is not
// one word, or when it holds no row.
inline bool readRows(const std::string& file, std::vector<Row>& rows) {
    std::ifstream in(file);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::vector<std::string> name = words(line.substr(0, colon));
        if (name.size() != 1)
            return false;
        Row row{name[0], {}};
        while (colon != std::string::npos) {
            const size_t next = line.find(':', colon + 1);
            row.fields.push_back(words(line.substr(colon + 1, next == std::string::npos ? next : next - colon - 1)));
            colon = next;
        }
        rows.push_back(row);
    }
    return !rows.empty();
}

} // namespace LayerTable
