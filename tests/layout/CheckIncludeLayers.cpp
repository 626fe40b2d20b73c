// Reads every #include under a source tree and reports, by file and line, each one that its
// folder's layer may not reach: another layer of ours not named in its table row, or a
// third-party library's header that the layer does not link.
// Usage: CheckIncludeLayers TABLE SOURCE_ROOT
// TABLE has one line per layer, written by CMake from cmake/Layers.cmake:
//   <folder> : <layers it may include> : <third-party header prefixes it may include>
// and lines "third-party : <prefix>..." with every known third-party prefix.
#include "LayerTable.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
    std::set<std::string> uses;
    std::vector<std::string> headerPrefixes;
};

struct Table {
    std::map<std::string, Layer> layers;
    std::vector<std::string> thirdPartyPrefixes;
};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool readTable(const fs::path& file, Table& table) {
    std::vector<LayerTable::Row> rows;
    if (!LayerTable::readRows(file.string(), rows))
        return false;
    for (const LayerTable::Row& row : rows) {
        if (row.name == "third-party") {
            table.thirdPartyPrefixes = row.fields[0];
            continue;
        }
        if (row.fields.size() < 2)
            return false;
        Layer layer;
        layer.uses.insert(row.fields[0].begin(), row.fields[0].end());
        layer.headerPrefixes = row.fields[1];
        table.layers[row.name] = layer;
    }
    return !table.layers.empty();
}

// The layer a path below the source root belongs to: the longest layer folder it lies in.
std::string layerOf(const Table& table, const std::string& path) {
    std::string best;
    for (const auto& [folder, layer] : table.layers)
        if (startsWith(path, folder + "/") && folder.size() > best.size())
            best = folder;
    return best;
}

std::string normalRelative(const fs::path& path, const fs::path& root) {
    return fs::relative(fs::weakly_canonical(path), fs::weakly_canonical(root)).generic_string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: CheckIncludeLayers TABLE SOURCE_ROOT\n";
        return 2;
    }
    Table table;
    if (!readTable(argv[1], table)) {
        std::cerr << "cannot read the layer table " << argv[1] << "\n";
        return 2;
    }
    const fs::path root = argv[2];
    const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    const std::set<std::string> sourceExtensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".inl", ".mm", ".m"};

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && sourceExtensions.count(entry.path().extension().string()))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    int problems = 0;
    size_t includes = 0;
    for (const fs::path& file : files) {
        const std::string relative = normalRelative(file, root);
        const std::string own = layerOf(table, relative);
        if (own.empty()) {
            std::cout << relative << ": lies in no layer's folder\n";
            ++problems;
            continue;
        }
        const Layer& layer = table.layers.at(own);
        std::ifstream in(file);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include))
                continue;
            ++includes;
            const bool quoted = m[1] == "\"";
            const std::string target = m[2];
            if (target == "VeyrClient.h")
                continue;  // the public header is open to every layer

            // Ours: a path beside the including file, or one from the source root (which is
            // also where generated headers are named from).
            std::string resolved;
            if (quoted && fs::exists(file.parent_path() / target))
                resolved = normalRelative(file.parent_path() / target, root);
            else if (!layerOf(table, target).empty())
                resolved = target;
            if (!resolved.empty()) {
                const std::string other = layerOf(table, resolved);
                if (other != own && !layer.uses.count(other)) {
                    std::cout << relative << ":" << number << ": includes " << resolved << " of layer "
                              << (other.empty() ? "(none)" : other) << ", which layer " << own
                              << " may not include\n";
                    ++problems;
                }
                continue;
            }
            if (quoted) {
                std::cout << relative << ":" << number << ": includes \"" << target
                          << "\", which is no file of the source tree\n";
                ++problems;
                continue;
            }
            // A system or third-party header: third-party ones only from the libraries the
            // layer links.
            auto matches = [&](const std::string& prefix) { return startsWith(target, prefix); };
            const bool thirdParty =
                std::any_of(table.thirdPartyPrefixes.begin(), table.thirdPartyPrefixes.end(), matches);
            if (thirdParty && std::none_of(layer.headerPrefixes.begin(), layer.headerPrefixes.end(), matches)) {
                std::cout << relative << ":" << number << ": includes <" << target
                          << ">, a library that layer " << own << " does not link\n";
                ++problems;
            }
        }
    }
    std::cout << files.size() << " files, " << includes << " includes checked, " << problems << " problems\n";
    return problems == 0 ? 0 : 1;
}
