// Reads the symbols of each layer's object files with nm and reports every symbol a layer uses
// that only the objects of layers it may not reach define, naming the symbol and both files.
// Usage: CheckLinkLayers TABLE SUPPLIES --layer NAME OBJECT... [--layer NAME OBJECT...]...
// TABLE is the include check's (tests/layout/CMakeLists.txt writes it from cmake/Layers.cmake);
// a layer reaches the layers of its row and, through them, every layer those reach. SUPPLIES has
// a line "<layer> : <layers>" for each layer that defines hooks or system interfaces those lower
// layers declare: whatever reaches one of them may use its definitions. Symbols no object given
// defines (the system's, third-party libraries') are not ours to check.
#include "LayerTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cxxabi.h>

namespace {

using LayerTable::words;

// Each layer's row of the table: the layers it names (the first field after the name).
bool readTable(const std::string& file, std::map<std::string, std::set<std::string>>& uses) {
    std::vector<LayerTable::Row> rows;
    if (!LayerTable::readRows(file, rows))
        return false;
    for (const LayerTable::Row& row : rows)
        if (row.name != "third-party")
            uses[row.name].insert(row.fields[0].begin(), row.fields[0].end());
    return !uses.empty();
}

// The layers a layer reaches: itself and, transitively, the layers its row names.
std::set<std::string> reach(const std::map<std::string, std::set<std::string>>& uses, const std::string& layer) {
    std::set<std::string> seen{layer};
    std::vector<std::string> todo{layer};
    while (!todo.empty()) {
        std::string next = todo.back();
        todo.pop_back();
        auto row = uses.find(next);
        if (row == uses.end())
            continue;
        for (const std::string& used : row->second)
            if (seen.insert(used).second)
                todo.push_back(used);
    }
    return seen;
}

struct Symbols {
    std::set<std::string> defined;
    std::set<std::string> undefined;
};

struct Object {
    std::string path;
    std::string layer;
    Symbols symbols;
};

// One symbol line of nm's POSIX listing: "name type [value size]". Only global definitions count
// (lower-case types are local to the file).
void addSymbol(const std::string& line, Symbols& out) {
    std::vector<std::string> fields = words(line);
    if (fields.size() < 2 || fields[1].size() != 1)
        return;
    const char type = fields[1][0];
    if (type == 'U')
        out.undefined.insert(fields[0]);
    else if ((type >= 'A' && type <= 'Z') || type == 'u' || type == 'v' || type == 'w')
        out.defined.insert(fields[0]);
}

// The symbols of a run of object files, read by one nm, which prefixes each line with its file
// ("path: name type ..."), the files in the order given. One nm per file would spend most of the
// check starting nm.
bool readSymbols(std::vector<Object>::iterator first, std::vector<Object>::iterator last) {
    std::string command = "nm -A -P -g";
    for (auto it = first; it != last; ++it)
        command += " '" + it->path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return false;
    auto current = first;
    std::string line;
    char chunk[8192];
    while (std::fgets(chunk, sizeof chunk, pipe.get())) {
        line += chunk;
        if (line.back() != '\n' && !std::feof(pipe.get()))
            continue;
        while (current != last && line.compare(0, current->path.size() + 2, current->path + ": ") != 0)
            ++current;
        if (current == last) {
            std::cerr << "nm listed a line of no file given: " << line;
            return false;
        }
        addSymbol(line.substr(current->path.size() + 2), current->symbols);
        line.clear();
    }
    return ::pclose(pipe.release()) == 0;
}

std::string demangled(const std::string& name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

// An object file as the build names it below its target's folder: "veyr_common.dir/common/X.cpp.o".
std::string shortName(const std::string& object) {
    const std::string marker = "CMakeFiles/";
    size_t at = object.rfind(marker);
    std::string name = at == std::string::npos ? object : object.substr(at + marker.size());
    for (size_t dot; (dot = name.find("/./")) != std::string::npos;)
        name.erase(dot, 2);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: CheckLinkLayers TABLE SUPPLIES --layer NAME OBJECT... [--layer NAME OBJECT...]...\n";
        return 2;
    }
    std::map<std::string, std::set<std::string>> uses;
    std::map<std::string, std::set<std::string>> supplies;
    if (!readTable(argv[1], uses) || !readTable(argv[2], supplies)) {
        std::cerr << "cannot read the layer tables " << argv[1] << " and " << argv[2] << "\n";
        return 2;
    }
    std::vector<Object> objects;
    std::string layer;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--layer" && i + 1 < argc) {
            layer = argv[++i];
            if (!uses.count(layer)) {
                std::cerr << "layer " << layer << " has no row in the table\n";
                return 2;
            }
            continue;
        }
        if (layer.empty()) {
            std::cerr << arg << ": no --layer before it\n";
            return 2;
        }
        objects.push_back({arg, layer, {}});
    }
    // Every definition, by symbol: the objects that hold it.
    std::map<std::string, std::vector<const Object*>> definers;
    constexpr size_t filesPerNm = 100;
    for (size_t at = 0; at < objects.size(); at += filesPerNm) {
        auto first = objects.begin() + at;
        auto last = objects.begin() + std::min(objects.size(), at + filesPerNm);
        if (!readSymbols(first, last)) {
            std::cerr << "cannot read the symbols of " << first->path << " and the " << (last - first - 1)
                      << " files after it\n";
            return 2;
        }
    }
    for (const Object& object : objects)
        for (const std::string& name : object.symbols.defined)
            definers[name].push_back(&object);

    std::map<std::string, std::set<std::string>> reaches;
    size_t checked = 0;
    size_t problems = 0;
    for (const Object& object : objects) {
        auto [row, fresh] = reaches.try_emplace(object.layer);
        if (fresh)
            row->second = reach(uses, object.layer);
        const std::set<std::string>& allowed = row->second;
        for (const std::string& name : object.symbols.undefined) {
            auto found = definers.find(name);
            if (found == definers.end())
                continue;  // not ours: the system's or a library's
            ++checked;
            const Object* outside = nullptr;
            bool reachable = false;
            for (const Object* definer : found->second) {
                const std::set<std::string>& supplied = supplies[definer->layer];
                if (allowed.count(definer->layer) ||
                    std::any_of(supplied.begin(), supplied.end(), [&](const std::string& s) { return allowed.count(s) > 0; }))
                    reachable = true;
                else if (!outside)
                    outside = definer;
            }
            if (reachable || !outside)
                continue;
            ++problems;
            std::cout << shortName(object.path) << ": uses " << demangled(name) << ", defined in "
                      << shortName(outside->path) << " of layer " << outside->layer << ", which layer "
                      << object.layer << " may not reach\n";
        }
    }
    std::cout << objects.size() << " object files, " << checked << " uses checked, " << problems << " problems\n";
    return problems == 0 ? 0 : 1;
}
