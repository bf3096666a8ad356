#pragma once
// The property run of the sync roads: generated workspace trees (dot-folders and names like the
// program's own, folders 0 to 100 deep, links inside, outside and looping, FIFOs, names with line
// breaks) and changes made to them by hand, by a second client and, over git, by a third machine
// that pushes links over the user's folders; every change is followed by reviews, applies and
// statuses from both clients, over git (a local bare repository) or a bucket (the fake S3), and
// the invariants are checked after each step:
// - nothing of the user's is removed or changed without a decision in a review;
// - the review, the apply and sync_status agree;
// - a remote never loses a file that the local side still has and did not delete, and once both
//   clients have synced, each holds every file of the remote that it can take, and the remote
//   every file that either can give.
// The run reports each broken invariant as a text; the test asserts that there is none, and
// bench/sync_property.cpp runs many seeds.

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/collection.hpp"
#include "remote/git_world.hpp"
#include "remote/sync_files.hpp"
#include "support/fake_s3.hpp"
#include "support/in_process.hpp"
#include "support/temp_folder.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test::sync_property {

namespace fs = std::filesystem;
using nlohmann::json;
using Files = std::map<std::string, std::string>;  // relative path to bytes (or a kind, for no file)

enum class Road { git, s3 };

// ---- the generator ---------------------------------------------------------------------------

class Gen {
public:
    explicit Gen(unsigned seed) : rng_(seed) {}
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }
    std::string unique() { return std::to_string(next_++); }
    // Folder depths below the collection, around the limits that roads have had.
    int depth() {
        static constexpr int depths[] = {0, 0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 100};
        return depths[below(std::size(depths))];
    }
    // A folder of `depth` parts below the collection; folders of one depth share their parts.
    static std::string folder(int depth) {
        std::string path = "col";
        for (int i = 0; i < depth; ++i) path += "/f" + std::to_string(i);
        return path;
    }
    template <class C>
    const auto& pick(const C& items) {
        auto it = items.begin();
        std::advance(it, below(static_cast<int>(items.size())));
        return *it;
    }

private:
    std::mt19937 rng_;
    int next_ = 0;
};

// ---- what a folder holds, seen from outside --------------------------------------------------

// Every entry of the user's below a workspace (files by their bytes, links by their target, other
// kinds by name), without the repository and the sync state, which are the program's and git's.
inline Files user_entries(const fs::path& ws) {
    Files out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ws, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(ws).string();
        if (rel == ".git" || rel == ".kelvanore-sync.json") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) out[rel] = "link to " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) out[rel] = read_text(it->path());
        else if (S_ISFIFO(st.st_mode)) out[rel] = "a fifo";
    }
    return out;
}

// Whether a path of the workspace is a link or lies behind one.
inline bool behind_link(const fs::path& ws, const std::string& path) {
    fs::path at = ws;
    for (const auto& part : fs::path(path)) {
        at /= part;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// The test's own rule of a file that sync can carry: in the collection "col", ".yaml", no part
// empty or hidden, no line break, no more than 32 folders below "col" (the loader refuses a
// deeper request file; below "col/environments" it walks for none), and no more than 64 MiB.
inline bool carried(const std::string& path, std::uint64_t size = 0) {
    if (!path.starts_with("col/") || !path.ends_with(".yaml") || path.find_first_of("\n\r") != std::string::npos) {
        return false;
    }
    if (size > model::max_model_file_bytes) return false;
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path)) {
        const std::string p = part.string();
        if (p.empty() || p.front() == '.') return false;
        parts.push_back(p);
    }
    return parts.size() <= 34 || parts[1] == "environments";
}

// The files of a workspace that sync carries: regular files by the rule above, none behind a link.
inline Files synced_files(const fs::path& ws) {
    Files out;
    for (auto& [path, bytes] : user_entries(ws)) {
        if (carried(path, bytes.size()) && fs::is_regular_file(fs::symlink_status(ws / path)) && !behind_link(ws, path)) {
            out.emplace(path, std::move(bytes));
        }
    }
    return out;
}

// ---- the two roads ---------------------------------------------------------------------------

const json git_config = {{"auto", "off"}, {"kind", "git"}};
constexpr const char* s3_secret = "fake/Secret+Key=1 ";
constexpr const char* manifest_key = "team/.kelvanore-manifest.json";

inline json bucket_config(const FakeS3& fake) {
    return {{"auto", "off"},     {"kind", "s3"},           {"endpoint", fake.endpoint()}, {"region", "auto"},
            {"bucket", "bkt"},   {"prefix", "/team/"},     {"accessKeyId", "AKIDFAKE"},   {"pathStyle", true}};
}

// The shared copy: a bare repository with a third machine's clone, or the fake bucket.
struct Remote {
    Road road;
    std::unique_ptr<GitWorld> world;
    std::unique_ptr<FakeS3> fake;

    explicit Remote(Road r) : road(r) {
        if (road == Road::git) world = std::make_unique<GitWorld>();
        else fake = std::make_unique<FakeS3>();
    }
    // The files the remote holds that sync carries.
    Files files() const {
        Files out;
        if (road == Road::s3) {
            auto manifest = fake->object(manifest_key);
            if (!manifest) return out;
            const json listed = json::parse(*manifest);
            for (const auto& [path, entry] : listed["files"].items()) {
                if (!carried(path, entry.value("size", std::uint64_t{0}))) continue;
                auto object = fake->object("team/" + path);
                if (object && carried(path, object->size())) out.emplace(path, *object);
            }
            return out;
        }
        std::string listing;
        try {
            listing = git(world->bare, {"ls-tree", "-r", "-l", "-z", "main"});
        } catch (const std::exception&) {
            return out;  // nothing pushed yet
        }
        for (std::size_t at = 0; at < listing.size();) {
            const std::size_t end = listing.find('\0', at);
            const std::string entry = listing.substr(at, end - at);
            at = end == std::string::npos ? listing.size() : end + 1;
            const std::size_t tab = entry.find('\t');
            const std::string path = entry.substr(tab + 1);
            if (!entry.starts_with("100")) continue;
            // "{mode} blob {id} {size}\t{path}", the size padded with spaces.
            std::istringstream words(entry.substr(0, tab));
            std::string mode, type, id;
            std::uint64_t size = 0;
            words >> mode >> type >> id >> size;
            if (!carried(path, size)) continue;
            out.emplace(path, git(world->bare, {"cat-file", "blob", id}));
        }
        return out;
    }
};

// One client: its own program state and workspace folder, synced with the remote.
struct Client {
    std::string name;
    InProcess ip;
    TempFolder place;
    fs::path ws;
    std::shared_ptr<vars::MemorySecretStore> store = std::make_shared<vars::MemorySecretStore>();

    Client(std::string who, Remote& remote, bool from_remote) : name(std::move(who)) {
        ip.state().sync_secrets = store;
        const json config = remote.road == Road::git ? git_config : bucket_config(*remote.fake);
        if (from_remote) {
            fs::create_directories(ip.collections());
            json args = {{"name", "Team"}, {"config", config}};
            if (remote.road == Road::git) args["remoteUrl"] = remote.world->bare.string();
            else args["secret"] = s3_secret;
            Reply made = ip.call("workspace_from_remote", args);
            if (!made.ok) throw std::runtime_error(made.value.dump());
            ws = made.value["activeWorkspaceRoot"].get<std::string>();
        } else {
            ws = place / "ws";
            fs::create_directory(ws);
            Reply added = ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}});
            if (!added.ok) throw std::runtime_error(added.value.dump());
            json args = {{"root", ws.string()}, {"config", config}};
            if (remote.road == Road::git) args["remoteUrl"] = remote.world->bare.string();
            else args["secret"] = s3_secret;
            Reply configured = ip.call("sync_configure", args);
            if (!configured.ok) throw std::runtime_error(configured.value.dump());
        }
        if (remote.road == Road::git) set_identity(ws);
    }
    Reply call(const std::string& command, json args) {
        args["root"] = ws.string();
        return ip.call(command, std::move(args));
    }
};

// ---- the run ---------------------------------------------------------------------------------

class PropertyRun {
public:
    PropertyRun(Road road, unsigned seed) : road_(road), seed_(seed), gen_(seed), remote_(road) {}

    // Generates the first client's tree, then runs `rounds` rounds of changes and syncs. Gives the
    // broken invariants, each named with the seed, the step and the path.
    std::vector<std::string> go(int rounds) {
        try {
            Client a("A", remote_, false);
            fs::create_directories(outside_);
            TempFolder::write_at(outside_ / "kept.yaml", "outside\n");
            generate(a);
            sync(a, "first push");
            put_refused_on_remote();
            sync(a, "entries the loader refuses");
            Client b("B", remote_, true);
            no_refused_entry(b, "the new workspace from the remote");
            sync(b, "first pull");
            converged(a, b, "after the first pull");
            for (int round = 0; round < rounds; ++round) {
                const std::string step = "round " + std::to_string(round);
                edit(a);
                edit(b);
                if (road_ == Road::git) link_over_folder(a);
                sync(a, step + ", A");
                sync(b, step + ", B");
                sync(a, step + ", A again");
                sync(b, step + ", B again");
                converged(a, b, step);
                no_refused_entry(a, step);
                no_refused_entry(b, step);
            }
        } catch (const std::exception& e) {
            fail("the run", "", e.what());
        }
        return failures_;
    }

private:
    void fail(const std::string& step, const std::string& path, const std::string& what) {
        failures_.push_back((road_ == Road::git ? "git" : "s3") + std::string(" seed ") + std::to_string(seed_) +
                            ", " + step + (path.empty() ? "" : ", " + json(path).dump()) + ": " + what);
    }

    // A file of synced content at a random depth, or at the given one.
    std::string new_file(Client& c, std::optional<int> depth = std::nullopt) {
        const std::string path = Gen::folder(depth.value_or(gen_.depth())) + "/r" + gen_.unique() + ".yaml";
        TempFolder::write_at(c.ws / path, "bytes " + gen_.unique() + "\n");
        return path;
    }

    void generate(Client& a) {
        TempFolder::write_at(a.ws / "col/collection.yaml", "name: col\n");
        const int files = 3 + gen_.below(5);
        for (int i = 0; i < files; ++i) new_file(a);
        new_file(a, 64 + gen_.below(37));  // one deep file at least
        // Entries that are the user's and never synced: dot-folders and names like the program's
        // own, beside and inside the collection, and names with a line break.
        TempFolder::write_at(a.ws / ".import-backup/precious.txt", "precious\n");
        TempFolder::write_at(a.ws / "col/.import-Ab12Cd/x.yaml", "mine\n");
        TempFolder::write_at(a.ws / "col/.hidden/y.yaml", "mine\n");
        TempFolder::write_at(a.ws / "col/.kelvanore-sync.json", "{}");
        TempFolder::write_at(a.ws / "col/notes.md", "notes\n");
        if (gen_.chance(60)) TempFolder::write_at(a.ws / ("col/n" + gen_.unique() + "\nl.yaml"), "line break\n");
        // Links inside, outside and looping, and a FIFO under a synced name.
        if (gen_.chance(60)) fs::create_directory_symlink("f0", a.ws / ("col/in" + gen_.unique()));
        if (gen_.chance(60)) fs::create_directory_symlink(outside_, a.ws / ("col/out" + gen_.unique()));
        if (gen_.chance(60)) fs::create_directory_symlink(".", a.ws / ("col/loop" + gen_.unique()));
        if (gen_.chance(40)) ::mkfifo((a.ws / ("col/pipe" + gen_.unique() + ".yaml")).c_str(), 0600);
    }

    // A third machine puts on the remote a request file too deep for the loader and one too large
    // for it (the collection would not open with either): sync names them, never writes them and
    // deletes nothing for them.
    void put_refused_on_remote() {
        const std::string big(model::max_model_file_bytes + 1, 'b');
        std::vector<std::pair<std::string, std::string>> entries = {
            {Gen::folder(33 + gen_.below(3)) + "/r" + gen_.unique() + ".yaml", "too deep\n"},
            {"col/big" + gen_.unique() + ".yaml", big}};
        for (const auto& [path, bytes] : entries) refused_.insert(path);
        if (road_ == Road::git) {
            remote_.world->push(entries, "entries the loader refuses");
            return;
        }
        json manifest = json::parse(remote_.fake->object(manifest_key).value());
        for (const auto& [path, bytes] : entries) {
            remote_.fake->put("team/" + path, bytes);
            manifest["files"][path] = {{"sha256", remote::sha256_hex(bytes).value()}, {"size", bytes.size()}};
        }
        remote_.fake->put(manifest_key, manifest.dump());
    }

    // No workspace holds the remote's version of an entry that the loader refuses.
    void no_refused_entry(Client& c, const std::string& step) {
        for (const std::string& path : refused_) {
            std::error_code ec;
            if (fs::file_size(c.ws / path, ec) > model::max_model_file_bytes && !ec) {
                fail(step + " (" + c.name + ")", path, "a file too large for the loader was written");
            }
            if (!carried(path) && fs::exists(fs::symlink_status(c.ws / path))) {
                fail(step + " (" + c.name + ")", path, "a file too deep for the loader was written");
            }
        }
    }

    // One to three changes by hand.
    void edit(Client& c) {
        for (int n = 1 + gen_.below(3); n > 0; --n) {
            Files mine = synced_files(c.ws);
            mine.erase("col/collection.yaml");
            switch (gen_.below(6)) {
                case 0:
                    if (!mine.empty()) TempFolder::write_at(c.ws / gen_.pick(mine).first, "edit " + gen_.unique() + "\n");
                    break;
                case 1: new_file(c); break;
                case 2:
                    if (!mine.empty()) fs::remove(c.ws / gen_.pick(mine).first);
                    break;
                case 3: TempFolder::write_at(c.ws / ("col/u" + gen_.unique() + "\nv.yaml"), "line break\n"); break;
                case 4: {
                    // A folder of the user's moved out of the workspace, a link left in its place.
                    const std::string folder = Gen::folder(1 + gen_.below(3));
                    if (!fs::is_directory(fs::symlink_status(c.ws / folder)) || behind_link(c.ws, folder)) break;
                    const fs::path moved = outside_ / ("moved" + gen_.unique());
                    fs::rename(c.ws / folder, moved);
                    fs::create_directory_symlink(moved, c.ws / folder);
                    break;
                }
                default:
                    TempFolder::write_at(c.ws / ("col/.draft" + gen_.unique() + ".yaml"), "draft\n");
                    break;
            }
        }
    }

    // A third machine pushes a link where the client has a folder of new work of its own.
    void link_over_folder(Client& a) {
        const std::string folder = "col/new" + gen_.unique();
        TempFolder::write_at(a.ws / (folder + "/mine.yaml"), "new work\n");
        GitWorld& world = *remote_.world;
        world.catch_up();
        fs::create_directories((world.other / folder).parent_path());
        fs::create_directory_symlink("/etc", world.other / folder);
        world.commit_and_push("a link");
    }

    // Reviews and applies (pushing, a random decision for each conflict) and checks every
    // invariant; a path refused as a file on one side and a folder on the other is moved aside by
    // the user, and the sync runs again.
    void sync(Client& c, const std::string& step_name) {
        const std::string step = step_name + " (" + c.name + ")";
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!sync_once(c, step)) return;
        }
        fail(step, "", "the apply was still refused after moving the paths it named");
    }

    static std::set<std::string> paths_of(const json& list) {
        std::set<std::string> out;
        for (const json& item : list) out.insert(item.is_string() ? item.get<std::string>() : item["path"].get<std::string>());
        return out;
    }

    // The files of the last sync that are gone from both the workspace and the remote: the review
    // shows nothing for them, while the status, which never asks the remote, counts each as a
    // local change until the next apply records the agreement.
    std::size_t deleted_on_both_sides(Client& c) {
        std::set<std::string> last;
        if (road_ == Road::s3) {
            const fs::path state = c.ws / ".kelvanore-sync.json";
            if (fs::exists(state)) {
                const json files = json::parse(read_text(state))["files"];
                for (const auto& [path, entry] : files.items()) last.insert(path);
            }
        } else {
            try {
                const std::string names = git(c.ws, {"ls-tree", "-r", "-z", "--name-only", "HEAD", "--", "."});
                for (std::size_t at = 0; at < names.size();) {
                    const std::size_t end = std::min(names.find('\0', at), names.size());
                    last.insert(names.substr(at, end - at));
                    at = end + 1;
                }
            } catch (const std::exception&) {
                return 0;  // no commit yet
            }
        }
        const Files local = synced_files(c.ws), remote = remote_.files();
        std::size_t n = 0;
        for (const std::string& path : last) {
            // The remote's entries that the loader refuses are still there: no deletion on either side.
            if (carried(path) && !refused_.contains(path) && !local.contains(path) && !remote.contains(path) &&
                !behind_link(c.ws, path) &&
                !fs::exists(fs::symlink_status(c.ws / path))) {
                ++n;
            }
        }
        return n;
    }

    // Gives true when the apply was refused and a path was moved aside.
    bool sync_once(Client& c, const std::string& step) {
        const Files before = user_entries(c.ws);
        const Files outside_before = user_entries(outside_);
        const Files remote_before = remote_.files();
        Reply review = c.call("sync_preview", {});
        if (!review.ok) {
            fail(step, "", "the review failed: " + review.value.dump());
            return false;
        }
        const json& p = review.value;
        const Reply status = c.call("sync_status", {});
        if (!status.ok) fail(step, "", "the status failed: " + status.value.dump());
        else {
            const std::size_t local = p["outgoing"].size() + p["conflicts"].size() + deleted_on_both_sides(c);
            if (status.value["pendingLocal"] != local) {
                fail(step, "", "sync_status counts " + status.value["pendingLocal"].dump() + " pending, the review shows " +
                                   std::to_string(local) + ": " + p.dump());
            }
            if (status.value["incoming"] != p["incoming"].size() || status.value["conflicts"] != p["conflicts"].size()) {
                fail(step, "", "sync_status and the review count other incoming changes or conflicts");
            }
        }
        json decisions = json::array();
        std::set<std::string> theirs, mine;
        for (const json& conflict : p["conflicts"]) {
            const bool keep_theirs = gen_.chance(50);
            (keep_theirs ? theirs : mine).insert(conflict["path"].get<std::string>());
            decisions.push_back({{"path", conflict["path"]}, {"resolution", keep_theirs ? "keepTheirs" : "keepMine"}});
        }
        Reply applied = c.call("sync_apply", {{"preview", p}, {"request", {{"push", true}, {"decisions", decisions}}}});
        const Files after = user_entries(c.ws);
        if (user_entries(outside_) != outside_before) fail(step, "", "the apply wrote through a link to outside the workspace");
        if (!applied.ok) {
            const std::string message = applied.value.value("message", "");
            const std::size_t clash = message.find(" is a file on one side and a folder on the other");
            if (after != before) fail(step, "", "a refused apply changed the user's files");
            if (remote_.files() != remote_before) fail(step, "", "a refused apply changed the remote");
            if (clash == std::string::npos) {
                fail(step, "", "the apply failed: " + applied.value.dump());
                return false;
            }
            const std::string path = message.substr(0, clash);
            fs::rename(c.ws / path, c.ws / (path + "-moved" + gen_.unique()));
            return true;
        }
        const json& r = applied.value;
        std::set<std::string> incoming = paths_of(p["incoming"]);
        std::set<std::string> outgoing = paths_of(p["outgoing"]);
        std::set<std::string> taken = incoming, given = outgoing;
        taken.insert(theirs.begin(), theirs.end());
        given.insert(mine.begin(), mine.end());
        std::set<std::string> came = paths_of(r["pulled"]), went = paths_of(r["pushed"]);
        for (const std::string& path : paths_of(r["deletedLocal"])) came.insert(path);
        for (const std::string& path : paths_of(r["deletedRemote"])) went.insert(path);
        if (came != taken) fail(step, "", "the apply pulled other paths than the review's: " + r.dump() + " for " + p.dump());
        if (went != given) fail(step, "", "the apply pushed other paths than the review's: " + r.dump() + " for " + p.dump());
        // Nothing of the user's changed but what the review named and the decisions took.
        std::set<std::string> all;
        for (const auto& entry : before) all.insert(entry.first);
        for (const auto& entry : after) all.insert(entry.first);
        for (const std::string& path : all) {
            auto x = before.find(path), y = after.find(path);
            const bool same = x != before.end() && y != after.end() && x->second == y->second;
            if (!same && !taken.contains(path)) fail(step, path, "changed without a decision in the review");
        }
        // What was pushed is on the remote, what was deleted there is gone on both sides, and the
        // remote lost nothing that the workspace still holds.
        const Files remote_after = remote_.files();
        const Files local = synced_files(c.ws);
        for (const std::string& path : paths_of(r["pushed"])) {
            auto there = remote_after.find(path);
            if (there == remote_after.end() || !local.contains(path) || there->second != local.at(path)) {
                fail(step, path, "pushed, yet the remote does not hold the local bytes");
            }
        }
        for (const std::string& path : paths_of(r["deletedRemote"])) {
            if (remote_after.contains(path) || local.contains(path)) fail(step, path, "reported deleted remotely, yet still there");
        }
        for (const auto& [path, bytes] : remote_before) {
            if (local.contains(path) && !remote_after.contains(path)) {
                fail(step, path, "the remote lost a file that the workspace still holds");
            }
        }
        return false;
    }

    // Both clients synced with nothing changed since: each holds every file of the remote that it
    // can take (none behind one of its links), and the remote every file either holds; a review
    // finds nothing to do.
    void converged(Client& a, Client& b, const std::string& step) {
        const Files remote = remote_.files();
        for (Client* c : {&a, &b}) {
            const Files local = synced_files(c->ws);
            for (const auto& [path, bytes] : local) {
                auto there = remote.find(path);
                if (there == remote.end()) fail(step + " (" + c->name + ")", path, "a file of the workspace that the remote lacks");
                else if (there->second != bytes) fail(step + " (" + c->name + ")", path, "the remote holds other bytes");
            }
            for (const auto& [path, bytes] : remote) {
                if (!local.contains(path) && !behind_link(c->ws, path)) {
                    fail(step + " (" + c->name + ")", path, "a file of the remote that the workspace lacks");
                }
            }
            Reply again = c->call("sync_preview", {});
            if (!again.ok || again.value["incoming"].size() + again.value["outgoing"].size() + again.value["conflicts"].size() != 0) {
                fail(step + " (" + c->name + ")", "", "a review after both synced still finds work: " + again.value.dump());
            }
        }
    }

    Road road_;
    unsigned seed_;
    Gen gen_;
    Remote remote_;
    TempFolder scratch_;
    fs::path outside_ = scratch_ / "outside";
    std::vector<std::string> failures_;
    std::set<std::string> refused_;  // the remote's entries that the loader refuses
};

}  // namespace kv::test::sync_property
