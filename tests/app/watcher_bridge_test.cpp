// The folder watcher of the open collection, seen from outside: one `--bridge` session whose
// event lines report changes made by other programs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bridge_session.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kv::test::BridgeSession;
using kv::test::Sandbox;
using kv::test::write_file;

namespace {

// Reads lines until `done` holds for one; returns the lines before it. Fails the test when no
// such line comes within the limit.
template <class Done>
std::vector<json> read_until(BridgeSession& bridge, Done done, std::chrono::milliseconds limit) {
    std::vector<json> before;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        auto line = bridge.next_line(std::max(left, 0ms));
        if (!line) {
            ADD_FAILURE() << "the expected line did not come; lines so far: " << json(before).dump();
            return before;
        }
        if (done(*line)) return before;
        before.push_back(std::move(*line));
    }
}

auto reply_to(int id) {
    return [id](const json& line) { return line.contains("id") && line["id"] == id; };
}

auto changed(const fs::path& path) {
    return [text = path.string()](const json& line) {
        return line.value("event", "") == "collection:changed" && line["payload"] == json{{"path", text}};
    };
}

// Writes a file the way editors that save atomically do: one rename into place.
void write_by_rename(const fs::path& path, const std::string& text) {
    write_file(path.parent_path() / (path.filename().string() + ".tmp"), text);
    fs::rename(path.parent_path() / (path.filename().string() + ".tmp"), path);
}

std::vector<std::string> event_paths(const std::vector<json>& lines) {
    std::vector<std::string> paths;
    for (const json& line : lines) {
        EXPECT_EQ(line.value("event", ""), "collection:changed") << line;
        paths.push_back(line["payload"].value("path", ""));
    }
    return paths;
}

}  // namespace

TEST(CollectionWatcher, OutsideWritesOfYamlFilesBecomeEventsReadsAndOtherFilesDoNot) {
    Sandbox box;
    const fs::path ws = fs::canonical(box.home());
    const fs::path a = ws / "a";
    const fs::path b = ws / "b";
    write_file(a / "collection.yaml", "name: A\n");
    write_file(a / "old.yaml", "name: Old\nmethod: GET\nurl: http://x\n");
    write_file(b / "collection.yaml", "name: B\n");

    BridgeSession bridge(box.env());
    bridge.send(1, "collection_open", {{"root", a.string()}});
    auto opened = read_until(bridge, reply_to(1), 10s);
    EXPECT_TRUE(opened.empty()) << json(opened).dump();

    // An ordinary write: created, written, closed. Each notice gives an event.
    write_file(a / "users" / "req.yaml", "name: R\nmethod: GET\nurl: http://x\n");
    read_until(bridge, changed(a / "users" / "req.yaml"), 10s);
    write_by_rename(a / "sentinel-1.yaml", "name: S\nmethod: GET\nurl: http://x\n");
    for (const std::string& path : event_paths(read_until(bridge, changed(a / "sentinel-1.yaml"), 10s))) {
        EXPECT_EQ(path, (a / "users" / "req.yaml").string());
    }

    // Reading every file of the collection, and a file that is not .yaml, give no event.
    bridge.send(2, "collection_reload", {{"root", a.string()}});
    const auto reload = read_until(bridge, reply_to(2), 10s);
    write_file(a / "x.yml", "name: X\n");
    write_file(a / "notes.YAML", "name: X\n");
    write_by_rename(a / "sentinel-2.yaml", "name: S\nmethod: GET\nurl: http://x\n");
    auto quiet = read_until(bridge, changed(a / "sentinel-2.yaml"), 10s);
    quiet.insert(quiet.begin(), reload.begin(), reload.end());
    EXPECT_TRUE(quiet.empty()) << json(quiet).dump();

    // Opening B stops A's watcher: only B's changes are reported.
    bridge.send(3, "collection_open", {{"root", b.string()}});
    read_until(bridge, reply_to(3), 10s);
    write_by_rename(a / "late.yaml", "name: L\nmethod: GET\nurl: http://x\n");
    write_by_rename(b / "deep" / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "9" / "b.yaml",
                    "name: B\nmethod: GET\nurl: http://x\n");
    auto after_switch =
        read_until(bridge, changed(b / "deep" / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "9" / "b.yaml"), 10s);
    EXPECT_TRUE(after_switch.empty()) << json(after_switch).dump();
}
