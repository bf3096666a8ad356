#pragma once
// The file roads of the real program in time: while each background writer of the program runs,
// a second writer acts on the same files, the user's save, rename, delete and move, from the same
// program and from a second program instance on the same workspaces and configuration. The
// writers: the git apply and the bucket apply of a sync, the OpenAPI re-sync, a mock session's
// recording and the save of its draft, the watcher's reload of a mock session, an import's
// publish, and the sweeps of an import, of a start and of a collection's load. The program runs as
// `kelvanore --bridge` under a tracer (hold_at.hpp) that holds the writer's thread at the n-th
// change to the file system it makes, the n-th git child it starts or the n-th YAML file it
// reads, counted from the writer's command (the bucket apply, which needs a secret store, runs in
// this process and is held at its n-th download); while it stands, the user acts, on the very
// file the writer is changing where the held call names one, and the writer goes on once the
// user's command has answered or waits for it. A seed fixes the schedule: which holds, at which
// n, and who does what at each.
//
// Invariants, after each writer has answered and every user's command with it:
// - every save that answered ok is on disk with its request (its address and notes); a request
//   renamed or moved is at its new path and not at its old one, a deleted one stays away (but a
//   file the remote adds where the user's is gone again); a sync's next review names every path
//   the user changed, and nothing else is still coming in; a recording's draft saved after the
//   user's save keeps the user's fields and adds its example;
// - nothing else of the user's changed but what the writer's job changes (a sync's incoming
//   paths, the re-sync's new files, the saved draft, the import's new collection), and nothing of
//   the user's is swept: folders and files named like the program's own included;
// - nothing the program made for itself is left (a temporary, a staging folder) but the
//   leftovers planted for a sweep, and those are gone once it has run; the listing and each load
//   show exactly the request files on disk, so nothing the program made is listed as the user's;
// - the watcher's reload ends serving what the disk holds; a re-sync adds each new operation once;
// - after a last start, nothing of the program's is left anywhere.
// A load that meets a file another writer took away between its listing and its read loads the
// collection without it; a load that failed on such a file all the same (the writer's own load,
// or the load a user's command answers with) is counted (TimeRun::failed_loads), which the test
// holds at none, and the command's paths are then taken as the user's doing, whatever they hold.
// The run reports each broken invariant and the shapes it made (time_shapes lists those every run
// makes); the test asserts both, and bench/file_roads.cpp runs more seeds. Header-only.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/staged_entry.hpp"
#include "mock/mock_server.hpp"
#include "model/collection.hpp"
#include "model/naming.hpp"
#include "remote/git_world.hpp"
#include "remote/s3_manifest.hpp"
#include "support/bridge_session.hpp"
#include "support/fake_s3.hpp"
#include "support/held_documents.hpp"
#include "support/hold_at.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"
#include "support/staged_folders.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test {

namespace time_roads_detail {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Act { save, rename, remove, move };
enum class Who { same, second };

inline const char* act_text(Act a) {
    switch (a) {
        case Act::save: return "a save";
        case Act::rename: return "a rename";
        case Act::remove: return "a deletion";
        case Act::move: return "a move";
    }
    return "";
}
inline const char* who_text(Who w) { return w == Who::same ? "from the same program" : "from a second instance"; }

inline constexpr Act all_acts[] = {Act::save, Act::rename, Act::remove, Act::move};

// The writers, as the shapes name them.
inline const std::string git_apply = "the git apply";
inline const std::string bucket_apply = "the bucket apply";
inline const std::string openapi_sync = "the OpenAPI re-sync";
inline const std::string recording = "a recording";
inline const std::string draft_save = "a recording's draft save";
inline const std::string watcher_reload = "the watcher's reload";
inline const std::string import_publish = "an import's publish";
inline const std::string import_sweep = "an import's sweep";
inline const std::string start_sweep = "the start's sweep";
inline const std::string load_sweep = "a load's sweep";

inline std::string shape(const std::string& writer, Act a, Who w) {
    return writer + ": " + act_text(a) + " " + who_text(w);
}

// The name a temporary of the atomic writes (".<name>.tmp-XXXXXX") is for; any other name as it is.
inline std::string without_temporary(const std::string& name) {
    if (!base::is_temporary_file_name(name)) return name;
    return name.substr(1, name.rfind(".tmp-") - 1);
}

// The stem a request named `name` gets as its file name (what rename gives before a number).
inline std::string file_stem(const std::string& name) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    return out;
}

inline bool has_mark(const fs::path& path) {
    return ::lgetxattr(path.c_str(), base::temporary_mark.data(), nullptr, 0) >= 0;
}

// The request files below a collection folder as the loader lists them here: ".yaml" regular
// files, no part hidden, not collection.yaml, none in environments/ (the test's trees hold no
// links and nothing deeper than the loader reads).
inline std::set<std::string> disk_requests(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string rel = it->path().lexically_relative(root).string();
        if (name.starts_with(".") || (it.depth() == 0 && name == "environments")) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        if (rel == "collection.yaml" || it->path().extension() != ".yaml") continue;
        out.insert(rel);
    }
    return out;
}

// What a request file holds of what the user's saves set; nothing when it does not read.
struct Fields {
    std::string name, url, notes;
    std::vector<std::string> examples;  // the examples' names
};
inline std::optional<Fields> read_fields(const fs::path& path) {
    auto request = model::read_request_file(path);
    if (!request) return std::nullopt;
    Fields f{request->name, request->url, request->notes, {}};
    for (const model::Example& e : request->examples) f.examples.push_back(e.name);
    return f;
}

// A program instance the run drives: the traced program, a second instance, or a start held.
struct Instance {
    std::unique_ptr<HeldBridge> traced;
    std::unique_ptr<BridgeSession> plain;
    int next_id = 0;
    std::map<int, json> replies;
    std::deque<Held> holds;
    std::vector<json> events;

    int send(const std::string& command, const json& args) {
        const int id = ++next_id;
        if (traced) traced->send(id, command, args);
        else plain->send(id, command, args);
        return id;
    }
    // Takes one line or hold that comes within `limit`; false when none did.
    bool pump(std::chrono::milliseconds limit) {
        if (traced) {
            auto n = traced->next(limit);
            if (!n) return false;
            if (auto* held = std::get_if<Held>(&*n)) holds.push_back(std::move(*held));
            else take(std::move(std::get<json>(*n)));
            return true;
        }
        auto line = plain->next_line(limit);
        if (!line) return false;
        take(std::move(*line));
        return true;
    }
    void take(json line) {
        if (!line.is_object()) return;
        if (line.contains("id") && line["id"].is_number_integer()) {
            const int id = line["id"].get<int>();
            replies[id] = std::move(line);
        } else if (line.contains("event")) events.push_back(std::move(line));
    }
    std::optional<json> take_reply(int id) {
        auto it = replies.find(id);
        if (it == replies.end()) return std::nullopt;
        json reply = std::move(it->second);
        replies.erase(it);
        return reply;
    }
    pid_t pid() { return traced ? traced->program_pid() : plain->pid(); }
};

// A planned hold: where, and what the user does there.
struct Planned {
    HoldKind kind = HoldKind::change;
    int nth = 1;
    Act act = Act::save;
    Who who = Who::same;
};

// What the user's command is to act on.
struct Target {
    fs::path root;         // the collection folder
    std::string path;      // the request's path in it
    std::string to;        // a move's destination
    std::string name;      // a rename's new name
    std::optional<json> request;  // a save's request, when the writer's road gives one
    bool targeted = false;  // the file the held call names
};

// A user's command sent during a hold.
struct Sent {
    std::string writer;
    Act act;
    Target target;
    std::string url, notes;  // of a save
    Instance* actor = nullptr;
    InProcess* in_process = nullptr;
    int id = 0;
    std::future<json> in_process_future;
    std::shared_ptr<std::thread> in_process_thread;
    bool answered_while_held = false;
    bool settled = false;
    json reply;
};

// What a path must hold at the end of the writer's road.
struct Expect {
    enum Kind { request, exists, absent } kind = exists;
    std::string url, notes;
    std::string by;  // the user's command, for the failure's text
};

}  // namespace time_roads_detail

// The shapes that every run makes, whatever its seed.
inline std::set<std::string> time_shapes() {
    using namespace time_roads_detail;
    std::set<std::string> shapes;
    for (const std::string* writer : {&git_apply, &bucket_apply, &openapi_sync, &recording, &draft_save, &watcher_reload,
                                      &import_publish, &import_sweep, &load_sweep}) {
        for (Act a : all_acts) {
            for (Who w : {Who::same, Who::second}) shapes.insert(shape(*writer, a, w));
        }
    }
    // A start has no command of its own meanwhile: the other instances act.
    for (Act a : all_acts) shapes.insert(shape(start_sweep, a, Who::second));
    shapes.insert(git_apply + ": at a git child's start");
    shapes.insert(git_apply + ": on the file it is writing");
    shapes.insert(bucket_apply + ": on the file it is writing");
    shapes.insert(openapi_sync + ": during the download");
    shapes.insert(openapi_sync + ": onto a path it is creating");
    shapes.insert(draft_save + ": on the file it is saving");
    shapes.insert(git_apply + ": onto a path it is creating");
    shapes.insert(bucket_apply + ": onto a path it is creating");
    shapes.insert(import_publish + ": another instance's import meanwhile");
    shapes.insert(start_sweep + ": while another instance's import stages");
    return shapes;
}

struct TimeRun {
    std::vector<std::string> failures;
    std::set<std::string> shapes;
    int holds = 0;   // holds met
    int missed = 0;  // holds planned that the writer ended before
    // Loads that failed on a file another writer took away between their listing and their read,
    // by the command whose load it was (allowed: such a load fails with the file's path).
    std::map<std::string, int> failed_loads;
};

class TimeRoads {
public:
    // `log`, when given, hears of each road's start and of each hold.
    explicit TimeRoads(std::uint64_t seed, int rounds = 1, std::function<void(const std::string&)> log = {})
        : seed_(seed), rounds_(rounds), random_(seed), log_(std::move(log)) {}

    TimeRun run() {
        try {
            set_up();
            for (int round = 0; round < rounds_; ++round) {
                round_ = round;
                git_road();
                bucket_road();
                openapi_road();
                watcher_road();
                recording_road();
                import_road();
                start_sweep_road();
                load_sweep_road();
            }
            last_start();
        } catch (const std::exception& e) {
            failure(std::string("stopped: ") + e.what());
        }
        return std::move(result_);
    }

private:
    using json = nlohmann::json;
    using Act = time_roads_detail::Act;
    using Who = time_roads_detail::Who;
    using Planned = time_roads_detail::Planned;
    using Target = time_roads_detail::Target;
    using Sent = time_roads_detail::Sent;
    using Expect = time_roads_detail::Expect;
    using Instance = time_roads_detail::Instance;

    static constexpr auto reply_limit = std::chrono::seconds(180);

    // ---- the seed's choices --------------------------------------------------------------------

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::string unique() { return std::to_string(++unique_); }

    // The four acts from both kinds of actor, in an order of the seed's, as the holds of `count`
    // (the first `count` of the eight, repeated when more), each at a distance of 1 to `spread`
    // calls from the one before; with `only_second`, every actor is the second instance.
    std::vector<Planned> plan(HoldKind kind, int count, int spread, bool only_second = false) {
        std::vector<std::pair<Act, Who>> combos;
        for (Act a : time_roads_detail::all_acts) {
            combos.emplace_back(a, Who::same);
            combos.emplace_back(a, Who::second);
        }
        std::shuffle(combos.begin(), combos.end(), random_);
        std::vector<Planned> out;
        for (int i = 0; i < count; ++i) {
            auto [a, w] = combos[static_cast<std::size_t>(i) % combos.size()];
            if (only_second) {
                // Each act in turn, all from the second kind of actor.
                a = time_roads_detail::all_acts[static_cast<std::size_t>(i) % 4];
                w = Who::second;
            }
            out.push_back({kind, pick(1, spread), a, w});
        }
        return out;
    }

    // ---- failures and shapes -------------------------------------------------------------------

    void failure(const std::string& text) {
        if (++failures_of_[writer_] > 8 || result_.failures.size() >= 80) return;
        result_.failures.push_back("seed " + std::to_string(seed_) + ", round " + std::to_string(round_) + ", " + writer_ +
                                   ": " + text);
    }
    void made(const std::string& shape) { result_.shapes.insert(shape); }

    // ---- the world -----------------------------------------------------------------------------

    void set_up() {
        namespace fs = std::filesystem;
        top_ = fs::canonical(box_.home()) / "t";
        local_ = top_ / "local";
        git_ws_ = top_ / "git-ws";
        bucket_ws_ = top_ / "bucket-ws";
        for (const fs::path& p : {local_, git_ws_}) fs::create_directories(p);
        env_ = box_.env();
        errors_ = box_.root() / "program-errors.txt";
        a_.traced = std::make_unique<HeldBridge>(env_, std::nullopt, errors_);
        expect_ok(call(a_, "settings_get", json::object()), "settings_get");
        b_.plain = std::make_unique<BridgeSession>(env_);
        expect_ok(call(b_, "settings_get", json::object()), "settings_get");

        writer_ = "setting up";
        expect_ok(call(a_, "workspace_add", {{"name", "Local"}, {"root", local_.string()}}), "workspace_add");
        // A collection of plain requests in folders, for the roads that write elsewhere.
        plain_ = local_ / "plain";
        write_file(plain_ / "collection.yaml", "name: Plain\n");
        for (int i = 0; i < 12; ++i) {
            write_file(plain_ / ("f" + std::to_string(i % 3)) / ("p" + std::to_string(i) + ".yaml"),
                       "name: P" + std::to_string(i) + "\nmethod: GET\nurl: https://api.test/p" + std::to_string(i) + "\n");
        }
        // The mock's collection: r* for the watcher (the recording road plants its own), each
        // with one example.
        upstream_ = std::make_unique<TestServer>([](const TestRequest& request) {
            return TestResponse{200, {{"Content-Type", "text/plain"}}, "live " + request.target};
        });
        mocked_ = local_ / "mocked";
        write_file(mocked_ / "collection.yaml", "name: Mocked\nmock:\n  upstream: " + upstream_->url("") + "\n");
        for (int i = 0; i < 6; ++i) save_planted(mocked_, "r" + std::to_string(i), 200, "r" + std::to_string(i) + " v0");
        // The OpenAPI collection, imported by address.
        docs_.set("/api.yaml", openapi_document(0));
        json imported = call(a_, "import_url", {{"url", docs_.url("/api.yaml")}, {"root", local_.string()}});
        expect_ok(imported, "import_url");
        if (imported.contains("ok")) api_ = imported["ok"]["root"].get<std::string>();
        collections_[local_] = {"plain", "mocked", api_.filename().string()};

        // The git workspace: a clone of a remote of 40 requests.
        world_ = std::make_unique<GitWorld>();
        world_->push(sync_tree(0), "seed");
        expect_ok(call(a_, "workspace_add", {{"name", "Git"}, {"root", git_ws_.string()}}), "workspace_add");
        expect_ok(call(a_, "sync_configure", {{"root", git_ws_.string()},
                                              {"config", {{"auto", "off"}, {"kind", "git"}}},
                                              {"remoteUrl", world_->bare.string()}}),
                  "sync_configure");
        set_identity(git_ws_);
        collections_[git_ws_] = {"col"};

        // The bucket workspace, in this process (its secret lives in a store of the test's).
        ip_ = std::make_unique<InProcess>(4);
        ip_->state().sync_secrets = std::make_shared<vars::MemorySecretStore>();
        for (const auto& [path, text] : sync_tree(0)) write_file(bucket_ws_ / path, text);
        expect_ok(in_process_call("workspace_add", {{"name", "Bucket"}, {"root", bucket_ws_.string()}}), "workspace_add");
        expect_ok(in_process_call("sync_configure",
                                  {{"root", bucket_ws_.string()},
                                   {"config", {{"auto", "off"}, {"kind", "s3"}, {"endpoint", fake_.endpoint()},
                                               {"region", "auto"}, {"bucket", "bkt"}, {"prefix", "/team/"},
                                               {"accessKeyId", "AKIDFAKE"}, {"pathStyle", true}}},
                                   {"secret", fake_.options().secret}}),
                  "sync_configure");
        json first = in_process_call("sync_preview", {{"root", bucket_ws_.string()}});
        if (first.contains("ok")) {
            expect_ok(in_process_call("sync_apply", {{"root", bucket_ws_.string()},
                                                     {"preview", first["ok"]},
                                                     {"request", {{"push", true}}}}),
                      "the first push");
        }
        collections_[bucket_ws_] = {"col"};
        // What a user keeps in the workspaces under names like the program's own: no sweep takes it.
        for (const fs::path& ws : {local_, git_ws_}) {
            write_file(ws / (".import-" + letters(6)) / "mine.txt", "mine\n");
            write_file(ws / (".kelvanore-removing-" + letters(6)) / "mine.txt", "mine\n");
            write_file(ws / ("." + letters(4) + ".yaml.tmp-" + letters(6)), "mine, no mark\n");
        }
        check_leftovers();
    }

    std::string letters(int n) {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string out;
        for (int i = 0; i < n; ++i) out += alphabet[random_() % (sizeof alphabet - 1)];
        return out;
    }

    static json planted_example(int status, const std::string& body) {
        return {{"name", "Planted"}, {"status", status}, {"headers", json::object()}, {"body", body}};
    }
    static json mocked_request(const std::string& name, const std::string& notes, const json& examples) {
        json r = {{"name", name}, {"method", "GET"}, {"url", "/" + name}, {"headers", json::object()}, {"auth", nullptr},
                  {"params", json::object()}, {"body", nullptr}, {"examples", examples}};
        if (!notes.empty()) r["notes"] = notes;
        return r;
    }
    void save_planted(const std::filesystem::path& root, const std::string& name, int status, const std::string& body) {
        expect_ok(call(a_, "request_save", {{"root", root.string()},
                                            {"requestPath", name + ".yaml"},
                                            {"request", mocked_request(name, "", json::array({planted_example(status, body)}))}}),
                  "request_save " + name);
    }

    static std::string sync_text(const std::string& path, int version) {
        return "name: " + std::filesystem::path(path).stem().string() + "\nmethod: GET\nurl: http://remote.test/" + path +
               "/v" + std::to_string(version) + "\n";
    }
    static std::vector<std::pair<std::string, std::string>> sync_tree(int version) {
        std::vector<std::pair<std::string, std::string>> files{{"col/collection.yaml", "name: Col\n"}};
        for (int i = 0; i < 40; ++i) {
            const std::string path = "col/f" + std::to_string(i % 4) + "/r" + std::to_string(10 + i) + ".yaml";
            files.emplace_back(path, sync_text(path, version));
        }
        return files;
    }

    std::string openapi_document(int rounds) const {
        std::string text = "openapi: 3.0.3\ninfo: {title: Api}\npaths:\n";
        for (int i = 0; i < 12; ++i) {
            text += "  /base" + std::to_string(i) + ":\n    get: {operationId: base" + std::to_string(i) + ", tags: [a]}\n";
        }
        for (int r = 1; r <= rounds; ++r) {
            for (const std::string& id : new_operations(r)) text += "  /" + id + ":\n    get: {operationId: " + id + ", tags: [a]}\n";
        }
        return text;
    }
    static std::vector<std::string> new_operations(int round) {
        std::vector<std::string> ids;
        for (int i = 0; i < 12; ++i) ids.push_back("n" + std::to_string(round) + "x" + std::to_string(i));
        return ids;
    }

    // ---- commands ------------------------------------------------------------------------------

    json call(Instance& in, const std::string& command, const json& args) {
        const int id = in.send(command, args);
        const auto give_up = std::chrono::steady_clock::now() + reply_limit;
        while (std::chrono::steady_clock::now() < give_up) {
            if (auto reply = in.take_reply(id)) return *reply;
            in.pump(std::chrono::milliseconds(200));
        }
        return {{"timeout", command}};
    }
    json in_process_call(const std::string& command, const json& args) {
        Reply r = ip_->call(command, args);
        return r.ok ? json{{"ok", r.value}} : json{{"err", r.value}};
    }
    void expect_ok(const json& reply, const std::string& what) {
        if (!reply.contains("ok")) failure(what + ": " + reply.dump());
    }

    // ---- the user's commands during a hold -----------------------------------------------------

    // The command of a user's act on `t`; the save's address and notes are new each time.
    std::pair<std::string, json> user_command(Act act, Target& t, Sent& sent) {
        const json root = t.root.string();
        switch (act) {
            case Act::save: {
                sent.url = "https://user.test/" + unique();
                sent.notes = "user's save " + unique();
                json request = t.request.value_or(json{{"name", "User " + unique()}, {"method", "GET"}});
                if (!t.request) request["url"] = sent.url;
                else sent.url = request["url"].get<std::string>();
                request["notes"] = sent.notes;
                return {"request_save", {{"root", root}, {"requestPath", t.path}, {"request", request}}};
            }
            case Act::rename:
                if (t.name.empty()) t.name = "Renamed " + unique();
                return {"request_rename", {{"root", root}, {"requestPath", t.path}, {"name", t.name}}};
            case Act::move:
                if (t.to.empty()) t.to = "moved-" + unique() + "/" + std::filesystem::path(t.path).filename().string();
                return {"request_move", {{"root", root}, {"from", t.path}, {"to", t.to}}};
            case Act::remove: return {"request_delete", {{"root", root}, {"requestPath", t.path}}};
        }
        return {};
    }

    // The actor of `who` while `writer` holds: the writer itself or the second instance (for a
    // start, whose program takes no command yet, the traced program counts as a second one too).
    Instance& actor_for(Who who, Instance& writer) {
        if (who == Who::same) return writer;
        if (&writer != &a_ && random_() % 2 == 0) return a_;
        return b_;
    }

    // Sends the user's command of `p` on what `choose` picks while `held` stands, and waits until
    // it has answered or its program waits (for what the held writer holds).
    // `choose` may name the writer anew (writer_), for the step of its job that the hold is in.
    void act_during(Instance* writer_instance, const Held& held, const Planned& p,
                    const std::function<std::optional<Target>(const Held&, Act)>& choose) {
        ++result_.holds;
        std::optional<Target> t = choose(held, p.act);
        note("held at " + held_text(held) + ": " + time_roads_detail::act_text(p.act) + " " + time_roads_detail::who_text(p.who) +
             (t ? " on " + (t->root / t->path).lexically_relative(top_).string() : std::string()));
        if (!t) {
            failure("no target for " + std::string(time_roads_detail::act_text(p.act)) + " at a hold on " + held_text(held));
            return;
        }
        Sent sent;
        sent.writer = writer_;
        sent.act = p.act;
        auto [command, args] = user_command(p.act, *t, sent);
        sent.target = *t;
        if (writer_instance == nullptr && p.who == Who::same) {
            // The writer is this process's program: the user's command runs on a thread of its own.
            sent.in_process = ip_.get();
            auto promise = std::make_shared<std::promise<json>>();
            sent.in_process_future = promise->get_future();
            InProcess* ip = ip_.get();
            sent.in_process_thread = std::make_shared<std::thread>([ip, promise, command = command, args = args] {
                Reply r = ip->call(command, args);
                promise->set_value(r.ok ? json{{"ok", r.value}} : json{{"err", r.value}});
            });
            const auto give_up = std::chrono::steady_clock::now() + reply_limit;
            while (std::chrono::steady_clock::now() < give_up) {
                if (sent.in_process_future.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
                    sent.answered_while_held = true;
                    break;
                }
                if (this_process_waits_for_a_lock()) break;
            }
        } else {
            Instance& actor = writer_instance == nullptr ? b_ : actor_for(p.who, *writer_instance);
            sent.actor = &actor;
            sent.id = actor.send(command, args);
            const pid_t pid = actor.pid();
            const auto give_up = std::chrono::steady_clock::now() + reply_limit;
            while (std::chrono::steady_clock::now() < give_up) {
                actor.pump(std::chrono::milliseconds(2));
                if (actor.replies.count(sent.id)) {
                    sent.answered_while_held = true;
                    break;
                }
                if (process_waits(pid)) break;
            }
        }
        made(time_roads_detail::shape(writer_, p.act, p.who));
        if (t->targeted) targeted_shapes_.insert(writer_);
        sent_.push_back(std::move(sent));
    }

    // Whether a thread of this process waits in flock(2): a user's command of the in-process
    // program waits for a folder lock that the held writer holds.
    static bool this_process_waits_for_a_lock() {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream in(task.path() / "syscall");
            long nr = -1;
            if (in >> nr && nr == SYS_flock) return true;
        }
        return false;
    }

    static std::string held_text(const Held& held) {
        const char* kinds[] = {"", "change", "git start", "read"};
        std::string out = std::string(kinds[static_cast<int>(held.kind)]) + " " + std::to_string(held.count) + " (call " +
                          std::to_string(held.call) + ")";
        for (const auto& p : held.paths) out += " " + p.string();
        return out;
    }

    // Every user's command of the road answered: each answer taken into what the paths must hold.
    void settle_sent() {
        for (Sent& s : sent_) {
            if (s.settled) continue;
            s.settled = true;
            if (s.in_process != nullptr) {
                if (s.in_process_future.wait_for(reply_limit) == std::future_status::ready) {
                    s.reply = s.in_process_future.get();
                    s.in_process_thread->join();
                } else {
                    s.reply = {{"timeout", "in process"}};
                    s.in_process_thread->detach();  // the failure says so; the run goes on
                }
            } else {
                const auto give_up = std::chrono::steady_clock::now() + reply_limit;
                std::optional<json> reply;
                while (!(reply = s.actor->take_reply(s.id)) && std::chrono::steady_clock::now() < give_up) {
                    s.actor->pump(std::chrono::milliseconds(200));
                }
                s.reply = reply.value_or(json{{"timeout", "a user's command"}});
            }
            if (s.reply.contains("timeout")) failure("a user's command did not answer: " + s.target.path);
            // Whatever the answer, what the command names is the user's doing: a command may
            // have made its change and then failed in the load of the collection it answers with
            // (a file another writer took away between that load's listing and its read).
            const std::filesystem::path from = s.target.root / s.target.path;
            touched_.insert(from);
            if (s.act == Act::move) touched_.insert((s.target.root / s.target.to).parent_path());
            if (s.act == Act::rename) renamed_stems_.insert(from.parent_path() / time_roads_detail::file_stem(s.target.name));
            if (!s.reply.contains("ok")) {
                // What the paths hold is then unknown.
                expected_.erase(from);
                if (!s.target.to.empty()) expected_.erase(s.target.root / s.target.to);
                if (gone_file_error(s.reply)) ++result_.failed_loads["the user's " + std::string(time_roads_detail::act_text(s.act))];
                continue;
            }
            const std::string by = std::string(time_roads_detail::act_text(s.act)) + " during " + s.writer;
            const auto carried = [&](const std::filesystem::path& to) {
                Expect e = expected_.count(from) && expected_[from].kind == Expect::request ? expected_[from] : Expect{};
                if (e.kind != Expect::request) e.kind = Expect::exists;
                e.by = by;
                touched_.insert(to);
                expected_[to] = e;
                expected_[from] = {Expect::absent, "", "", by};
            };
            switch (s.act) {
                case Act::save: expected_[from] = {Expect::request, s.url, s.notes, by}; break;
                case Act::rename: carried(s.target.root / s.reply["ok"]["path"].get<std::string>()); break;
                case Act::move: carried(s.target.root / s.target.to); break;
                case Act::remove: expected_[from] = {Expect::absent, "", "", by}; break;
            }
        }
    }

    // Runs `command` in `writer` with the holds of `holds`, the user acting at each on what
    // `choose` picks; `between` runs after the command is sent (a hold of its own). The writer's
    // reply.
    // With `armed`, the first hold is armed already (a start's).
    // With `used`, the holds met are counted there and the others are not counted as missed.
    // `after_act` runs at each hold after the user's act, while the writer still stands.
    json run_held(Instance& w, const std::string& command, const json& args, const std::vector<Planned>& holds,
                  const std::function<std::optional<Target>(const Held&, Act)>& choose,
                  const std::function<void()>& between = {}, bool armed = false, std::size_t* used = nullptr,
                  const std::function<void(const Held&)>& after_act = {}) {
        std::size_t next = 0;
        if (!holds.empty() && !armed) w.traced->arm(holds[0].kind, holds[0].nth);
        const int id = w.send(command, args);
        if (between) between();
        const auto give_up = std::chrono::steady_clock::now() + reply_limit;
        while (std::chrono::steady_clock::now() < give_up) {
            if (auto reply = w.take_reply(id)) {
                if (next < holds.size()) {
                    w.traced->disarm();
                    if (used == nullptr) missed(static_cast<int>(holds.size() - next));
                }
                if (used != nullptr) *used = next;
                return *reply;
            }
            if (!w.holds.empty()) {
                const Held held = w.holds.front();
                w.holds.pop_front();
                if (next < holds.size()) {
                    const Planned& p = holds[next++];
                    act_during(&w, held, p, choose);
                    if (after_act) after_act(held);
                    if (next < holds.size()) w.traced->arm(holds[next].kind, holds[next].nth);
                }
                w.traced->go();
                continue;
            }
            w.pump(std::chrono::milliseconds(200));
        }
        return {{"timeout", command}};
    }

    // ---- what the disk holds -------------------------------------------------------------------

    // The user's files below the workspaces, by path relative to top_: what a user's folder
    // holds (the repositories and the sync state are git's and the program's), without the
    // program's own entries, which program_entries() lists.
    std::map<std::string, std::string> user_files() const {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == ".git" || (it->is_directory(ec) && model::is_staging_folder(it->path()))) {
                it.disable_recursion_pending();
                continue;
            }
            if (name == ".kelvanore-sync.json" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            if (base::is_temporary_file_name(name) && time_roads_detail::has_mark(it->path())) continue;
            out[it->path().lexically_relative(top_).string()] = read_file(it->path());
        }
        return out;
    }

    // The program's own entries anywhere it writes: marked temporaries and staging folders.
    std::set<std::filesystem::path> program_entries() const {
        namespace fs = std::filesystem;
        std::set<fs::path> out;
        for (const fs::path& folder : {top_, box_.default_root(), box_.config_dir(), box_.data_dir()}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name == ".git") {
                    it.disable_recursion_pending();
                } else if (it->is_directory(ec) && !it->is_symlink(ec) && model::is_staging_folder(it->path())) {
                    out.insert(it->path());
                    it.disable_recursion_pending();
                } else if (base::is_temporary_file_name(name) && it->is_regular_file(ec) && !it->is_symlink(ec) &&
                           time_roads_detail::has_mark(it->path())) {
                    out.insert(it->path());
                }
            }
        }
        return out;
    }

    // Nothing the program made for itself is left but the leftovers planted for a sweep.
    void check_leftovers() {
        for (const std::filesystem::path& entry : program_entries()) {
            if (!planted_.count(entry)) failure("the program left " + entry.string());
        }
    }

    // The listing of each workspace names its collections, and each opens with exactly the
    // request files on disk.
    void check_listings() {
        for (const auto& [ws, names] : collections_) {
            json scan = call(b_, "workspace_scan", {{"root", ws.string()}});
            if (!scan.contains("ok")) {
                failure("workspace_scan " + ws.string() + ": " + scan.dump());
                continue;
            }
            std::set<std::string> listed;
            for (const json& entry : scan["ok"]) {
                listed.insert(std::filesystem::path(entry["root"].get<std::string>()).filename().string());
            }
            if (listed != names) {
                failure("workspace_scan lists " + json(listed).dump() + ", not " + json(names).dump());
            }
            for (const std::string& name : names) {
                const std::filesystem::path root = ws / name;
                json opened = call(b_, "collection_open", {{"root", root.string()}});
                if (!opened.contains("ok")) {
                    failure("collection_open " + root.string() + ": " + opened.dump());
                    continue;
                }
                std::set<std::string> paths;
                for (const json& r : opened["ok"]["requests"]) paths.insert(r["path"].get<std::string>());
                const std::set<std::string> on_disk = time_roads_detail::disk_requests(root);
                if (paths != on_disk) {
                    failure("collection_open " + name + " lists " + json(paths).dump() + ", the disk holds " +
                            json(on_disk).dump());
                }
            }
        }
        // What the opens meanwhile told the second instance is of no further use.
        b_.events.clear();
    }

    // ---- a road --------------------------------------------------------------------------------

    void note(const std::string& text) {
        if (!log_) return;
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%7.2f s ", at);
        log_(stamp + writer_ + ": " + text);
    }

    void missed(int holds) {
        if (holds == 0) return;
        result_.missed += holds;
        note("ended before " + std::to_string(holds) + " of its holds");
    }

    void begin(const std::string& writer) {
        writer_ = writer;
        note("begins");
        before_ = user_files();
        sent_.clear();
        expected_.clear();
        touched_.clear();
        renamed_stems_.clear();
        may_return_ = {};
        targeted_shapes_.clear();
        moved_onto_add_ = false;
    }

    // After the writer and every user's command answered: `may_change` tells the paths (relative
    // to top_) the writer's job changes.
    void end(const std::function<bool(const std::string&)>& may_change) {
        namespace fs = std::filesystem;
        settle_sent();
        // Each user's command that answered ok holds.
        for (const auto& [path, e] : expected_) {
            const std::string rel = path.lexically_relative(top_).string();
            struct stat st{};
            const bool there = ::lstat(path.c_str(), &st) == 0;
            if (e.kind == Expect::absent) {
                if (there && !(may_return_ && may_return_(path))) failure(rel + " is back after " + e.by);
                continue;
            }
            if (!there || !S_ISREG(st.st_mode)) {
                failure(rel + " is gone after " + e.by);
                continue;
            }
            if (e.kind != Expect::request) continue;
            auto fields = time_roads_detail::read_fields(path);
            if (!fields) {
                failure(rel + " does not read after " + e.by);
            } else if (fields->url != e.url || fields->notes != e.notes) {
                failure(rel + " lost " + e.by + ": it holds " + fields->url + " \"" + fields->notes + "\", not " + e.url +
                        " \"" + e.notes + "\"");
            }
        }
        // Nothing else of the user's changed but what the writer's job changes.
        std::set<std::string> touched;
        for (const fs::path& p : touched_) touched.insert(p.lexically_relative(top_).string());
        const auto is_touched = [&](const std::string& rel) {
            for (const std::string& t : touched) {
                if (rel == t || rel.starts_with(t + "/")) return true;
            }
            // A rename's file, whatever number its name took.
            for (const fs::path& stem : renamed_stems_) {
                if ((top_ / rel).string().starts_with(stem.string())) return true;
            }
            return false;
        };
        const std::map<std::string, std::string> after = user_files();
        for (const auto& [rel, bytes] : before_) {
            if (is_touched(rel) || may_change(rel)) continue;
            auto it = after.find(rel);
            if (it == after.end()) failure("the user's " + rel + " is gone");
            else if (it->second != bytes) failure("the user's " + rel + " changed");
        }
        for (const auto& [rel, bytes] : after) {
            if (!before_.count(rel) && !is_touched(rel) && !may_change(rel)) failure(rel + " appeared");
        }
        check_leftovers();
        check_listings();
    }

    // Picks among `paths` (relative to `root`), the same one where the held call names one.
    std::optional<Target> among(const std::filesystem::path& root, std::vector<std::string> paths, const Held& held) {
        std::erase_if(paths, [&](const std::string& p) { return pending(root / p); });
        if (paths.empty()) return std::nullopt;
        Target t{root, paths[static_cast<std::size_t>(pick(0, static_cast<int>(paths.size()) - 1))], "", "", std::nullopt,
                 false};
        if (auto named = held_request(root, held)) {
            if (std::find(paths.begin(), paths.end(), *named) != paths.end()) {
                t.path = *named;
                t.targeted = true;
            }
        }
        return t;
    }

    // Whether a user's command sent earlier and not answered yet names `path`: the next act takes
    // another file, so that the acts on one file come one after another.
    bool pending(const std::filesystem::path& path) {
        for (Sent& s : sent_) {
            if (s.settled || s.answered_while_held) continue;
            if (s.in_process != nullptr ? s.in_process_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                        : s.actor->replies.count(s.id) > 0) {
                continue;
            }
            if (path == s.target.root / s.target.path || (!s.target.to.empty() && path == s.target.root / s.target.to)) return true;
        }
        return false;
    }

    // The request path below `root` that a held call names (a temporary taken for its target), or
    // in a folder it names, the first of that folder's requests.
    static std::optional<std::string> held_request(const std::filesystem::path& root, const Held& held) {
        for (auto it = held.paths.rbegin(); it != held.paths.rend(); ++it) {
            const std::filesystem::path p = *it;
            const std::string rel = p.lexically_relative(root).string();
            if (rel.empty() || rel.starts_with("..")) continue;
            const std::filesystem::path named =
                p.parent_path() / time_roads_detail::without_temporary(p.filename().string());
            if (named.extension() == ".yaml") return named.lexically_relative(root).string();
        }
        return std::nullopt;
    }

    std::vector<std::string> requests_in(const std::filesystem::path& root) const {
        const std::set<std::string> all = time_roads_detail::disk_requests(root);
        return {all.begin(), all.end()};
    }

    // A target among the plain collection's requests, for the roads that write elsewhere.
    std::optional<Target> plain_target(const Held& held, Act act) {
        std::vector<std::string> paths = requests_in(plain_);
        if (act == Act::save && (paths.size() < 4 || pick(0, 3) == 0)) {
            return Target{plain_, "f" + std::to_string(pick(0, 2)) + "/s" + unique() + ".yaml", "", "", std::nullopt, false};
        }
        if (paths.empty()) return std::nullopt;
        return among(plain_, paths, held);
    }

    // ---- the sync roads ------------------------------------------------------------------------

    // The third machine's changes, as the review must show them: 24 files changed, 4 new, 4 gone.
    struct RemoteChanges {
        std::vector<std::pair<std::string, std::string>> written;
        std::vector<std::string> removed;
    };
    RemoteChanges remote_changes(const std::filesystem::path& ws) {
        RemoteChanges changes;
        std::vector<std::string> paths;
        for (const std::string& p : requests_in(ws / "col")) paths.push_back("col/" + p);
        std::shuffle(paths.begin(), paths.end(), random_);
        const int version = 100 + round_;
        for (std::size_t i = 0; i < paths.size() && i < 24; ++i) {
            changes.written.emplace_back(paths[i], sync_text(paths[i], version));
        }
        for (std::size_t i = 24; i < paths.size() && i < 28; ++i) changes.removed.push_back(paths[i]);
        for (int i = 0; i < 4; ++i) {
            const std::string path = "col/f" + std::to_string(i) + "/new-" + std::to_string(round_) + "-" + std::to_string(i) + ".yaml";
            changes.written.emplace_back(path, sync_text(path, version));
        }
        return changes;
    }

    // A sync road's targets: the review's incoming paths (a save may also make a file the remote
    // adds; the others take a file that is there).
    // A save sometimes takes a synced file that the apply leaves alone; the road's first move goes
    // onto a path the remote adds, where no file is yet.
    std::optional<Target> sync_target(const std::filesystem::path& ws, const std::set<std::string>& incoming,
                                      const std::set<std::string>& adds, const Held& held, Act act) {
        const std::filesystem::path root = ws / "col";
        std::vector<std::string> paths;
        for (const std::string& p : incoming) {
            const std::string rel = p.substr(4);
            struct stat st{};
            if (act == Act::save || ::lstat((root / rel).c_str(), &st) == 0) paths.push_back(rel);
        }
        if (act == Act::save && pick(0, 3) == 0) {
            std::vector<std::string> others;
            for (const std::string& p : requests_in(root)) {
                if (!incoming.count("col/" + p)) others.push_back(p);
            }
            if (auto t = among(root, others, held)) return t;
        }
        std::optional<Target> t = among(root, paths, held);
        if (t && act == Act::move && !moved_onto_add_) {
            for (const std::string& add : adds) {
                const std::string rel = add.substr(4);
                struct stat st{};
                if (::lstat((root / rel).c_str(), &st) == 0 || pending(root / rel) || rel == t->path) continue;
                t->to = rel;
                moved_onto_add_ = true;
                made(writer_ + ": onto a path it is creating");
                break;
            }
        }
        return t;
    }

    // After a sync road: every path the user changed is named by the next review, none of the
    // others is still incoming, and the user's changes are pushed so that the next round starts
    // even (for the bucket in this process, `in_process`).
    // A file the remote adds, that the user made and then took away again before the apply came
    // to it, is the remote's to add: the path is as the review saw it.
    void allow_adds_back(const std::filesystem::path& ws, const RemoteChanges& changes, const std::set<std::string>& adds) {
        std::map<std::string, std::string> texts(changes.written.begin(), changes.written.end());
        may_return_ = [ws, texts, adds](const std::filesystem::path& path) {
            const std::string rel = path.lexically_relative(ws).string();
            return adds.count(rel) > 0 && read_file(path) == texts.at(rel);
        };
    }

    // A sync road's end: its review, its scope, its shape.
    void end_sync(const std::filesystem::path& ws, bool in_process, const RemoteChanges& changes,
                  const std::set<std::string>& adds, const std::set<std::string>& removed,
                  const std::set<std::string>& incoming) {
        allow_adds_back(ws, changes, adds);
        check_review(ws, in_process, removed);
        end(sync_scope(top_, ws, incoming));
        if (targeted_shapes_.count(writer_)) made(writer_ + ": on the file it is writing");
    }

    void check_review(const std::filesystem::path& ws, bool in_process, const std::set<std::string>& remote_removed) {
        json review = in_process ? in_process_call("sync_preview", {{"root", ws.string()}})
                                 : call(a_, "sync_preview", {{"root", ws.string()}});
        if (!review.contains("ok")) return failure("the review after the apply: " + review.dump());
        std::set<std::string> named, incoming;
        for (const char* list : {"incoming", "outgoing", "conflicts"}) {
            for (const json& c : review["ok"][list]) {
                named.insert(c["path"].get<std::string>());
                if (std::string(list) == "incoming") incoming.insert(c["path"].get<std::string>());
            }
        }
        std::set<std::string> changed;  // relative to the workspace
        for (const Sent& s : sent_) {
            if (!s.reply.contains("ok")) continue;
            const std::string from = (s.target.root / s.target.path).lexically_relative(ws).string();
            // A file the remote deleted too is gone on both sides: nothing to name.
            if (s.act == Act::save || !remote_removed.count(from)) changed.insert(from);
            if (s.act == Act::rename) changed.insert((s.target.root / s.reply["ok"]["path"].get<std::string>()).lexically_relative(ws).string());
            if (s.act == Act::move) changed.insert((s.target.root / s.target.to).lexically_relative(ws).string());
        }
        for (const std::string& path : changed) {
            // Saved and then taken away again where the remote deleted it too: as the remote has it.
            std::error_code ec;
            const bool gone = std::filesystem::symlink_status(ws / path, ec).type() == std::filesystem::file_type::not_found;
            if (gone && remote_removed.count(path)) continue;
            if (!named.count(path) && !(may_return_ && may_return_(ws / path))) {
                failure(path + ", changed by the user during the apply, is not named by the next review");
            }
        }
        for (const std::string& path : incoming) {
            if (!changed.count(path)) failure(path + " is still incoming after the apply");
        }
        if (rounds_ > 1) {
            // Evens out: the user's side wins every conflict.
            json decisions = json::array();
            for (const json& c : review["ok"]["conflicts"]) decisions.push_back({{"path", c["path"]}, {"resolution", "keepMine"}});
            json args = {{"root", ws.string()}, {"preview", review["ok"]}, {"request", {{"push", true}, {"decisions", decisions}}}};
            json applied = in_process ? in_process_call("sync_apply", args) : call(a_, "sync_apply", args);
            expect_ok(applied, "the apply that evens out");
        }
    }

    // An apply of a review that pulls without pushing; the user's side wins its conflicts (a review
    // made again after the user's changes has some).
    static json apply_request(const json& review) {
        json decisions = json::array();
        for (const json& c : review["conflicts"]) decisions.push_back({{"path", c["path"]}, {"resolution", "keepMine"}});
        return {{"push", false}, {"decisions", decisions}};
    }

    // The sync's own files and the paths the review named as coming in.
    static std::function<bool(const std::string&)> sync_scope(const std::filesystem::path& top, const std::filesystem::path& ws,
                                                              const std::set<std::string>& incoming) {
        std::set<std::string> rel;
        for (const std::string& p : incoming) rel.insert((ws / p).lexically_relative(top).string());
        return [rel, ws_rel = ws.lexically_relative(top).string()](const std::string& path) {
            return rel.count(path) > 0 || path == ws_rel + "/.gitignore";
        };
    }

    void git_road() {
        begin(time_roads_detail::git_apply);
        const RemoteChanges changes = remote_changes(git_ws_);
        world_->catch_up();
        for (const auto& [path, text] : changes.written) write_file(world_->other / path, text);
        for (const std::string& path : changes.removed) std::filesystem::remove(world_->other / path);
        world_->commit_and_push("the third machine's changes");
        std::set<std::string> removed(changes.removed.begin(), changes.removed.end());
        // A git child's start first (the apply's fetch), the changes of its writes, and a git
        // child's start again (its commit).
        std::vector<Planned> holds = plan(HoldKind::change, 8, 16);
        holds.insert(holds.begin(), Planned{HoldKind::git_start, 1, Act::save, Who::second});
        holds.push_back(Planned{HoldKind::git_start, 1, holds.back().act == Act::save ? Act::move : Act::save, Who::same});
        std::set<std::string> incoming, adds;
        for (int attempt = 0; attempt < 4; ++attempt) {
            json review = call(a_, "sync_preview", {{"root", git_ws_.string()}});
            if (!review.contains("ok")) return failure("sync_preview: " + review.dump());
            for (const json& c : review["ok"]["incoming"]) {
                incoming.insert(c["path"].get<std::string>());
                if (attempt == 0 && c["kind"] == "added") adds.insert(c["path"].get<std::string>());
            }
            std::size_t used = 0;
            json applied = run_held(
                a_, "sync_apply", {{"root", git_ws_.string()}, {"preview", review["ok"]}, {"request", apply_request(review["ok"])}},
                holds,
                [&](const Held& held, Act act) {
                    if (held.kind == HoldKind::git_start) made(writer_ + ": at a git child's start");
                    return sync_target(git_ws_, incoming, adds, held, act);
                },
                {}, false, &used);
            settle_sent();
            holds.erase(holds.begin(), holds.begin() + static_cast<std::ptrdiff_t>(used));
            // An apply refused because the user's files changed since its review (a save before
            // its look at them) did nothing: it runs again on a new review, with the holds left.
            if (applied.contains("err") && applied["err"].value("code", "") == "sync_stale") continue;
            expect_ok(applied, "sync_apply");
            break;
        }
        missed(static_cast<int>(holds.size()));
        end_sync(git_ws_, false, changes, adds, removed, incoming);
    }

    void bucket_road() {
        begin(time_roads_detail::bucket_apply);
        const RemoteChanges changes = remote_changes(bucket_ws_);
        const std::string manifest_key = "team/.kelvanore-manifest.json";
        auto manifest = remote::read_manifest_text(fake_.object(manifest_key).value_or(""));
        if (!manifest) return failure("the bucket's manifest does not read");
        for (const auto& [path, text] : changes.written) {
            fake_.put("team/" + path, text);
            remote::FileEntry& entry = manifest->files[path];
            entry.sha256 = remote::sha256_hex(text).value();
            entry.size = text.size();
            entry.updated_by = "other@machine";
        }
        for (const std::string& path : changes.removed) {
            fake_.erase("team/" + path);
            manifest->files.erase(path);
        }
        fake_.put(manifest_key, remote::manifest_to_json(*manifest).value());
        json review = in_process_call("sync_preview", {{"root", bucket_ws_.string()}});
        if (!review.contains("ok")) return failure("sync_preview: " + review.dump());
        std::set<std::string> incoming, adds;
        for (const json& c : review["ok"]["incoming"]) {
            incoming.insert(c["path"].get<std::string>());
            if (c["kind"] == "added") adds.insert(c["path"].get<std::string>());
        }
        std::set<std::string> removed(changes.removed.begin(), changes.removed.end());

        // The apply, held at the n-th download of a file, the user acting meanwhile.
        std::vector<Planned> holds = plan(HoldKind::change, 8, 3);
        std::mutex mutex;
        std::condition_variable changed;
        int downloads = 0, hold_at = holds.empty() ? -1 : holds[0].nth;
        std::optional<std::string> held_key;
        bool going = false;
        fake_.on_call([&](const S3Call& c) {
            if (c.method != "GET" || !c.key.starts_with("team/col/")) return;
            std::unique_lock lock(mutex);
            if (++downloads != hold_at) return;
            held_key = c.key;
            going = false;
            changed.notify_all();
            changed.wait(lock, [&] { return going; });
        });
        auto apply = std::async(std::launch::async, [&] {
            return in_process_call("sync_apply", {{"root", bucket_ws_.string()}, {"preview", review["ok"]}, {"request", {{"push", false}}}});
        });
        for (std::size_t i = 0; i < holds.size(); ++i) {
            std::unique_lock lock(mutex);
            const bool came = changed.wait_for(lock, reply_limit, [&] {
                return held_key.has_value() || apply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            if (!came || !held_key) {
                missed(static_cast<int>(holds.size() - i));
                break;
            }
            Held held;
            held.paths.push_back(bucket_ws_ / held_key->substr(5));
            held_key.reset();
            lock.unlock();
            act_during(nullptr, held, holds[i], [&](const Held& h, Act act) { return sync_target(bucket_ws_, incoming, adds, h, act); });
            lock.lock();
            downloads = 0;
            hold_at = i + 1 < holds.size() ? holds[i + 1].nth : -1;
            going = true;
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            hold_at = -1;
            going = true;
            changed.notify_all();
        }
        json applied = apply.get();
        fake_.on_call({});
        expect_ok(applied, "sync_apply");
        settle_sent();
        end_sync(bucket_ws_, true, changes, adds, removed, incoming);
    }

    // ---- the OpenAPI re-sync -------------------------------------------------------------------

    void openapi_road() {
        begin(time_roads_detail::openapi_sync);
        const int version = round_ + 1;
        const std::vector<std::string> ids = new_operations(version);
        std::set<std::string> new_paths;
        for (const std::string& id : ids) new_paths.insert("a/" + id + ".yaml");
        docs_.set("/api.yaml", openapi_document(version));
        // The document's older operations whose request the user deleted come back as new ones;
        // those deleted during the sync may or may not.
        std::set<std::string> routes_before;
        for (const std::string& p : requests_in(api_)) {
            if (auto fields = time_roads_detail::read_fields(api_ / p)) routes_before.insert(fields->url);
        }
        std::set<std::string> must_add(ids.begin(), ids.end());
        std::set<std::string> may_add;
        for (int i = 0; i < 12; ++i) {
            const std::string id = "base" + std::to_string(i);
            (routes_before.count("{{baseUrl}}/" + id) ? may_add : must_add).insert(id);
        }
        for (int r = 1; r < version; ++r) {
            for (const std::string& id : new_operations(r)) {
                if (!routes_before.count("{{baseUrl}}/" + id)) must_add.insert(id);
            }
        }
        // The user's targets: a save or a move onto a path the sync creates, a rename to an
        // operation's name, a deletion of a request it had.
        const auto choose = [&](const Held& held, Act act) -> std::optional<Target> {
            std::vector<std::string> bases;
            for (const std::string& p : requests_in(api_)) {
                if (p.starts_with("a/base") && !pending(api_ / p)) bases.push_back(p);
            }
            std::vector<std::string> free;
            for (const std::string& p : new_paths) {
                if (!pending(api_ / p)) free.push_back(p);
            }
            if (free.empty()) return std::nullopt;
            std::optional<std::string> onto = held_request(api_, held);
            bool targeted = onto && new_paths.count(*onto) && !pending(api_ / *onto);
            if (!targeted) onto = free[static_cast<std::size_t>(pick(0, static_cast<int>(free.size()) - 1))];
            if (targeted) made(writer_ + ": onto a path it is creating");
            Target t{api_, *onto, "", "", std::nullopt, targeted};
            if (act == Act::save) return t;
            if (bases.empty()) return std::nullopt;
            t.path = bases[static_cast<std::size_t>(pick(0, static_cast<int>(bases.size()) - 1))];
            if (act == Act::move) t.to = *onto;
            if (act == Act::rename) t.name = std::filesystem::path(*onto).stem().string();
            return t;
        };
        std::vector<Planned> holds = plan(HoldKind::change, 8, 6);
        // The first of the eight while the document downloads.
        const Planned download = holds.front();
        holds.erase(holds.begin());
        docs_.hold();
        json synced = run_held(a_, "collection_sync_openapi", {{"root", api_.string()}}, holds, choose, [&] {
            if (!docs_.wait_for_request(reply_limit)) {
                docs_.release();
                return failure("the re-sync never asked for its document");
            }
            made(writer_ + ": during the download");
            act_during(&a_, Held{}, download, choose);
            docs_.release();
        });
        settle_sent();
        // A re-sync that failed on a request the user took away while it loaded the collection
        // added nothing.
        const bool took = took_away(synced, writer_);
        if (!took) expect_ok(synced, "collection_sync_openapi");
        if (synced.contains("ok")) {
            std::set<std::string> added;
            for (const json& id : synced["ok"]["added"]) added.insert(id.get<std::string>());
            for (const std::string& id : must_add) {
                if (!added.count(id)) failure("the re-sync did not add " + id + ": it added " + json(added).dump());
            }
            for (const std::string& id : added) {
                if (!must_add.count(id) && !(may_add.count(id) && !std::filesystem::exists(api_ / ("a/" + id + ".yaml")))) {
                    failure("the re-sync added " + id + ", which the collection had");
                }
            }
        }
        // Each new operation stands once, but where the user wrote at its path afterwards.
        std::map<std::string, int> standing;
        for (const std::string& p : requests_in(api_)) {
            auto fields = time_roads_detail::read_fields(api_ / p);
            if (fields && fields->url.starts_with("{{baseUrl}}/n")) ++standing[fields->url.substr(12)];
        }
        for (const std::string& id : ids) {
            const int count = standing.count(id) ? standing[id] : 0;
            const bool written = touched_.count(api_ / ("a/" + id + ".yaml")) > 0;
            if (count > 1 || (count == 0 && !written && !took)) failure("the operation " + id + " stands " + std::to_string(count) + " times");
        }
        const std::string api_rel = api_.lexically_relative(top_).string();
        end([&](const std::string& rel) {
            if (!rel.starts_with(api_rel + "/a/")) return false;
            auto fields = time_roads_detail::read_fields(top_ / rel);
            return fields && fields->url.starts_with("{{baseUrl}}/") && !before_.count(rel);
        });
    }

    // ---- the mock session: the watcher's reload and the recording ------------------------------

    std::uint16_t mock_port_ = 0;
    std::uint64_t mock_session_ = 0;

    bool start_mock(const std::string& mode, bool record) {
        json started = call(a_, "mock_start", {{"root", mocked_.string()}, {"port", 0}, {"environment", nullptr},
                                               {"mode", mode}, {"record", record}, {"drafts", json::array()}});
        if (!started.contains("ok")) {
            failure("mock_start: " + started.dump());
            return false;
        }
        mock_session_ = started["ok"]["sessionId"].get<std::uint64_t>();
        const std::string url = started["ok"]["url"].get<std::string>();
        mock_port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        return true;
    }

    // What the mock must answer for each address of the watched requests: the body of the
    // example of the request on disk with that address, or nothing (no such request any more).
    std::map<std::string, std::optional<std::string>> mock_expected(const std::set<std::string>& urls) const {
        std::map<std::string, std::optional<std::string>> out;
        for (const std::string& url : urls) out[url] = std::nullopt;
        for (const std::string& p : time_roads_detail::disk_requests(mocked_)) {
            auto request = model::read_request_file(mocked_ / p);
            if (!request || !out.count(request->url) || request->examples.empty() || !request->examples[0].body) continue;
            if (request->examples[0].body->is<std::string>()) out[request->url] = request->examples[0].body->as<std::string>();
        }
        return out;
    }

    // Whether the mock answers what the disk holds, for each of `urls`; the first difference.
    std::optional<std::string> mock_differs(const std::set<std::string>& urls) const {
        for (const auto& [url, body] : mock_expected(urls)) {
            const RawAnswer answer = exchange_raw(mock_port_, simple_request("GET", url));
            if (body && (answer.status != 200 || answer.body != *body)) {
                return url + " answers " + std::to_string(answer.status) + " \"" + answer.body + "\", the disk holds \"" + *body + "\"";
            }
            if (!body && answer.status == 200 && answer.body.find(" v") != std::string::npos) {
                return url + " still answers \"" + answer.body + "\" with no request for it on disk";
            }
        }
        return std::nullopt;
    }

    void watcher_road() {
        begin(time_roads_detail::watcher_reload);
        json opened = call(a_, "collection_open", {{"root", mocked_.string()}});
        expect_ok(opened, "collection_open");
        if (!start_mock("mock", false)) return;
        std::set<std::string> urls;
        for (int i = 0; i < 6; ++i) urls.insert("/r" + std::to_string(i));
        const std::vector<Planned> holds = plan(HoldKind::yaml_read, 8, 4);
        for (std::size_t i = 0; i < holds.size(); ++i) {
            // A save by the second instance sets the watcher going; the program is held at the
            // n-th file of its reload, and the user acts on another request meanwhile.
            const std::string trigger = "w" + std::to_string(round_) + "x" + std::to_string(i);
            urls.insert("/" + trigger);
            a_.traced->arm(holds[i].kind, holds[i].nth);
            json saved = call(b_, "request_save",
                              {{"root", mocked_.string()},
                               {"requestPath", trigger + ".yaml"},
                               {"request", mocked_request(trigger, "", json::array({planted_example(200, trigger + " v1")}))}});
            expect_ok(saved, "the save that sets the watcher going");
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (a_.holds.empty() && std::chrono::steady_clock::now() < give_up) a_.pump(std::chrono::milliseconds(50));
            if (a_.holds.empty()) {
                a_.traced->disarm();
                missed(1);
                continue;
            }
            const Held held = a_.holds.front();
            a_.holds.pop_front();
            act_during(&a_, held, holds[i], [&](const Held& h, Act act) -> std::optional<Target> {
                // The requests of the addresses watched, but the one just saved.
                std::vector<std::string> paths;
                for (const std::string& p : requests_in(mocked_)) {
                    auto fields = time_roads_detail::read_fields(mocked_ / p);
                    if (fields && urls.count(fields->url) && fields->url != "/" + trigger) paths.push_back(p);
                }
                std::optional<Target> t = among(mocked_, paths, h);
                if (t && act == Act::save) {
                    auto request = model::read_request_file(mocked_ / t->path);
                    if (!request) return std::nullopt;
                    t->request = mocked_request(request->name, "", json::array({planted_example(200, "user " + unique() + " v2")}));
                    (*t->request)["url"] = request->url;
                }
                return t;
            });
            a_.traced->go();
            settle_sent();
            // The reloads end serving what the disk holds.
            std::optional<std::string> differs;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((differs = mock_differs(urls)) && std::chrono::steady_clock::now() < until) {
                a_.pump(std::chrono::milliseconds(100));
            }
            if (differs) failure("the mock's reload ended serving other than the disk: " + *differs);
        }
        // No change the watcher told of is the program's own.
        for (const json& e : a_.events) {
            if (e["event"] != "collection:changed") continue;
            const std::filesystem::path p = e["payload"]["path"].get<std::string>();
            if (p.extension() != ".yaml" || model::lies_in_staging_folder(p)) failure("the watcher told of " + p.string());
        }
        a_.events.clear();
        const std::string mocked_rel = mocked_.lexically_relative(top_).string();
        end([&](const std::string& rel) { return rel.starts_with(mocked_rel + "/w"); });
    }

    // The page's save of the draft of `path` once the recording has made it, held at its first
    // change when `hold` is given, the user acting meanwhile on the same file. Whether it wrote.
    bool save_draft(const std::string& name, const std::optional<Planned>& hold) {
        const std::string path = name + ".yaml";
        // The mock answers an exchange it records once the recording is done.
        std::optional<json> draft;
        json listed = call(a_, "mock_recordings", {{"sessionId", mock_session_}});
        if (listed.contains("ok")) {
            for (const json& d : listed["ok"]) {
                if (d["path"] == path) draft = d;
            }
        }
        // A request renamed or deleted during its recording may have none.
        if (!draft) {
            if (std::filesystem::exists(mocked_ / path) && !touched_.count(mocked_ / path)) failure("no draft of " + path);
            return false;
        }
        const std::string recorded_by = writer_;
        writer_ = time_roads_detail::draft_save;
        std::vector<Planned> holds;
        if (hold) holds.push_back(*hold);
        json saved = run_held(a_, "request_save",
                              {{"root", mocked_.string()},
                               {"requestPath", path},
                               {"request", (*draft)["request"]},
                               {"expectedExamples", (*draft)["savedExamples"]}},
                              holds, [&](const Held& held, Act act) {
                                  // The very file the save writes.
                                  auto t = recorded_target(name, held, act);
                                  if (t) {
                                      t->targeted = true;
                                      made(writer_ + ": on the file it is saving");
                                  }
                                  return t;
                              });
        settle_sent();
        call(a_, "mock_resolve_recording", {{"sessionId", mock_session_}, {"path", path}, {"revision", (*draft)["revision"]}});
        writer_ = recorded_by;
        if (!saved.contains("ok")) return false;
        // A user's save of that file that answered before the draft's write is merged with it:
        // the file keeps the user's notes (the road's end looks) and holds the recorded example.
        for (const Sent& s : sent_) {
            if (s.act != Act::save || s.target.path != path || !s.reply.contains("ok")) continue;
            if (s.writer != time_roads_detail::recording && !s.answered_while_held) continue;
            auto fields = time_roads_detail::read_fields(mocked_ / path);
            if (fields && std::find(fields->examples.begin(), fields->examples.end(), "Recorded 200") == fields->examples.end()) {
                failure("the draft of " + path + " answered ok, and the file lacks its recorded example");
            }
        }
        return true;
    }

    // A recorded request's file as the user's target; a save keeps its planted example.
    std::optional<Target> recorded_target(const std::string& name, const Held& held, Act act) {
        const std::string path = name + ".yaml";
        if (!std::filesystem::exists(mocked_ / path)) {
            if (act != Act::save) return std::nullopt;
        }
        Target t{mocked_, path, "", "", std::nullopt, false};
        if (auto named = held_request(mocked_, held); named && *named == path) t.targeted = true;
        if (act == Act::save) t.request = mocked_request(name, "", json::array({planted_example(404, "planted " + name)}));
        return t;
    }

    void recording_road() {
        writer_ = time_roads_detail::recording;
        // Each recorded request as it was planted.
        for (int i = 0; i < 8; ++i) {
            for (const char* prefix : {"q", "d"}) {
                const std::string name = prefix + std::to_string(i);
                save_planted(mocked_, name, 404, "planted " + name);
            }
        }
        begin(time_roads_detail::recording);
        if (!start_mock("passthrough", true)) return;
        const std::vector<Planned> during_recording = plan(HoldKind::yaml_read, 8, 4);
        const std::vector<Planned> during_save = plan(HoldKind::change, 8, 1);
        std::set<std::string> drafted;  // the files a draft's save wrote
        const auto exchange = [&](const std::string& name) {
            return std::async(std::launch::async, [port = mock_port_, name] {
                return exchange_raw(port, simple_request("GET", "/" + name));
            });
        };
        for (std::size_t i = 0; i < during_recording.size(); ++i) {
            // The recording of q<i>, held at the n-th file its load reads; its draft saved after.
            const std::string q = "q" + std::to_string(i);
            writer_ = time_roads_detail::recording;
            a_.traced->arm(during_recording[i].kind, during_recording[i].nth);
            auto answered = exchange(q);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (a_.holds.empty() && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < give_up) {
                a_.pump(std::chrono::milliseconds(20));
            }
            while (a_.holds.empty() && a_.pump(std::chrono::milliseconds(20))) {
            }
            if (!a_.holds.empty()) {
                const Held held = a_.holds.front();
                a_.holds.pop_front();
                act_during(&a_, held, during_recording[i], [&](const Held& h, Act act) { return recorded_target(q, h, act); });
                a_.traced->go();
            } else {
                a_.traced->disarm();
                missed(1);
            }
            if (answered.get().status != 200) failure("the exchange of " + q + " through the mock failed");
            settle_sent();
            if (save_draft(q, std::nullopt)) drafted.insert(q + ".yaml");
            // The recording of d<i>, and its draft's save held, the user acting on the same file.
            const std::string d = "d" + std::to_string(i);
            if (answered = exchange(d); answered.get().status != 200) failure("the exchange of " + d + " through the mock failed");
            if (save_draft(d, during_save[i])) drafted.insert(d + ".yaml");
        }
        writer_ = time_roads_detail::recording;
        expect_ok(call(a_, "mock_stop", {{"sessionId", mock_session_}}), "mock_stop");
        a_.events.clear();
        const std::string mocked_rel = mocked_.lexically_relative(top_).string();
        end([&](const std::string& rel) { return drafted.count(std::filesystem::path(rel).lexically_relative(mocked_rel).string()) > 0; });
    }

    // ---- imports and sweeps --------------------------------------------------------------------

    // A leftover of an import cut short: a staging folder of an ended process, aged, with a
    // collection's files in it.
    std::filesystem::path plant_staging(const std::filesystem::path& parent, int files) {
        const std::filesystem::path left = parent / (".import-" + letters(6));
        for (int i = 0; i < files; ++i) {
            write_file(left / ("f" + std::to_string(i % 2)) / ("r" + std::to_string(i) + ".yaml"), "name: R\nmethod: GET\nurl: /r\n");
        }
        write_file(left / "collection.yaml", "name: Half\n");
        mark_staging_folder(left);
        age(left);
        planted_.insert(left);
        return left;
    }
    // A temporary of a write cut short, marked and aged.
    std::filesystem::path plant_temporary(const std::filesystem::path& folder, const std::string& name) {
        const std::filesystem::path file = folder / ("." + name + ".tmp-" + letters(6));
        write_file(file, "half\n");
        mark_temporary_file(file);
        age(file);
        planted_.insert(file);
        return file;
    }
    static void age(const std::filesystem::path& path) {
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 2 * 3600;
        times[1] = times[0];
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    void check_swept(const std::set<std::filesystem::path>& planted) {
        for (const std::filesystem::path& p : planted) {
            if (std::filesystem::exists(std::filesystem::symlink_status(p))) failure(p.string() + " was not swept");
            planted_.erase(p);
        }
    }

    // A Postman collection of twelve requests in three folders, to import.
    std::filesystem::path postman_source(const std::string& name) {
        const std::filesystem::path source = box_.home() / (name + ".json");
        json items = json::array();
        for (int f = 0; f < 3; ++f) {
            json folder_items = json::array();
            for (int i = 0; i < 4; ++i) {
                const std::string n = "g" + std::to_string(f) + std::to_string(i);
                folder_items.push_back({{"name", n}, {"request", {{"method", "GET"}, {"url", "https://api.test/" + n}}}});
            }
            items.push_back({{"name", "folder " + std::to_string(f)}, {"item", folder_items}});
        }
        write_file(source, json{{"info", {{"name", name}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
                                {"item", items}}
                               .dump());
        return source;
    }

    // An import into the local workspace held at its changes; `planted`, the leftovers its sweep
    // takes first. The hold's writer is the sweep while the held call is in a leftover (or in the
    // folder a leftover is renamed to for its removal), the publish after.
    // With `other`, at the first hold in the import's staging folder (or at its last hold), the
    // second instance imports the same source into the same folder meanwhile, and its sweep
    // passes by the staging folder in use.
    void held_import(const std::string& name, const std::vector<Planned>& holds, const std::set<std::filesystem::path>& planted,
                     bool other = false) {
        const std::filesystem::path source = postman_source(name);
        std::size_t held_count = 0;
        bool other_done = !other;
        const auto other_import = [&](const Held& held) {
            ++held_count;
            if (other_done) return;
            bool staging = false;
            for (const auto& p : held.paths) {
                const std::string first = p.lexically_relative(local_).begin()->string();
                staging = staging || (model::is_staging_folder_name(first) &&
                                      !first.starts_with(base::removal_staged_prefix) && !planted.count(local_ / first));
            }
            if (!staging && held_count < holds.size()) return;
            other_done = true;
            json theirs = call(b_, "import_file", {{"sourcePath", source.string()}, {"root", local_.string()}});
            expect_ok(theirs, "the second instance's import meanwhile");
            if (theirs.contains("ok")) {
                const std::filesystem::path root = theirs["ok"]["root"].get<std::string>();
                collections_[local_].insert(root.filename().string());
                imported_.insert(root.lexically_relative(top_).string());
                check_imported(theirs["ok"], "the second instance's import");
                made(time_roads_detail::import_publish + ": another instance's import meanwhile");
            }
        };
        json imported = run_held(a_, "import_file", {{"sourcePath", source.string()}, {"root", local_.string()}}, holds,
                                 [&](const Held& held, Act act) -> std::optional<Target> {
                                     bool sweeping = false;
                                     for (const auto& p : held.paths) {
                                         const std::string first = p.lexically_relative(local_).begin()->string();
                                         if (first.starts_with(base::removal_staged_prefix)) sweeping = true;
                                         for (const auto& l : planted) {
                                             if (p == l || p.string().starts_with(l.string() + "/")) sweeping = true;
                                         }
                                     }
                                     writer_ = sweeping ? time_roads_detail::import_sweep : time_roads_detail::import_publish;
                                     // Once the new collection has its name (its marker may still
                                     // be in it), the user works in it.
                                     for (const auto& p : held.paths) {
                                         const std::string first = p.lexically_relative(local_).begin()->string();
                                         const std::filesystem::path root = local_ / first;
                                         if (sweeping || first.empty() || first == "." || first == ".." ||
                                             model::is_staging_folder_name(first) || collections_[local_].count(first) ||
                                             !std::filesystem::exists(root / "collection.yaml")) {
                                             continue;
                                         }
                                         if (act == Act::save) return Target{root, "mine-" + unique() + ".yaml", "", "", std::nullopt, true};
                                         if (auto t = among(root, requests_in(root), held)) return t;
                                     }
                                     return plain_target(held, act);
                                 },
                                 {}, false, nullptr, other_import);
        settle_sent();
        expect_ok(imported, "import_file");
        if (imported.contains("ok")) {
            const std::filesystem::path root = imported["ok"]["root"].get<std::string>();
            check_imported(imported["ok"], "the import");
            collections_[local_].insert(root.filename().string());
            imported_.insert(root.lexically_relative(top_).string());
        }
    }

    // An import's reply lists the source's twelve requests (and what the user did in the new
    // collection at once: a request taken away there is not looked for).
    void check_imported(const json& reply, const std::string& what) {
        const std::filesystem::path root = reply["root"].get<std::string>();
        std::set<std::string> listed;
        for (const json& r : reply["requests"]) listed.insert(r["path"].get<std::string>());
        for (int f = 0; f < 3; ++f) {
            for (int i = 0; i < 4; ++i) {
                const std::string path = "folder-" + std::to_string(f) + "/g" + std::to_string(f) + std::to_string(i) + ".yaml";
                if (!listed.count(path) && !pending(root / path) && !touched_.count(root / path)) {
                    failure(what + " lists no " + path + ": " + json(listed).dump());
                }
            }
        }
    }

    void import_road() {
        // An import first sweeps what earlier imports into the folder left (two leftovers, held
        // at each of their first changes), then, a second one, publishes (held throughout).
        std::set<std::filesystem::path> planted;
        for (int i = 0; i < 2; ++i) planted.insert(plant_staging(local_, 2));
        begin(time_roads_detail::import_sweep);
        imported_.clear();
        held_import("Swept " + std::to_string(round_), plan(HoldKind::change, 8, 1), planted);
        held_import("Imported " + std::to_string(round_), plan(HoldKind::change, 8, 4), planted, true);
        settle_sent();
        check_swept(planted);
        end([&](const std::string& rel) {
            for (const std::string& made : imported_) {
                if (rel.starts_with(made + "/")) return true;
            }
            return false;
        });
    }

    void start_sweep_road() {
        writer_ = time_roads_detail::start_sweep;
        // The program's import, held once its staging folder holds a few files: the start of
        // another instance must leave that folder to it.
        const std::filesystem::path source = postman_source("Staged " + std::to_string(round_));
        a_.traced->arm(HoldKind::change, 8);
        const int import_id = a_.send("import_file", {{"sourcePath", source.string()}, {"root", local_.string()}});
        std::optional<std::filesystem::path> staging;
        for (const auto give_up = std::chrono::steady_clock::now() + reply_limit;
             a_.holds.empty() && !a_.replies.count(import_id) && std::chrono::steady_clock::now() < give_up;) {
            a_.pump(std::chrono::milliseconds(50));
        }
        if (!a_.holds.empty()) {
            for (const auto& p : a_.holds.front().paths) {
                const std::string first = p.lexically_relative(local_).begin()->string();
                if (model::is_staging_folder_name(first)) staging = local_ / first;
            }
            a_.holds.pop_front();
        }
        if (!staging) failure("the import was not held in its staging folder");
        // Leftovers in each folder a start sweeps: staging folders and temporaries.
        std::set<std::filesystem::path> planted;
        for (const std::filesystem::path& parent : {local_, git_ws_, box_.default_root()}) {
            planted.insert(plant_staging(parent, 3));
            planted.insert(plant_temporary(parent, "state.json"));
        }
        planted.insert(plant_temporary(box_.config_dir(), "settings.json"));
        begin(time_roads_detail::start_sweep);
        const std::vector<Planned> holds = plan(HoldKind::change, 8, 3, true);
        // Another program starts, held at its changes from the first; a command sent now is read
        // once its start is done.
        Instance c;
        c.traced = std::make_unique<HeldBridge>(env_, std::make_pair(holds[0].kind, holds[0].nth), errors_);
        json started = run_held(c, "settings_get", json::object(), holds,
                                [&](const Held& held, Act act) { return plain_target(held, act); }, {}, true);
        expect_ok(started, "the start");
        settle_sent();
        check_swept(planted);
        c.traced.reset();
        if (staging) {
            if (!std::filesystem::exists(*staging)) failure("the start swept " + staging->string() + ", an import's folder in use");
            else made(writer_ + ": while another instance's import stages");
        }
        a_.traced->go();
        json imported;
        for (const auto give_up = std::chrono::steady_clock::now() + reply_limit; std::chrono::steady_clock::now() < give_up;) {
            if (auto reply = a_.take_reply(import_id)) {
                imported = *reply;
                break;
            }
            a_.pump(std::chrono::milliseconds(100));
        }
        settle_sent();
        expect_ok(imported, "the import held meanwhile");
        std::string made_rel;
        if (imported.contains("ok")) {
            const std::filesystem::path root = imported["ok"]["root"].get<std::string>();
            collections_[local_].insert(root.filename().string());
            made_rel = root.lexically_relative(top_).string() + "/";
            check_imported(imported["ok"], "the import held meanwhile");
        }
        end([&](const std::string& rel) { return !made_rel.empty() && rel.starts_with(made_rel); });
    }

    // Whether a load failed on a file that is no longer there: one the user's command took away
    // between the load's listing and its read fails it, as it fails the load a command answers
    // with.
    bool took_away(const json& reply, const std::string& whose) {
        if (!gone_file_error(reply)) return false;
        ++result_.failed_loads[whose];
        return true;
    }
    static bool gone_file_error(const json& reply) {
        if (!reply.contains("err") || !reply["err"].is_object() || reply["err"].value("code", "") != "io_error") return false;
        const std::string message = reply["err"].value("message", "");
        const std::string prefix = "cannot access ";
        return message.starts_with(prefix) && !std::filesystem::exists(std::filesystem::symlink_status(message.substr(prefix.size())));
    }

    void load_sweep_road() {
        // A load sweeps the temporaries that writes cut short left among the requests; the
        // user's command meanwhile loads the collection again and sweeps the rest: one hold per
        // load, each on a few temporaries planted anew.
        begin(time_roads_detail::load_sweep);
        std::set<std::filesystem::path> planted;
        for (const Planned& p : plan(HoldKind::change, 8, 3)) {
            for (int i = 0; i < 3; ++i) {
                planted.insert(plant_temporary(plain_ / ("f" + std::to_string(i)), "p" + std::to_string(pick(0, 11)) + ".yaml"));
            }
            json opened = run_held(a_, "collection_open", {{"root", plain_.string()}}, {p},
                                   [&](const Held& held, Act act) { return plain_target(held, act); });
            settle_sent();
            if (!opened.contains("ok") && !took_away(opened, writer_)) failure("collection_open: " + opened.dump());
        }
        // A load that failed so left the rest to the next one.
        expect_ok(call(a_, "collection_open", {{"root", plain_.string()}}), "collection_open");
        check_swept(planted);
        end([](const std::string&) { return false; });
    }

    // The last start of both instances: nothing of the program's is left anywhere.
    void last_start() {
        writer_ = "the last start";
        a_.traced.reset();
        b_.plain.reset();
        for (const std::filesystem::path& entry : program_entries()) {
            if (!planted_.count(entry)) failure("the program left " + entry.string());
        }
        ProgramResult again = box_.invoke("settings_get");
        if (again.exit_code != 0) failure("the last start: " + again.out + again.err);
        for (const std::filesystem::path& entry : program_entries()) failure(entry.string() + " is left after the last start");
        const std::string errors = read_file(errors_);
        if (errors.find("ERROR: AddressSanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos ||
            errors.find("ThreadSanitizer") != std::string::npos) {
            failure("the program reported: " + errors.substr(0, 2000));
        }
    }

    std::uint64_t seed_;
    int rounds_;
    int round_ = 0;
    std::mt19937_64 random_;
    int unique_ = 0;
    Sandbox box_;
    Environment env_;
    std::filesystem::path errors_;
    std::filesystem::path top_, local_, git_ws_, bucket_ws_, plain_, mocked_, api_;
    Instance a_, b_;
    std::unique_ptr<InProcess> ip_;
    std::unique_ptr<GitWorld> world_;
    FakeS3 fake_;
    HeldDocuments docs_;
    std::unique_ptr<TestServer> upstream_;
    std::map<std::filesystem::path, std::set<std::string>> collections_;
    std::set<std::filesystem::path> planted_;
    // The road under way.
    std::string writer_;
    std::map<std::string, std::string> before_;
    std::vector<Sent> sent_;
    std::map<std::filesystem::path, Expect> expected_;
    std::set<std::filesystem::path> touched_;
    std::set<std::filesystem::path> renamed_stems_;  // a rename's folder and new name's stem
    // A path the user took away that the writer's job may make again.
    std::function<bool(const std::filesystem::path&)> may_return_;
    std::set<std::string> targeted_shapes_;
    bool moved_onto_add_ = false;
    std::set<std::string> imported_;  // the collections the import road made, relative to top_
    TimeRun result_;
    std::map<std::string, int> failures_of_;
    std::function<void(const std::string&)> log_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace kv::test
