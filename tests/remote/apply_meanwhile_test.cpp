// What others do while a sync apply runs.
//
// Requests saved (and some deleted, renamed or moved) while a sync apply replaces thousands of
// files, git and bucket alike, from the program that applies and from a second program instance
// on the same folders: every save that answered ok keeps its bytes on disk, a file deleted or
// moved away stays away, and the next review names each such file (an outgoing change, or a
// conflict), never passing over it as pulled. The apply is held half way through its
// writes while the saves start, and let go once half of them have answered, so that saves land
// both ahead of the apply and behind it, and some while it runs.
//
// A second program instance that reviews or applies the same git workspace meanwhile is told that
// another sync of it is running, and nothing of its own runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "remote/git_world.hpp"
#include "remote/s3_manifest.hpp"
#include "support/bridge_session.hpp"
#include "support/fake_s3.hpp"
#include "support/in_process.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int saves_collections = 20;
constexpr int saves_per_collection = 100;
constexpr int saves_files = saves_collections * saves_per_collection;
constexpr int saves_saved = 300;
// The apply is held once it has written this many files (in the order of its paths).
constexpr int saves_held_after = saves_files / 2;

std::string saves_collection(int i) {
    const int c = i / saves_per_collection;
    return std::string("c") + char('0' + c / 10) + char('0' + c % 10);
}
std::string saves_name(int i) {
    const int r = i % saves_per_collection;
    return "r" + std::to_string(r / 100) + std::to_string(r / 10 % 10) + std::to_string(r % 10) + ".yaml";
}
// The workspace-relative path of file i; ascending i is ascending byte order.
std::string saves_path(int i) { return saves_collection(i) + "/" + saves_name(i); }
std::string saves_remote_text(int i, int version) {
    return "name: R" + std::to_string(i) + "\nmethod: GET\nurl: http://h/" + std::to_string(i) + "/v" +
           std::to_string(version) + "\n";
}
std::string saves_user_url(int i) { return "http://user/" + std::to_string(i); }

std::vector<std::pair<std::string, std::string>> saves_tree(int version) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int c = 0; c < saves_collections; ++c) {
        files.emplace_back(saves_collection(c * saves_per_collection) + "/collection.yaml", "name: C\n");
    }
    for (int i = 0; i < saves_files; ++i) files.emplace_back(saves_path(i), saves_remote_text(i, version));
    return files;
}

// What the user does to a chosen file: most are saved, some deleted, renamed or moved to another
// folder of their collection.
enum class SavesOp { save, remove, rename, move };

// A file that takes a deletion, a rename or a move is alone in its collection among the chosen
// ones, behind the held apply and ahead of it: the reload of a collection that each command
// answers with fails when another command takes a file away from under it.
SavesOp saves_op_of_collection(int collection) {
    switch (collection) {
        case 2: case 12: return SavesOp::remove;
        case 3: case 13: return SavesOp::rename;
        case 4: case 14: return SavesOp::move;
        default: return SavesOp::save;
    }
}

// The chosen files with what is done to each, in an order of their own: one file of each of the
// collections above, and saves of files spread over the others.
std::vector<std::pair<int, SavesOp>> saves_chosen() {
    std::vector<std::pair<int, SavesOp>> chosen;
    std::vector<int> saved;
    for (int i = 0; i < saves_files; ++i) {
        const SavesOp op = saves_op_of_collection(i / saves_per_collection);
        if (op != SavesOp::save) {
            if (i % saves_per_collection == 50) chosen.emplace_back(i, op);
        } else {
            saved.push_back(i);
        }
    }
    for (int k = 0; k < saves_saved; ++k) {
        chosen.emplace_back(saved[static_cast<std::size_t>(k) * saved.size() / saves_saved], SavesOp::save);
    }
    std::shuffle(chosen.begin(), chosen.end(), std::mt19937(57));
    return chosen;
}

// Where a renamed or moved file goes, collection-relative and workspace-relative.
std::string saves_new_name(int i) { return "renamed-" + std::to_string(i) + ".yaml"; }
std::string saves_moved_name(int i) { return "moved/" + saves_name(i); }
std::string saves_target(int i, SavesOp op) {
    return saves_collection(i) + "/" + (op == SavesOp::rename ? saves_new_name(i) : saves_moved_name(i));
}

// The command and arguments of the user's change of file i.
std::pair<std::string, json> saves_command(const fs::path& ws, int i, SavesOp op) {
    const json root = (ws / saves_collection(i)).string();
    switch (op) {
        case SavesOp::remove: return {"request_delete", {{"root", root}, {"requestPath", saves_name(i)}}};
        case SavesOp::rename:
            return {"request_rename", {{"root", root}, {"requestPath", saves_name(i)}, {"name", "Renamed " + std::to_string(i)}}};
        case SavesOp::move: return {"request_move", {{"root", root}, {"from", saves_name(i)}, {"to", saves_moved_name(i)}}};
        case SavesOp::save: break;
    }
    return {"request_save",
            {{"root", root},
             {"requestPath", saves_name(i)},
             {"request", {{"name", "R" + std::to_string(i)}, {"method", "GET"}, {"url", saves_user_url(i)}}}}};
}

// The user's change of each chosen file, all at once, from
// the program that applies (`ip`) or from a second program instance; `half` runs once half of
// them have answered. Whether each answered ok, by file.
std::map<int, json> save_all(InProcess* ip, const Environment* second, const fs::path& ws,
                             const std::vector<std::pair<int, SavesOp>>& which, const std::function<void()>& half) {
    std::map<int, json> replies;
    std::mutex mutex;
    std::size_t answered = 0;
    const auto take = [&](int i, json reply) {
        bool at_half = false;
        {
            std::lock_guard lock(mutex);
            replies[i] = std::move(reply);
            at_half = ++answered == which.size() / 2;
        }
        if (at_half) half();
    };
    if (ip != nullptr) {
        constexpr int savers = 8;
        std::vector<std::thread> threads;
        for (int t = 0; t < savers; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t k = static_cast<std::size_t>(t); k < which.size(); k += savers) {
                    auto [command, args] = saves_command(ws, which[k].first, which[k].second);
                    Reply r = ip->call(command, std::move(args));
                    take(which[k].first, r.ok ? json{{"ok", true}} : json{{"err", r.value}});
                }
            });
        }
        for (std::thread& t : threads) t.join();
        return replies;
    }
    BridgeSession bridge(*second);
    for (std::size_t k = 0; k < which.size(); ++k) {
        auto [command, args] = saves_command(ws, which[k].first, which[k].second);
        bridge.send(static_cast<int>(k) + 1, command, args);
    }
    while (answered < which.size()) {
        auto line = bridge.next_line(std::chrono::seconds(300));
        if (!line) throw std::runtime_error("the second instance stopped answering");
        if (!line->contains("id")) continue;
        const int i = which.at((*line)["id"].get<std::size_t>() - 1).first;
        take(i, line->contains("ok") ? json{{"ok", true}} : json{{"err", (*line)["err"]}});
    }
    return replies;
}

// One round: `apply` runs the apply in `ip` while the chosen files are saved, from `ip` itself or
// from a second program instance (`second`), once `held` says the apply is held half way; `go`
// lets it go on. Then every save answered ok, its bytes are on disk, and the review names it;
// every other file took the remote's version and the review names none of them.
void saves_round(InProcess& ip, const Environment* second, const fs::path& ws, const std::function<json()>& apply,
                 const std::function<void()>& wait_held, const std::function<void()>& go) {
    json applied;
    std::thread applier([&] { applied = apply(); });
    const std::vector<std::pair<int, SavesOp>> chosen = saves_chosen();
    std::map<int, json> replies;
    try {
        wait_held();
        replies = save_all(second == nullptr ? &ip : nullptr, second, ws, chosen, go);
    } catch (...) {
        go();
        applier.join();
        throw;
    }
    go();
    applier.join();
    ASSERT_TRUE(applied.contains("ok")) << applied;

    std::set<std::string> pulled;
    for (const json& p : applied["ok"]["pulled"]) pulled.insert(p.get<std::string>());
    Reply reviewed = ip.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(reviewed.ok) << reviewed.value;
    std::set<std::string> named;
    for (const char* list : {"incoming", "outgoing", "conflicts"}) {
        for (const json& c : reviewed.value[list]) {
            if (std::string(list) == "incoming") ADD_FAILURE() << "still incoming: " << c;
            named.insert(c["path"].get<std::string>());
        }
    }
    std::set<int> touched;
    int left_by_the_apply = 0;
    for (const auto& [i, op] : chosen) {
        const json& reply = replies.at(i);
        ASSERT_TRUE(reply.contains("ok")) << saves_path(i) << ": " << reply;
        touched.insert(i);
        const fs::path file = ws / saves_path(i);
        if (op == SavesOp::save) {
            const std::string text = read_text(file);
            EXPECT_NE(text.find("url: " + saves_user_url(i) + "\n"), std::string::npos)
                << saves_path(i) << " lost its save: " << json(text).dump();
        } else {
            // Gone from its place, whatever the apply had for it, and where the user put it.
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << saves_path(i) << " came back";
            if (op != SavesOp::remove) {
                const std::string target = saves_target(i, op);
                EXPECT_TRUE(fs::exists(ws / target)) << target;
                EXPECT_TRUE(named.contains(target)) << target << " is not named by the review";
            }
        }
        EXPECT_TRUE(named.contains(saves_path(i))) << saves_path(i) << " is not named by the review";
        if (!pulled.contains(saves_path(i))) ++left_by_the_apply;
    }
    for (int i = 0; i < saves_files; ++i) {
        if (touched.contains(i)) continue;
        EXPECT_EQ(read_text(ws / saves_path(i)), saves_remote_text(i, 2)) << saves_path(i);
        EXPECT_FALSE(named.contains(saves_path(i))) << saves_path(i);
    }
    // How many saves came before the apply reached their file (it left them as they were).
    ::testing::Test::RecordProperty("left_by_the_apply", left_by_the_apply);
}

// A git wrapper on PATH: the real git, but the remote's files of an apply ("cat-file --batch
// --buffer") stop after `bytes` bytes while the file "armed" exists, until the file "go" does;
// "held" marks the stop.
struct HeldGit {
    TempFolder bin;
    fs::path armed = bin / "armed", held = bin / "held", go = bin / "go";
    std::optional<PathFirst> path;

    explicit HeldGit(std::size_t bytes) {
        const std::string real = trimmed(remote::run_program({"sh", "-c", "command -v git"}, std::chrono::seconds(10))->out);
        fake_git(bin, "case \"$*\" in *'cat-file --batch --buffer'*)\n"
                      "  if [ -e '" + armed.string() + "' ]; then rm -f '" + armed.string() + "'\n"
                      "    '" + real + "' \"$@\" | { head -c " + std::to_string(bytes) + "; : > '" + held.string() +
                      "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec cat; }\n"
                      "    exit 0\n"
                      "  fi;;\n"
                      "esac\n"
                      "exec '" + real + "' \"$@\"\n");
        path.emplace(bin.path());
    }
    void arm() {
        fs::remove(go);
        fs::remove(held);
        TempFolder::write_at(armed, "");
    }
    void wait_held() const {
        const auto give_up = Clock::now() + std::chrono::seconds(300);
        while (!fs::exists(held)) {
            if (Clock::now() > give_up) throw std::runtime_error("the apply never came to its remote files");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void let_go() const { TempFolder::write_at(go, ""); }
};

// The bytes of "cat-file --batch" output for the first `count` files of version 2: each
// "{sha1 id} blob {size}\n", the bytes and "\n".
std::size_t batch_bytes(int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t size = saves_remote_text(i, 2).size();
        total += 40 + 6 + std::to_string(size).size() + 1 + size + 1;
    }
    return total;
}

const json saves_git_config = {{"auto", "off"}, {"kind", "git"}};

TEST(ApplyMeanwhile, GitApplyNeverReplacesASaveMadeWhileItRuns) {
    for (const bool from_second_instance : {false, true}) {
        SCOPED_TRACE(from_second_instance ? "saves from a second program instance" : "saves from the same program");
        HeldGit held_git(batch_bytes(saves_held_after));
        GitWorld world;
        world.push(saves_tree(1), "seed");
        InProcess ip(4);
        TempFolder place;
        const fs::path ws = place / "ws";
        fs::create_directory(ws);
        ASSERT_TRUE(ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).ok);
        Reply configured = ip.call(
            "sync_configure", {{"root", ws.string()}, {"config", saves_git_config}, {"remoteUrl", world.bare.string()}});
        ASSERT_TRUE(configured.ok) << configured.value;
        set_identity(ws);
        world.push(saves_tree(2), "all changed");
        Reply reviewed = ip.call("sync_preview", {{"root", ws.string()}});
        ASSERT_TRUE(reviewed.ok) << reviewed.value;
        ASSERT_EQ(reviewed.value["incoming"].size(), static_cast<std::size_t>(saves_files));

        Sandbox second_box;
        const Environment second_env = second_box.env();
        held_git.arm();
        saves_round(
            ip, from_second_instance ? &second_env : nullptr, ws,
            [&] {
                Reply r = ip.call("sync_apply", {{"root", ws.string()}, {"preview", reviewed.value}, {"request", {{"push", false}}}});
                return r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
            },
            [&] { held_git.wait_held(); }, [&] { held_git.let_go(); });
    }
}

constexpr const char* saves_secret = "fake/Secret+Key=1 ";

TEST(ApplyMeanwhile, BucketApplyNeverReplacesASaveMadeWhileItRuns) {
    for (const bool from_second_instance : {false, true}) {
        SCOPED_TRACE(from_second_instance ? "saves from a second program instance" : "saves from the same program");
        FakeS3 fake;
        InProcess ip(4);
        ip.state().sync_secrets = std::make_shared<vars::MemorySecretStore>();
        TempFolder place;
        const fs::path ws = place / "ws";
        for (const auto& [path, text] : saves_tree(1)) TempFolder::write_at(ws / path, text);
        ASSERT_TRUE(ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).ok);
        const json config = {{"auto", "off"},       {"kind", "s3"},      {"endpoint", fake.endpoint()},
                             {"region", "auto"},    {"bucket", "bkt"},   {"prefix", "/team/"},
                             {"accessKeyId", "AKIDFAKE"}, {"pathStyle", true}};
        Reply configured = ip.call("sync_configure", {{"root", ws.string()}, {"config", config}, {"secret", saves_secret}});
        ASSERT_TRUE(configured.ok) << configured.value;
        Reply first = ip.call("sync_preview", {{"root", ws.string()}});
        ASSERT_TRUE(first.ok) << first.value;
        Reply pushed = ip.call("sync_apply", {{"root", ws.string()}, {"preview", first.value}, {"request", {{"push", true}}}});
        ASSERT_TRUE(pushed.ok) << pushed.value;

        // Another machine changed every file.
        const std::string manifest_key = "team/.kelvanore-manifest.json";
        auto manifest = remote::read_manifest_text(fake.object(manifest_key).value());
        ASSERT_TRUE(manifest);
        for (int i = 0; i < saves_files; ++i) {
            const std::string text = saves_remote_text(i, 2);
            fake.put("team/" + saves_path(i), text);
            remote::FileEntry& entry = manifest->files.at(saves_path(i));
            entry.sha256 = remote::sha256_hex(text).value();
            entry.size = text.size();
            entry.updated_by = "other@machine";
        }
        fake.put(manifest_key, remote::manifest_to_json(*manifest).value());
        Reply reviewed = ip.call("sync_preview", {{"root", ws.string()}});
        ASSERT_TRUE(reviewed.ok) << reviewed.value;
        ASSERT_EQ(reviewed.value["incoming"].size(), static_cast<std::size_t>(saves_files));

        // The download of the file after the first half is held.
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, going = false;
        fake.on_call([&](const S3Call& c) {
            if (c.method != "GET" || c.key != "team/" + saves_path(saves_held_after)) return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return going; });
        });
        Sandbox second_box;
        const Environment second_env = second_box.env();
        saves_round(
            ip, from_second_instance ? &second_env : nullptr, ws,
            [&] {
                Reply r = ip.call("sync_apply", {{"root", ws.string()}, {"preview", reviewed.value}, {"request", {{"push", false}}}});
                return r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
            },
            [&] {
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, std::chrono::seconds(300), [&] { return held; })) {
                    throw std::runtime_error("the apply never came to the held file");
                }
            },
            [&] {
                std::lock_guard lock(mutex);
                going = true;
                changed.notify_all();
            });
        fake.on_call({});
    }
}

// Two program instances on one settings folder and one git workspace: while the first one's
// apply runs, the second one's review and apply are refused before they run anything, and both
// go on once the first has finished.
TEST(ApplyMeanwhile, ASecondInstanceIsToldThatAnotherSyncOfTheWorkspaceIsRunning) {
    HeldGit held_git(batch_bytes(saves_held_after));
    GitWorld world;
    world.push(saves_tree(1), "seed");
    Sandbox box;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    int next_id = 0;
    const auto call = [&next_id](BridgeSession& bridge, const std::string& cmd, const json& args) {
        const int id = ++next_id;
        bridge.send(id, cmd, args);
        for (;;) {
            auto line = bridge.next_line(std::chrono::seconds(300));
            if (!line) throw std::runtime_error("no reply to " + cmd);
            if (line->contains("id") && (*line)["id"] == id) return *line;
        }
    };
    BridgeSession first(box.env());
    ASSERT_TRUE(call(first, "workspace_add", {{"name", "Team"}, {"root", ws.string()}}).contains("ok"));
    const json configured = call(
        first, "sync_configure", {{"root", ws.string()}, {"config", saves_git_config}, {"remoteUrl", world.bare.string()}});
    ASSERT_TRUE(configured.contains("ok")) << configured;
    set_identity(ws);
    world.push(saves_tree(2), "all changed");
    const json reviewed = call(first, "sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(reviewed.contains("ok")) << reviewed;
    const json apply_args = {{"root", ws.string()}, {"preview", reviewed["ok"]}, {"request", {{"push", false}}}};

    held_git.arm();
    const int apply_id = ++next_id;
    first.send(apply_id, "sync_apply", apply_args);
    held_git.wait_held();
    const std::string state_before = read_text(ws / ".kelvanore-sync.json");
    {
        BridgeSession second(box.env());
        const json running = app_error("sync_error", "another sync of this workspace is running");
        const json review = call(second, "sync_preview", {{"root", ws.string()}});
        ASSERT_TRUE(review.contains("err")) << "the second review ran";
        EXPECT_EQ(review["err"], running);
        const json apply = call(second, "sync_apply", apply_args);
        ASSERT_TRUE(apply.contains("err")) << "the second apply ran";
        EXPECT_EQ(apply["err"], running);
    }
    // Not even its sync state file.
    EXPECT_EQ(read_text(ws / ".kelvanore-sync.json"), state_before);
    held_git.let_go();
    for (;;) {
        auto line = first.next_line(std::chrono::seconds(300));
        ASSERT_TRUE(line) << "no reply to the apply";
        if (!line->contains("id") || (*line)["id"] != apply_id) continue;
        ASSERT_TRUE(line->contains("ok")) << *line;
        EXPECT_EQ((*line)["ok"]["pulled"].size(), static_cast<std::size_t>(saves_files));
        break;
    }
    BridgeSession second(box.env());
    const json after = call(second, "sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(after.contains("ok")) << after;
    EXPECT_EQ(after["ok"]["incoming"], json::array());
}

}  // namespace
}  // namespace kv::test
