// The layer rule of docs/layers.txt held against the tree: every include of a room's file in the
// program's sources is one its file may make, every room of core/src and desktop/src has a line in
// the rule, and docs/ARCHITECTURE.md's Rooms table and layer lines say what the rule says.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path source_root = fs::path(KELVANORE_TEST_DATA).parent_path();

std::string layers_read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string short_name(const std::string& folder) { return fs::path(folder).filename().string(); }

// One entry of the rule: a room's folder (or one file) and what it may include.
struct Entry {
    std::string place;
    std::vector<std::string> allowed;
};

struct Rule {
    std::vector<Entry> folders;  // in the file's order
    std::map<std::string, std::vector<std::string>> files;
    std::set<std::string> room_names;  // short names of every folder entry

    const Entry* folder_of(const std::string& path) const {
        const Entry* best = nullptr;
        for (const auto& entry : folders) {
            if (path.starts_with(entry.place + "/") && (!best || entry.place.size() > best->place.size()))
                best = &entry;
        }
        return best;
    }
};

Rule parse_rule(const std::string& text) {
    Rule rule;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << "docs/layers.txt: no colon in \"" << line << "\"";
            continue;
        }
        Entry entry{line.substr(0, colon), {}};
        std::istringstream words(line.substr(colon + 1));
        for (std::string word; words >> word;) entry.allowed.push_back(word);
        if (fs::is_directory(source_root / entry.place)) {
            rule.room_names.insert(short_name(entry.place));
            rule.folders.push_back(std::move(entry));
        } else if (fs::is_regular_file(source_root / entry.place)) {
            rule.files.emplace(entry.place, std::move(entry.allowed));
        } else {
            ADD_FAILURE() << "docs/layers.txt names " << entry.place << ", which is neither a folder nor a file";
        }
    }
    return rule;
}

const Rule& rule() {
    static const Rule parsed = parse_rule(layers_read_text(source_root / "docs/layers.txt"));
    return parsed;
}

bool allows(const std::vector<std::string>& allowed, const std::string& target_room, const std::string& target) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& item) { return item == target_room || item == target; });
}

// The file an include names, as a path from the tree's top ("core/src/send/send_request.hpp"),
// found the way the compiler finds it: a quoted name beside the including file first (a name that
// begins with "./" or "../" is taken from there whether or not it exists, so that a check of
// made-up lines sees it too), then, like a name in angle brackets, in the program's include
// folders, where its first part names a room. Nothing for a header of the system or a library.
std::optional<std::string> included_file(const Rule& rule, const std::string& from, const std::string& name,
                                         bool quoted) {
    if (quoted) {
        const fs::path beside = (fs::path(from).parent_path() / name).lexically_normal();
        if (name.starts_with("./") || name.starts_with("../") || fs::is_regular_file(source_root / beside)) {
            return beside.generic_string();
        }
    }
    const std::string first = name.substr(0, name.find('/'));
    if (first.size() == name.size() || !rule.room_names.contains(first)) return std::nullopt;
    for (const auto& entry : rule.folders) {
        if (short_name(entry.place) == first) return (fs::path(entry.place).parent_path() / name).lexically_normal().generic_string();
    }
    return std::nullopt;
}

// Every include that names a file of a room, in one file, as a list of messages for the ones not
// allowed: in quotes or in angle brackets, by its room's name or by a path relative to the file.
std::vector<std::string> disallowed_includes(const Rule& rule, const std::string& path, const std::string& text) {
    std::vector<std::string> faults;
    const Entry* room = rule.folder_of(path);
    const auto file_entry = rule.files.find(path);
    if (!room && file_entry == rule.files.end()) return {path + ": in no room of docs/layers.txt"};
    static const std::regex include_line(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only a line with "include" in it can match: the search alone, on every line of every
        // source, was most of the check's second of CPU in the sanitizer build.
        if (line.find("include") == std::string::npos) continue;
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const auto file = included_file(rule, path, match[2], match[1] == "\"");
        if (!file) continue;  // not one of the program's files
        const Entry* target_entry = rule.folder_of(*file);
        if (!target_entry) {
            faults.push_back(path + " includes \"" + std::string(match[2]) + "\", which is in no room");
            continue;
        }
        const std::string target_room = short_name(target_entry->place);
        const std::string target = target_room + "/" + file->substr(target_entry->place.size() + 1);
        if (room && target_entry == room) continue;
        if (room && allows(room->allowed, target_room, target)) continue;
        if (file_entry != rule.files.end() && allows(file_entry->second, target_room, target)) continue;
        faults.push_back(path + " includes \"" + target + "\"" +
                         (match[2] == target ? std::string() : " (as " + std::string(match[1]) + std::string(match[2]) + ")"));
    }
    return faults;
}

// Whether a file of the tree is a source the compiler may read: every include in any of them
// counts, headers of other forms and included fragments among them.
bool is_program_source(const fs::path& path) {
    static const std::set<std::string> extensions{".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx",
                                                  ".inc", ".inl", ".ipp", ".tcc"};
    return extensions.contains(path.extension().string());
}

std::vector<std::string> program_sources() {
    std::vector<std::string> paths;
    for (const char* top : {"core/src", "desktop/src", "script_host"}) {
        for (const auto& item : fs::recursive_directory_iterator(source_root / top)) {
            if (item.is_regular_file() && is_program_source(item.path()))
                paths.push_back(fs::relative(item.path(), source_root).generic_string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The rooms in floors: a room stands one floor above the highest room it may include.
std::vector<std::vector<std::string>> floors(const Rule& rule, const std::string& top) {
    std::map<std::string, int> floor_of;
    std::vector<const Entry*> entries;
    for (const auto& entry : rule.folders)
        if (entry.place.starts_with(top + "/")) entries.push_back(&entry);
    for (std::size_t pass = 0; pass <= entries.size(); ++pass) {
        for (const Entry* entry : entries) {
            int floor = 0;
            for (const auto& item : entry->allowed)
                if (floor_of.contains(item)) floor = std::max(floor, floor_of[item] + 1);
            floor_of[short_name(entry->place)] = floor;
        }
    }
    std::vector<std::vector<std::string>> result;
    for (const Entry* entry : entries) {
        const auto floor = static_cast<std::size_t>(floor_of[short_name(entry->place)]);
        if (result.size() <= floor) result.resize(floor + 1);
        result[floor].push_back(short_name(entry->place));
    }
    return result;
}

std::string layer_line(const std::vector<std::vector<std::string>>& floors) {
    std::string line;
    for (const auto& floor : floors) {
        if (!line.empty()) line += " → ";
        for (std::size_t i = 0; i < floor.size(); ++i) line += (i ? ", " : "") + floor[i];
    }
    return line;
}

TEST(Layers, EveryIncludeIsOneItsRoomMayMake) {
    std::vector<std::string> faults;
    for (const auto& path : program_sources()) {
        const auto found = disallowed_includes(rule(), path, layers_read_text(source_root / path));
        faults.insert(faults.end(), found.begin(), found.end());
    }
    std::string listed;
    for (const auto& fault : faults) listed += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << "includes that docs/layers.txt does not allow:" << listed;
}

// The check itself: an include running back down the floors, across one floor, into desktop from
// core, or out of the script host is named, however it is spelt; a room's own files and allowed
// rooms are not, nor the system's and the libraries' headers.
TEST(Layers, TheCheckNamesWhatTheRuleForbids) {
    struct Case {
        std::string path;
        std::string include;  // as written after #include
        bool allowed;
    };
    const Case cases[] = {
        {"core/src/base/url.cpp", "\"model/request.hpp\"", false},
        {"core/src/model/request.cpp", "\"base/app_error.hpp\"", true},
        {"core/src/model/request.cpp", "\"model/naming.hpp\"", true},
        {"core/src/import/curl.cpp", "\"vars/template.hpp\"", false},
        {"core/src/http/client.cpp", "\"send/send_request.hpp\"", false},
        {"core/src/remote/git_runner.cpp", "\"app/app_state.hpp\"", false},
        {"core/src/send/send_pipeline.cpp", "\"script/script_phases.hpp\"", true},
        {"desktop/src/app/startup.cpp", "\"commands/dispatch.hpp\"", false},
        {"desktop/src/app/run.cpp", "\"commands/dispatch.hpp\"", true},
        {"script_host/run.cpp", "\"script/host_frames.hpp\"", true},
        {"script_host/run.cpp", "\"script/script_hosts.hpp\"", false},
        {"core/src/newroom/thing.cpp", "\"base/app_error.hpp\"", false},
        // Other spellings of the same includes.
        {"core/src/http/client.cpp", "\"../send/send_request.hpp\"", false},
        {"core/src/http/client.cpp", "\"./../send/send_request.hpp\"", false},
        {"core/src/http/client.cpp", "\"../../../desktop/src/app/app_state.hpp\"", false},
        {"core/src/model/request.cpp", "<remote/git_runner.hpp>", false},
        {"core/src/model/request.cpp", "  #  include <remote/git_runner.hpp>", false},
        {"script_host/run.cpp", "\"../core/src/script/script_hosts.hpp\"", false},
        {"script_host/run.cpp", "\"../core/src/script/host_frames.hpp\"", true},
        {"core/src/send/send_pipeline.cpp", "\"../base/app_error.hpp\"", true},
        {"core/src/send/send_pipeline.cpp", "<base/app_error.hpp>", true},
        {"core/src/mock/fake_names.cpp", "\"fake_given_names.inc\"", true},
        {"core/src/base/json_write.cpp", "<nlohmann/json.hpp>", true},
        {"core/src/base/json_write.cpp", "<fmt/format.h>", true},
        // Includes made by files of other forms.
        {"core/src/base/url.h", "\"model/request.hpp\"", false},
        {"core/src/base/fragment.inc", "<model/request.hpp>", false},
        {"core/src/base/template.ipp", "\"../model/request.hpp\"", false},
    };
    for (const auto& c : cases) {
        const std::string line = c.include.find("include") == std::string::npos ? "#include " + c.include : c.include;
        const auto faults = disallowed_includes(rule(), c.path, line + "\n");
        EXPECT_EQ(faults.empty(), c.allowed) << c.path << ": " << line;
    }
    for (const char* name : {"a.cpp", "a.hpp", "a.h", "a.inc", "a.ipp", "a.cc", "a.hh", "a.tcc"}) {
        EXPECT_TRUE(is_program_source(name)) << name;
    }
    for (const char* name : {"a.txt", "a.js", "a.json", "CMakeLists.txt", "a.md"}) EXPECT_FALSE(is_program_source(name)) << name;
}

TEST(Layers, EveryRoomOfTheTreeHasItsLine) {
    std::set<std::string> in_rule;
    for (const auto& entry : rule().folders) in_rule.insert(entry.place);
    for (const char* top : {"core/src", "desktop/src"}) {
        for (const auto& item : fs::directory_iterator(source_root / top)) {
            if (!item.is_directory()) continue;
            const auto place = fs::relative(item.path(), source_root).generic_string();
            EXPECT_TRUE(in_rule.contains(place)) << place << " has no line in docs/layers.txt";
        }
    }
}

TEST(Layers, ArchitectureMapSaysWhatTheRuleSays) {
    const auto map = layers_read_text(source_root / "docs/ARCHITECTURE.md");

    // The Rooms table: a row for each room of the rule, and none for a room that is not there.
    std::set<std::string> rows;
    static const std::regex row(R"(^\| `((core/src|desktop/src)/[a-z_]+|script_host)/` \|)");
    std::istringstream lines(map);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, row)) rows.insert(match[1]);
    }
    std::set<std::string> rooms;
    for (const auto& entry : rule().folders) rooms.insert(entry.place);
    EXPECT_EQ(rows, rooms) << "the Rooms table of docs/ARCHITECTURE.md and the rooms of docs/layers.txt differ";

    // The layer lines, as the rule's floors give them.
    auto core_line = layer_line(floors(rule(), "core/src")) + " → desktop";
    auto desktop_line = layer_line(floors(rule(), "desktop/src"));
    EXPECT_NE(map.find("\n" + core_line + "\n"), std::string::npos)
        << "docs/ARCHITECTURE.md lacks the layer line of core:\n" << core_line;
    EXPECT_NE(map.find("\n" + desktop_line + "\n"), std::string::npos)
        << "docs/ARCHITECTURE.md lacks the layer line of desktop:\n" << desktop_line;
}

}  // namespace
