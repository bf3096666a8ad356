// The layer rule of docs/layers.txt held against the tree: every `#include "room/..."` in the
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

// Every include that names a room, in one file, as a list of messages for the ones not allowed.
std::vector<std::string> disallowed_includes(const Rule& rule, const std::string& path, const std::string& text) {
    std::vector<std::string> faults;
    const Entry* room = rule.folder_of(path);
    const auto file_entry = rule.files.find(path);
    if (!room && file_entry == rule.files.end()) return {path + ": in no room of docs/layers.txt"};
    static const std::regex include_line(R"re(^\s*#\s*include\s+"([a-z_]+)/([^"]+)")re");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only a line with "include" in it can match: the search alone, on every line of every
        // source, was most of the check's second of CPU in the sanitizer build.
        if (line.find("include") == std::string::npos) continue;
        std::smatch match;
        if (!std::regex_search(line, match, include_line)) continue;
        const std::string target_room = match[1];
        const std::string target = target_room + "/" + std::string(match[2]);
        if (!rule.room_names.contains(target_room)) continue;  // not one of the program's rooms
        if (room && target_room == short_name(room->place)) continue;
        if (room && allows(room->allowed, target_room, target)) continue;
        if (file_entry != rule.files.end() && allows(file_entry->second, target_room, target)) continue;
        faults.push_back(path + " includes \"" + target + "\"");
    }
    return faults;
}

std::vector<std::string> program_sources() {
    std::vector<std::string> paths;
    for (const char* top : {"core/src", "desktop/src", "script_host"}) {
        for (const auto& item : fs::recursive_directory_iterator(source_root / top)) {
            const auto extension = item.path().extension();
            if (item.is_regular_file() && (extension == ".cpp" || extension == ".hpp"))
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
// core, or out of the script host is named; a room's own files and allowed rooms are not.
TEST(Layers, TheCheckNamesWhatTheRuleForbids) {
    struct Case {
        std::string path;
        std::string include;
        bool allowed;
    };
    const Case cases[] = {
        {"core/src/base/url.cpp", "model/request.hpp", false},
        {"core/src/model/request.cpp", "base/app_error.hpp", true},
        {"core/src/model/request.cpp", "model/naming.hpp", true},
        {"core/src/import/curl.cpp", "vars/template.hpp", false},
        {"core/src/http/client.cpp", "send/send_request.hpp", false},
        {"core/src/remote/git_runner.cpp", "app/app_state.hpp", false},
        {"core/src/send/send_pipeline.cpp", "script/script_phases.hpp", true},
        {"desktop/src/app/startup.cpp", "commands/dispatch.hpp", false},
        {"desktop/src/app/run.cpp", "commands/dispatch.hpp", true},
        {"script_host/run.cpp", "script/host_frames.hpp", true},
        {"script_host/run.cpp", "script/script_hosts.hpp", false},
        {"core/src/newroom/thing.cpp", "base/app_error.hpp", false},
    };
    for (const auto& c : cases) {
        const auto faults = disallowed_includes(rule(), c.path, "#include \"" + c.include + "\"\n");
        EXPECT_EQ(faults.empty(), c.allowed) << c.path << " including " << c.include;
    }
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
