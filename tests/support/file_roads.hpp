#pragma once
// The local file roads of the real program run on a generated workspace (tree_generator.hpp):
// the start-up sweep, the listing, opening, saving, renaming, moving and deleting requests, each
// import road into the workspace, and an export imported back, all through `kelvanore --bridge`.
// Then the cleanups and staged roads of other program instances killed with SIGKILL at changes
// to the file system that the seed picks (kill_at.hpp): the start's sweep of a leftover, an
// import's publish, a request's save and workspace_from_remote. After each step the invariants
// are checked, through the running bridge (a second instance, which sweeps nothing meanwhile):
// nothing of the user's is removed or changed; every file the program wrote, its loader reads;
// every listing agrees with the loader, so nothing a killed road left is listed as the user's;
// whatever a killed road left carries the program's marks, and the next start and loads sweep
// it. Gives the failures met, each naming its seed and step. Header-only; the CI's fixed seeds
// and the long run of bench/ share it.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "model/naming.hpp"
#include "remote/git_world.hpp"
#include "support/bridge_session.hpp"
#include "support/kill_at.hpp"
#include "support/program.hpp"
#include "support/tree_generator.hpp"

namespace kv::test {

struct RoadsRun {
    std::vector<std::string> failures;
    int steps = 0;
};

class FileRoads {
public:
    // `kills`: the kill points the seed picks on each killed road, one in each of as many equal
    // stretches of its changes; `every_point`: a road of at most 40 changes (a sweep, a save) is
    // killed at each of them instead.
    explicit FileRoads(std::uint64_t seed, int kills = 2, bool every_point = false)
        : seed_(seed), kills_(kills), every_point_(every_point), generator_(seed) {}

    RoadsRun run() {
        namespace fs = std::filesystem;
        top_ = box_.home() / "t";
        tree_ = generator_.generate(top_);
        ws_ = top_ / "ws";
        // The workspace joins the settings in a first start; the sweep of the next start covers it.
        auto added = box_.invoke("workspace_add", nlohmann::json{{"name", "W"}, {"root", ws_.string()}}.dump());
        if (added.exit_code != 0) return fail_now("workspace_add: " + added.out + added.err);
        session_.emplace(box_.env());

        step("start-up", [&] {
            auto reply = call("settings_get", nlohmann::json::object());
            if (!reply.contains("ok")) failure("settings_get: " + reply.dump());
            for (const std::string& left : tree_.leftovers) {
                if (fs::exists(fs::symlink_status(top_ / left))) failure("the leftover " + left + " was not swept");
            }
        });
        step("open each collection", [] {});

        // Requests saved into folders of every kind, then renamed, moved and deleted.
        std::vector<std::pair<std::string, std::string>> saved;  // collection, path
        for (int i = 0; i < 4; ++i) {
            const std::string collection = some_collection();
            std::string folder = chain(generator_.pick(0, 3));
            const std::string path = (folder.empty() ? "" : folder + "/") + "p" + std::to_string(i) + ".yaml";
            if (tree_.collections[collection].count(path)) continue;
            step("request_save " + collection + "/" + path, [&] {
                auto reply = call("request_save", {{"root", (ws_ / collection).string()},
                                                   {"requestPath", path},
                                                   {"request", request("p" + std::to_string(i))}});
                if (!reply.contains("ok")) return failure("request_save: " + reply.dump());
                tree_.collections[collection].insert(path);
                saved.emplace_back(collection, path);
                expect_requests(collection, reply["ok"]);
            });
        }
        // A save and a move one folder deeper than the loader reads are refused, and nothing of
        // them stays: the collection still opens with the requests it had.
        {
            const std::string collection = some_collection();
            std::string deep;
            for (int i = 0; i <= 32; ++i) deep += (generator_.chance(30) ? generator_.program_like_name() : "z") + "/";
            step("request_save and request_move 33 folders deep in " + collection, [&] {
                auto reply = call("request_save", {{"root", (ws_ / collection).string()},
                                                   {"requestPath", deep + "deep.yaml"},
                                                   {"request", request("deep")}});
                if (!too_deep(reply)) failure("request_save: " + reply.dump());
                if (tree_.collections[collection].empty()) return;
                const std::string from = *tree_.collections[collection].begin();
                reply = call("request_move", {{"root", (ws_ / collection).string()}, {"from", from}, {"to", deep + "moved.yaml"}});
                if (!too_deep(reply)) failure("request_move: " + reply.dump());
            });
        }
        if (!saved.empty()) {
            auto [collection, path] = saved.front();
            step("request_rename " + collection + "/" + path, [&] {
                auto reply = call("request_rename",
                                  {{"root", (ws_ / collection).string()}, {"requestPath", path}, {"name", "Renamed"}});
                if (!reply.contains("ok")) return failure("request_rename: " + reply.dump());
                tree_.collections[collection].erase(path);
                const std::string now = reply["ok"]["path"];
                tree_.collections[collection].insert(now);
                expect_requests(collection, reply["ok"]["collection"]);
                path = now;
            });
            const std::string to = generator_.program_like_name() + "/moved.yaml";
            step("request_move " + collection + "/" + path + " to " + to, [&] {
                auto reply = call("request_move", {{"root", (ws_ / collection).string()}, {"from", path}, {"to", to}});
                if (!reply.contains("ok")) return failure("request_move: " + reply.dump());
                tree_.collections[collection].erase(path);
                tree_.collections[collection].insert(to);
                path = to;
            });
            step("request_delete " + collection + "/" + path, [&] {
                auto reply = call("request_delete", {{"root", (ws_ / collection).string()}, {"requestPath", path}});
                if (!reply.contains("ok")) return failure("request_delete: " + reply.dump());
                tree_.collections[collection].erase(path);
            });
        }

        // Each import road into the workspace. Before the first, a leftover of an ended import and
        // a user's folder of a staging name appear: the import sweeps the one, not the other.
        const std::string late_leftover = "ws/.import-" + generator_.letters(6);
        const std::string late_user = "ws/.import-" + generator_.letters(6) + "/mine.txt";
        kv::test::mark_staging_folder(top_ / late_leftover);
        write_file(top_ / late_user, "mine");
        tree_.files[late_user] = "mine";
        tree_.folders.insert(std::filesystem::path(late_user).parent_path().string());
        step("import_source", [&] {
            import_into_workspace("import_source", {{"source", native_export("Pasted").dump()}, {"root", ws_.string()}});
            if (std::filesystem::exists(top_ / late_leftover)) failure("the import left " + late_leftover);
        });
        step("import_file openapi", [&] {
            const std::filesystem::path source = box_.home() / "openapi.json";
            const nlohmann::json document = {{"openapi", "3.0.0"},
                                             {"info", {{"title", "Pets"}}},
                                             {"paths", {{"/pets", {{"get", nlohmann::json::object()}}}}}};
            write_file(source, document.dump());
            import_into_workspace("import_file", {{"sourcePath", source.string()}, {"root", ws_.string()}});
        });
        step("import_file postman", [&] {
            const fs::path source = box_.home() / "postman.json";
            write_file(source, postman("Postman").dump());
            import_into_workspace("import_file", {{"sourcePath", source.string()}, {"root", ws_.string()}});
        });
        step("export and import back", [&] {
            const std::string collection = some_collection();
            const fs::path exported = box_.home() / ("export-" + std::to_string(result_.steps) + ".json");
            auto reply = call("collection_export", {{"root", (ws_ / collection).string()}, {"destination", exported.string()}});
            if (!reply.contains("ok")) return failure("collection_export: " + reply.dump());
            const std::string name = import_into_workspace("import_file", {{"sourcePath", exported.string()}, {"root", ws_.string()}});
            if (!name.empty() && tree_.collections[name] != tree_.collections[collection]) {
                failure("the collection imported back differs from " + collection);
            }
        });
        step("workspace export and import back", [&] { workspace_round_trip(); });
        killed_roads();
        // A second start sweeps nothing more, and what the killed roads left.
        session_.reset();
        session_.emplace(box_.env());
        step("second start", [&] {
            auto reply = call("settings_get", nlohmann::json::object());
            if (!reply.contains("ok")) failure("settings_get: " + reply.dump());
        });
        step("nothing left of the killed roads", [&] { check_swept(); });
        session_.reset();
        return result_;
    }

private:
    static nlohmann::json request(const std::string& name) {
        return {{"name", name}, {"method", "GET"}, {"url", "https://api.test/" + name}};
    }

    static bool too_deep(const nlohmann::json& reply) {
        return reply.contains("err") && reply["err"].is_object() && reply["err"].value("code", "") == "path_too_deep";
    }

    static nlohmann::json native_export(const std::string& name) {
        return {{"format", "kelvanore.collection"},
                {"version", 1},
                {"meta", {{"name", name}, {"variables", nlohmann::json::object()}, {"auth", nullptr}}},
                {"requests", nlohmann::json::array({{{"path", "a/r.yaml"}, {"request", request("r")}}})},
                {"environments", nlohmann::json::array()}};
    }

    static nlohmann::json postman(const std::string& name) {
        return {{"info", {{"name", name}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
                {"item", nlohmann::json::array({{{"name", "get"}, {"request", {{"method", "GET"}, {"url", "https://api.test/x"}}}}})}};
    }

    std::string chain(int depth) {
        std::string out;
        for (int i = 0; i < depth; ++i) {
            if (!out.empty()) out += "/";
            out += generator_.chance(50) ? generator_.program_like_name() : "s" + std::to_string(generator_.pick(0, 2));
        }
        return out;
    }

    std::string some_collection() {
        auto it = tree_.collections.begin();
        std::advance(it, generator_.pick(0, static_cast<int>(tree_.collections.size()) - 1));
        return it->first;
    }

    nlohmann::json call(const std::string& command, const nlohmann::json& args) {
        const int id = ++next_id_;
        session_->send(id, command, args);
        for (;;) {
            auto line = session_->next_line(std::chrono::seconds(120));
            if (!line) return {{"timeout", command}};
            if (line->contains("id") && (*line)["id"] == id) return *line;
        }
    }

    // Runs an import whose reply is the new collection; it joins the expected listing. Gives its
    // folder name, "" on a failure.
    std::string import_into_workspace(const std::string& command, const nlohmann::json& args) {
        auto reply = call(command, args);
        if (!reply.contains("ok")) {
            failure(command + ": " + reply.dump());
            return "";
        }
        const std::filesystem::path root = reply["ok"]["root"].get<std::string>();
        if (root.parent_path() != ws_) failure(command + " made " + root.string() + " outside the workspace");
        std::set<std::string>& requests = tree_.collections[root.filename().string()];
        for (const nlohmann::json& entry : reply["ok"]["requests"]) requests.insert(entry["path"].get<std::string>());
        program_made_.insert(root.filename().string());
        return root.filename().string();
    }

    // The requests of each collection that workspace_scan lists below `root`, by collection name.
    std::multimap<std::string, std::set<std::string>> collections_below(const std::filesystem::path& root) {
        std::multimap<std::string, std::set<std::string>> out;
        auto scan = call("workspace_scan", {{"root", root.string()}});
        if (!scan.contains("ok")) {
            failure("workspace_scan " + root.string() + ": " + scan.dump());
            return out;
        }
        for (const nlohmann::json& entry : scan["ok"]) {
            auto opened = call("collection_open", {{"root", entry["root"]}});
            if (!opened.contains("ok")) {
                failure("collection_open " + entry["root"].get<std::string>() + ": " + opened.dump());
                continue;
            }
            std::set<std::string> paths;
            for (const nlohmann::json& request : opened["ok"]["requests"]) paths.insert(request["path"].get<std::string>());
            out.emplace(entry["name"].get<std::string>(), std::move(paths));
        }
        return out;
    }

    // The whole workspace exported and imported as a new one: each collection comes back with the
    // same requests, and the new workspace is no part of this one.
    void workspace_round_trip() {
        const std::filesystem::path exported = box_.home() / "workspace-export.json";
        auto reply = call("workspace_export", {{"root", ws_.string()}, {"destination", exported.string()}});
        if (!reply.contains("ok")) return failure("workspace_export: " + reply.dump());
        auto imported = call("workspace_import", {{"sourcePath", exported.string()}});
        if (!imported.contains("ok")) return failure("workspace_import: " + imported.dump());
        const std::filesystem::path root = imported["ok"]["activeWorkspaceRoot"].get<std::string>();
        if (root == ws_ || root.parent_path() == ws_) failure("workspace_import wrote into the workspace: " + root.string());
        const auto before = collections_below(ws_);
        const auto after = collections_below(root);
        if (after.size() != before.size()) {
            failure("workspace_import made " + std::to_string(after.size()) + " collections of " +
                    std::to_string(before.size()));
        }
        for (const auto& [name, paths] : after) {
            const auto [first, last] = before.equal_range(name);
            if (std::none_of(first, last, [&paths](const auto& b) { return b.second == paths; })) {
                failure("the collection " + name + " came back with " + nlohmann::json(paths).dump());
            }
        }
    }

    void expect_requests(const std::string& collection, const nlohmann::json& dto) {
        std::set<std::string> paths;
        for (const nlohmann::json& entry : dto["requests"]) paths.insert(entry["path"].get<std::string>());
        if (paths != tree_.collections[collection]) {
            failure(collection + " lists " + nlohmann::json(paths).dump() + ", not " +
                    nlohmann::json(tree_.collections[collection]).dump());
        }
    }

    template <class Body>
    void step(const std::string& what, Body body) {
        ++result_.steps;
        step_ = what;
        body();
        check_user_entries();
        check_listing_and_loads();
    }

    // The first few failures of a seed: a fault met early shows again in every later step.
    void failure(const std::string& text) {
        if (result_.failures.size() >= 8) return;
        result_.failures.push_back("seed " + std::to_string(seed_) + ", " + step_ + ": " + text);
    }

    RoadsRun fail_now(const std::string& text) {
        failure(text);
        return result_;
    }

    // Nothing of the user's is removed or changed.
    void check_user_entries() {
        namespace fs = std::filesystem;
        for (const std::string& folder : tree_.folders) {
            if (!fs::is_directory(fs::symlink_status(top_ / folder))) failure("the user's folder " + folder + " is gone");
        }
        for (const auto& [file, text] : tree_.files) {
            const fs::path path = top_ / file;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                failure("the user's file " + file + " is gone");
            } else if (auto size = tree_.sizes.find(file); size != tree_.sizes.end()) {
                if (static_cast<std::uintmax_t>(st.st_size) != size->second) failure("the user's file " + file + " changed");
            } else if (read_file(path) != text) {
                failure("the user's file " + file + " changed");
            }
        }
        for (const auto& [link, target] : tree_.links) {
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(top_ / link)) || fs::read_symlink(top_ / link, ec) != target) {
                failure("the user's link " + link + " changed");
            }
        }
        for (const std::string& fifo : tree_.fifos) {
            struct stat st {};
            if (::lstat((top_ / fifo).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) failure("the user's FIFO " + fifo + " is gone");
        }
    }

    // The workspace's listing names the collections, each opens, and lists its requests.
    void check_listing_and_loads() {
        auto scan = call("workspace_scan", {{"root", ws_.string()}});
        if (!scan.contains("ok")) return failure("workspace_scan: " + scan.dump());
        std::set<std::string> listed;
        for (const nlohmann::json& entry : scan["ok"]) {
            listed.insert(std::filesystem::path(entry["root"].get<std::string>()).filename().string());
            if (!entry["error"].is_null()) failure("workspace_scan: " + entry.dump());
        }
        std::set<std::string> expected;
        for (const auto& [name, requests] : tree_.collections) expected.insert(name);
        expected.insert(tree_.collection_links.begin(), tree_.collection_links.end());
        if (listed != expected) {
            failure("workspace_scan lists " + nlohmann::json(listed).dump() + ", not " + nlohmann::json(expected).dump());
        }
        for (const auto& [name, requests] : tree_.collections) {
            auto opened = call("collection_open", {{"root", (ws_ / name).string()}});
            if (!opened.contains("ok")) {
                failure("collection_open " + name + ": " + opened.dump());
                continue;
            }
            expect_requests(name, opened["ok"]);
        }
    }

    // --- Roads of other instances killed at changes to the file system ---------------------------

    void killed_roads() {
        namespace fs = std::filesystem;
        collections_root_ = box_.default_root();
        for (const auto& e : fs::directory_iterator(collections_root_)) roots_before_.insert(e.path().filename().string());
        // A user's folder of the name a staged folder takes on its removal: no sweep takes it.
        const std::string removal = "ws/.kelvanore-removing-" + generator_.letters(6);
        write_file(top_ / removal / "mine.txt", "mine\n");
        tree_.files[removal + "/mine.txt"] = "mine\n";
        tree_.folders.insert(removal);

        // The start's sweep of a leftover that an import cut short left: a whole collection.
        killed_road("the start's sweep of a leftover", [&] {
            const fs::path left = ws_ / (".import-" + generator_.letters(6));
            for (int i = 0; i < 16; ++i) {
                write_file(left / ("f" + std::to_string(i % 4)) / ("r" + std::to_string(i) + ".yaml"),
                           TreeGenerator::request_text("r" + std::to_string(i)));
            }
            write_file(left / "collection.yaml", "name: Half\n");
            kv::test::mark_staging_folder(left);
            fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(2));
            return std::vector<std::string>{"invoke", "settings_get"};
        }, [](bool) {});

        // An import's publish into the workspace.
        std::set<std::string> imported_requests;
        const fs::path source = box_.home() / "killed-import.json";
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < 24; ++i) {
            items.push_back({{"name", "g" + std::to_string(i)},
                             {"request", {{"method", "GET"}, {"url", "https://api.test/g" + std::to_string(i)}}}});
        }
        nlohmann::json document = postman("Killed Import");
        document["item"] = {{{"name", "folder"}, {"item", items}}};
        write_file(source, document.dump());
        killed_road("an import's publish", [&] {
            before_ = names_in(ws_);
            return std::vector<std::string>{
                "invoke", "import_file", nlohmann::json{{"sourcePath", source.string()}, {"root", ws_.string()}}.dump()};
        }, [&](bool ended) {
            if (ended) {
                const nlohmann::json reply = nlohmann::json::parse(read_file(reply_), nullptr, false);
                if (reply.is_discarded() || !reply.contains("requests")) return failure("import_file: " + read_file(reply_));
                for (const nlohmann::json& entry : reply["requests"]) imported_requests.insert(entry["path"].get<std::string>());
            }
            // A folder under a name of its own is a whole collection: it joins what the listing must show.
            for (const std::string& name : names_in(ws_)) {
                if (before_.count(name) || model::is_staging_folder_name(name)) continue;
                tree_.collections[name] = imported_requests;
                program_made_.insert(name);
            }
        });

        // A request's save: a new file, or one replaced.
        const std::string collection = some_collection();
        const std::string saved = "killed/saved.yaml";
        std::string replaced;
        for (const std::string& path : tree_.collections[collection]) {
            if (!path.starts_with("outside-link/")) replaced = path;
        }
        // The replaced file is the program's to write from now on: its bytes are the old or the new
        // ones, which the loads check.
        tree_.files.erase("ws/" + collection + "/" + replaced);
        for (const std::string& path : {saved, replaced}) {
            if (path.empty()) continue;
            killed_road("request_save of " + collection + "/" + path, [&] {
                // A new file each time: the one an earlier run saved goes first.
                if (path == saved) {
                    std::filesystem::remove(ws_ / collection / saved);
                    tree_.collections[collection].erase(saved);
                }
                nlohmann::json args = {{"root", (ws_ / collection).string()}, {"requestPath", path},
                                       {"request", request("killed")}};
                return std::vector<std::string>{"invoke", "request_save", args.dump()};
            }, [&](bool) {
                struct stat st {};
                if (::lstat((ws_ / collection / path).c_str(), &st) == 0) tree_.collections[collection].insert(path);
            });
        }

        // A workspace from a git remote, cloned into the collections folder.
        world_.emplace();
        std::map<std::string, std::string> pushed;
        for (int i = 0; i < 12; ++i) {
            pushed["api/f" + std::to_string(i % 3) + "/r" + std::to_string(i) + ".yaml"] = TreeGenerator::request_text("r");
        }
        pushed["api/collection.yaml"] = "name: API\n";
        world_->push({pushed.begin(), pushed.end()});
        clone_files_ = pushed;
        clone_files_[".gitignore"] = ".kelvanore-sync.json\n";
        const nlohmann::json from_remote = {{"name", "Team"},
                                            {"config", {{"auto", "off"}, {"kind", "git"}}},
                                            {"remoteUrl", world_->bare.string()}};
        killed_road("workspace_from_remote", [&] {
            return std::vector<std::string>{"invoke", "workspace_from_remote", from_remote.dump()};
        }, [&](bool) { check_collections_root(); });
    }

    // Runs the road that `prepare` readies (it gives the program's arguments) once whole, to count
    // its changes, then once killed at each of the changes the seed picks (see the constructor),
    // readied anew each time (a run that makes fewer changes than the first ends whole); `settle` takes note of what
    // the run made (its argument: whether it ended whole, its reply in reply_). The step's
    // invariants follow each run; the program's leftovers are then aged so that the next start and
    // loads may take them.
    template <class Prepare, class Settle>
    void killed_road(const std::string& what, Prepare prepare, Settle settle) {
        reply_ = box_.root() / "killed-reply.json";
        int changes = 0;
        const auto run_at = [&](int nth) {
            const ChangeRun run = run_program_and_kill_at_change(prepare(), box_.env(), nth, reply_);
            if (!run.killed && (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)) {
                failure("the run failed: " + read_file(reply_));
            }
            settle(!run.killed);
            check_program_leftovers();
            age_program_leftovers();
            return run;
        };
        step(what + ", run whole", [&] { changes = run_at(0).changes; });
        std::set<int> points;
        if (every_point_ && changes <= 40) {
            for (int nth = 1; nth <= changes; ++nth) points.insert(nth);
        } else {
            for (int k = 0; k < kills_ && changes > 0; ++k) {
                const int first = 1 + k * changes / kills_;
                const int last = std::max(first, (k + 1) * changes / kills_);
                points.insert(generator_.pick(first, last));
            }
        }
        for (const int nth : points) {
            step(what + ", killed at change " + std::to_string(nth) + " of " + std::to_string(changes), [&] { run_at(nth); });
        }
    }

    static std::set<std::string> names_in(const std::filesystem::path& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            out.insert(it->path().filename().string());
        }
        return out;
    }

    static bool has_temporary_mark(const std::filesystem::path& path) {
        return ::lgetxattr(path.c_str(), base::temporary_mark.data(), nullptr, 0) >= 0;
    }

    // Calls `each` with every entry below the workspace and the configuration folder that the
    // program made under a name of its own: staging folders in the workspace and the collections
    // folder, and temporaries wherever (not through links).
    template <class Each>
    void each_program_entry(Each each) {
        namespace fs = std::filesystem;
        for (const fs::path& folder : {ws_, collections_root_}) {
            for (const std::string& name : names_in(folder)) {
                const fs::path path = folder / name;
                if (!model::is_staging_folder_name(name) || tree_.folders.count(relative_to_top(path))) continue;
                each(path, false);
            }
        }
        for (const fs::path& folder : {ws_, box_.config_dir(), box_.data_dir()}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                const fs::path& path = it->path();
                if (model::is_staging_folder_name(path.filename().string()) && !tree_.folders.count(relative_to_top(path))) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (!base::is_temporary_file_name(path.filename().string()) || !it->is_regular_file(ec)) continue;
                if (tree_.files.count(relative_to_top(path))) continue;
                each(path, true);
            }
        }
    }

    std::string relative_to_top(const std::filesystem::path& path) const {
        return path.lexically_relative(top_).string();
    }

    // What a killed road left carries the program's marks: a staging folder its marker (or it is
    // empty), a temporary the mark of the atomic writes.
    void check_program_leftovers() {
        each_program_entry([&](const std::filesystem::path& path, bool temporary) {
            if (temporary) {
                if (!has_temporary_mark(path)) failure("the temporary " + path.string() + " was left without its mark");
            } else if (!model::is_staging_folder(path) && !std::filesystem::is_empty(path)) {
                failure(path.string() + " was left without the staging marker");
            }
        });
    }

    void age_program_leftovers() {
        each_program_entry([](const std::filesystem::path& path, bool) {
            struct timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 2 * 3600;
            times[1] = times[0];
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        });
    }

    // A workspace folder in the collections folder is a whole clone, and the settings name it
    // only then.
    void check_collections_root() {
        namespace fs = std::filesystem;
        for (const std::string& name : names_in(collections_root_)) {
            if (roots_before_.count(name) || model::is_staging_folder_name(name)) continue;
            std::map<std::string, std::string> files;
            for (auto it = fs::recursive_directory_iterator(collections_root_ / name); it != fs::recursive_directory_iterator();
                 ++it) {
                if (it->path().filename() == ".git") {
                    it.disable_recursion_pending();
                } else if (it->is_regular_file()) {
                    files[it->path().lexically_relative(collections_root_ / name).string()] = read_file(it->path());
                }
            }
            if (files != clone_files_) {
                failure("the workspace " + name + " holds " + std::to_string(files.size()) + " files of " +
                        std::to_string(clone_files_.size()));
            }
        }
        const nlohmann::json settings = nlohmann::json::parse(read_file(box_.settings_file()), nullptr, false);
        if (settings.is_discarded()) return failure("settings.json does not read");
        for (const nlohmann::json& workspace : settings["workspaces"]) {
            const std::filesystem::path root = workspace["root"].get<std::string>();
            if (root.parent_path() == collections_root_ && !std::filesystem::is_directory(root)) {
                failure("the settings name the workspace " + root.string() + ", which is not there");
            }
        }
    }

    // The next start and the loads through it swept what the killed roads left.
    void check_swept() {
        each_program_entry([&](const std::filesystem::path& path, bool) { failure(path.string() + " was not swept"); });
        check_collections_root();
    }

    std::uint64_t seed_;
    int kills_;
    bool every_point_;
    TreeGenerator generator_;
    Sandbox box_;
    std::filesystem::path top_;
    std::filesystem::path ws_;
    GeneratedTree tree_;
    std::optional<BridgeSession> session_;
    std::set<std::string> program_made_;
    std::filesystem::path collections_root_;
    std::set<std::string> roots_before_;
    std::set<std::string> before_;
    std::filesystem::path reply_;
    std::optional<GitWorld> world_;
    std::map<std::string, std::string> clone_files_;
    RoadsRun result_;
    std::string step_;
    int next_id_ = 0;
};

}  // namespace kv::test
