#pragma once
// The property run of the sync roads: generated workspace trees (dot-folders and names like the
// program's own, files 31 to 33 folders deep and deeper, links inside, outside and looping, FIFOs
// under new synced names and in place of synced files, names with line breaks, files too large for
// the loader) and changes made to them by hand, by a second client and by a third machine that puts
// on the remote what sync leaves out (files too deep or too large for the loader, names with a
// backslash or a colon; over git submodule entries and links over synced files and over the
// user's folders; in the bucket keys that can never be files); every change is followed by
// reviews, applies (one of them failing half way, on a file it cannot write) and statuses from both
// clients, over git (a local bare repository) or a bucket (the fake S3), and the invariants are
// checked after each step:
// - each path of a review is in exactly one of incoming, outgoing, conflicts and skipped;
// - a skipped path is never pulled, pushed or deleted: neither the user's entry there nor the
//   remote's changes, and it stops nothing else;
// - nothing of the user's is removed or changed without a decision in a review;
// - the review, the apply and sync_status agree, after a failed apply too;
// - a remote never loses a file that the local side still has and did not delete, and once both
//   clients have synced, each holds every file of the remote that it can take, and the remote
//   every file that either can give, but for what the review names as skipped.
// The run reports each broken invariant as a text, and the shapes it made; the test asserts that
// there is no broken invariant and that every shape of promised_shapes was made, and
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
#include "support/file_size_limit.hpp"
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

// Every entry of the user's below a workspace (files by their bytes, or by size and time when too
// large for the loader, links by their target, other kinds by name), without the repository and
// the sync state, which are the program's and git's.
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
        // A file too large for the loader is never read by sync: its size and time stand for it.
        else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > model::max_model_file_bytes) {
            out[rel] = "a file of " + std::to_string(st.st_size) + " bytes, changed at " + std::to_string(st.st_mtim.tv_sec) +
                       "." + std::to_string(st.st_mtim.tv_nsec);
        } else if (S_ISREG(st.st_mode)) out[rel] = read_text(it->path());
        else if (S_ISFIFO(st.st_mode)) out[rel] = "a fifo";
    }
    return out;
}

// The kind of entry at a path: "none", "file", "link", "folder" or "other".
inline std::string kind_at(const fs::path& at) {
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return "none";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISLNK(st.st_mode)) return "link";
    return S_ISDIR(st.st_mode) ? "folder" : "other";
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
// empty or hidden, no line break, backslash or colon, no more than 32 folders below "col" (the
// loader refuses a deeper request file; below "col/environments" it walks for none), and no more
// than 64 MiB.
inline bool carried(const std::string& path, std::uint64_t size = 0) {
    if (!path.starts_with("col/") || !path.ends_with(".yaml") || path.find_first_of("\n\r\\:") != std::string::npos ||
        path.find("//") != std::string::npos) {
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
        struct stat st{};
        if (::lstat((ws / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            carried(path, static_cast<std::uint64_t>(st.st_size)) && !behind_link(ws, path)) {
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
    // A third machine's files on the remote: committed and pushed, or put into the bucket and
    // listed in its manifest (without an uploader).
    void put(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& message) {
        if (road == Road::git) {
            world->push(entries, message);
            return;
        }
        json manifest = json::parse(fake->object(manifest_key).value());
        for (const auto& [path, bytes] : entries) {
            fake->put("team/" + path, bytes);
            manifest["files"][path] = {{"sha256", remote::sha256_hex(bytes).value()}, {"size", bytes.size()}};
        }
        fake->put(manifest_key, manifest.dump());
    }
    // What the remote holds at each of `paths`, whatever its kind (a tree entry's mode and id, or
    // a manifest entry with its object's ETag), for telling whether an apply changed it.
    std::map<std::string, std::string> entries(const std::set<std::string>& paths) const {
        std::map<std::string, std::string> out;
        if (road == Road::s3) {
            auto manifest = fake->object(manifest_key);
            const json listed = manifest ? json::parse(*manifest)["files"] : json::object();
            for (const std::string& path : paths) {
                out[path] = (listed.contains(path) ? listed[path].dump() : "unlisted") + " " +
                            fake->etag("team/" + path).value_or("no object");
            }
            return out;
        }
        std::string listing;
        try {
            listing = git(world->bare, {"ls-tree", "-r", "-z", "main"});
        } catch (const std::exception&) {
            return out;
        }
        for (std::size_t at = 0; at < listing.size();) {
            const std::size_t end = std::min(listing.find('\0', at), listing.size());
            const std::string entry = listing.substr(at, end - at);
            at = end + 1;
            const std::size_t tab = entry.find('\t');
            if (tab != std::string::npos && paths.contains(entry.substr(tab + 1))) out[entry.substr(tab + 1)] = entry.substr(0, tab);
        }
        return out;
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

// The shapes that every run makes, whatever its seed, on the road given.
inline std::set<std::string> promised_shapes(Road road) {
    std::set<std::string> shapes = {
        "a file 31 folders deep",  "a file 32 folders deep",       "a file 33 folders deep",
        "a file 64 folders deep or more", "a name with a line break", "a link inside", "a link outside",
        "a link looping",          "a FIFO under a new synced name", "a synced file replaced by a FIFO",
        "a file of the user's too large for the loader", "remote entries the loader refuses",
        "a remote name with a backslash or a colon", "an apply that fails half way"};
    if (road == Road::git) {
        shapes.insert({"a remote file turned into a submodule", "a new remote submodule",
                       "a remote file turned into a link", "a remote link over the user's folder"});
    } else {
        shapes.insert("bucket keys that can never be files");
    }
    return shapes;
}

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
                // Before B's own edits, which may move all its synced files behind a link.
                if (round == 0) replace_by_fifo(b);
                edit(b);
                if (road_ == Road::git) {
                    link_over_folder(a);
                    entry_over_file(true);
                    entry_over_file(false);
                }
                sync(a, step + ", A");
                if (round == 0) fail_half_way(b, step + ", B");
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

    // The shapes that the run made.
    const std::set<std::string>& shapes() const { return shapes_; }

private:
    void fail(const std::string& step, const std::string& path, const std::string& what) {
        failures_.push_back((road_ == Road::git ? "git" : "s3") + std::string(" seed ") + std::to_string(seed_) +
                            ", " + step + (path.empty() ? "" : ", " + json(path).dump()) + ": " + what);
    }
    void made(const std::string& shape) { shapes_.insert(shape); }

    // A file of synced content at a random depth, or at the given one.
    std::string new_file(Client& c, std::optional<int> depth = std::nullopt) {
        const int folders = depth.value_or(gen_.depth());
        const std::string path = Gen::folder(folders) + "/r" + gen_.unique() + ".yaml";
        TempFolder::write_at(c.ws / path, "bytes " + gen_.unique() + "\n");
        if (folders >= 31 && folders <= 33) made("a file " + std::to_string(folders) + " folders deep");
        if (folders >= 64) made("a file 64 folders deep or more");
        return path;
    }

    void generate(Client& a) {
        TempFolder::write_at(a.ws / "col/collection.yaml", "name: col\n");
        const int files = 3 + gen_.below(5);
        for (int i = 0; i < files; ++i) new_file(a);
        // Around the loader's limit of 32 folders, and far below it.
        for (int depth : {31, 32, 33}) new_file(a, depth);
        new_file(a, 64 + gen_.below(37));
        // Entries that are the user's and never synced: dot-folders and names like the program's
        // own, beside and inside the collection, and names with a line break.
        TempFolder::write_at(a.ws / ".import-backup/precious.txt", "precious\n");
        TempFolder::write_at(a.ws / "col/.import-Ab12Cd/x.yaml", "mine\n");
        TempFolder::write_at(a.ws / "col/.hidden/y.yaml", "mine\n");
        TempFolder::write_at(a.ws / "col/.kelvanore-sync.json", "{}");
        TempFolder::write_at(a.ws / "col/notes.md", "notes\n");
        TempFolder::write_at(a.ws / ("col/n" + gen_.unique() + "\nl.yaml"), "line break\n");
        made("a name with a line break");
        // Links inside, outside and looping, a FIFO under a synced name, and a file too large for
        // the loader (sparse: it takes no room).
        fs::create_directory_symlink("f0", a.ws / ("col/in" + gen_.unique()));
        fs::create_directory_symlink(outside_, a.ws / ("col/out" + gen_.unique()));
        fs::create_directory_symlink(".", a.ws / ("col/loop" + gen_.unique()));
        made("a link inside");
        made("a link outside");
        made("a link looping");
        if (::mkfifo((a.ws / ("col/pipe" + gen_.unique() + ".yaml")).c_str(), 0600) == 0) made("a FIFO under a new synced name");
        const fs::path big = a.ws / ("col/mine-big" + gen_.unique() + ".yaml");
        TempFolder::write_at(big, "");
        fs::resize_file(big, model::max_model_file_bytes + 1 + static_cast<unsigned>(gen_.below(2)));
        made("a file of the user's too large for the loader");
    }

    // A third machine puts on the remote a request file too deep for the loader and one too large
    // for it (the collection would not open with either), names with a backslash and a colon, and
    // over git a submodule entry of its own; in a bucket, keys that can never be files. Sync names
    // them, never writes them and deletes nothing for them.
    void put_refused_on_remote() {
        const std::string big(model::max_model_file_bytes + 1, 'b');
        const std::string n = gen_.unique();
        std::vector<std::pair<std::string, std::string>> entries = {
            {Gen::folder(33 + gen_.below(3)) + "/r" + n + ".yaml", "too deep\n"},
            {"col/big" + n + ".yaml", big},
            {"col/b\\s" + n + ".yaml", "a backslash\n"},
            {"col/c:d" + n + ".yaml", "a colon\n"}};
        if (road_ == Road::s3) {
            for (const char* key : {"col/../../escape", "col//e", "/etc/kv-abs", "col/./dot"}) {
                entries.emplace_back(key + n + ".yaml", "never a file\n");
                never_files_.insert(entries.back().first);
            }
            made("bucket keys that can never be files");
        }
        for (const auto& [path, bytes] : entries) {
            if (!never_files_.contains(path)) refused_.insert(path);
        }
        remote_.put(entries, "entries the loader refuses");
        made("remote entries the loader refuses");
        made("a remote name with a backslash or a colon");
        if (road_ == Road::git) {
            GitWorld& world = *remote_.world;
            world.catch_up();
            const std::string path = "col/sub" + gen_.unique() + ".yaml";
            const std::string commit = trimmed(git(world.other, {"rev-parse", "HEAD"}));
            git(world.other, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
            // An empty folder in its place is a submodule not checked out, which "add -A" keeps.
            fs::create_directories(world.other / path);
            git(world.other, {"commit", "-q", "-m", "a submodule"});
            git(world.other, {"push", "-q", "origin", "main"});
            refused_.insert(path);
            submodules_.insert(path);
            remote_not_files_.insert(path);
            made("a new remote submodule");
        }
    }

    // A third machine turns one of the remote's synced files into a submodule entry, or into a link
    // to a sibling: the clients keep their files there, never push them over it, never delete them.
    void entry_over_file(bool submodule) {
        GitWorld& world = *remote_.world;
        world.catch_up();
        Files theirs = remote_.files();
        theirs.erase("col/collection.yaml");
        if (theirs.empty()) return;
        const std::string path = gen_.pick(theirs).first;
        fs::remove(world.other / path);
        if (submodule) {
            git(world.other, {"rm", "-q", "--cached", "--", path});
            const std::string commit = trimmed(git(world.other, {"rev-parse", "HEAD"}));
            git(world.other, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
            fs::create_directories(world.other / path);
            made("a remote file turned into a submodule");
        } else {
            fs::create_symlink("collection.yaml", world.other / path);
            made("a remote file turned into a link");
        }
        world.commit_and_push(submodule ? "a submodule over a file" : "a link over a file");
        over_files_.insert(path);
        remote_not_files_.insert(path);
    }

    // The user replaces one of the synced files by a FIFO: sync names it, pushes no deletion for it
    // and writes nothing over it.
    void replace_by_fifo(Client& c) {
        Files mine = synced_files(c.ws);
        mine.erase("col/collection.yaml");
        if (mine.empty()) return;
        const std::string path = gen_.pick(mine).first;
        fs::remove(c.ws / path);
        if (::mkfifo((c.ws / path).c_str(), 0600) == 0) made("a synced file replaced by a FIFO");
    }

    // No workspace holds the remote's version of an entry that sync leaves out: neither a file that
    // the loader refuses nor one under a name sync does not carry, no submodule entry of the
    // remote, and nothing for a bucket key that can never be a file, inside the workspace or
    // outside it. (Where the remote turned a file into a link or a submodule entry, the user may
    // put anything; sync_once checks that no apply puts the remote's entry there.)
    void no_refused_entry(Client& c, const std::string& step) {
        const std::string where = step + " (" + c.name + ")";
        for (const std::string& path : refused_) {
            struct stat st{};
            if (::lstat((c.ws / path).c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > model::max_model_file_bytes) {
                fail(where, path, "a file too large for the loader was written");
            } else if (!carried(path) || submodules_.contains(path)) {
                fail(where, path, "an entry that sync leaves out was written");
            }
        }
        for (const std::string& key : never_files_) {
            if (fs::exists(fs::symlink_status((c.ws / key).lexically_normal()))) {
                fail(where, key, "a bucket key that can never be a file was written");
            }
        }
    }

    // One to three changes by hand.
    void edit(Client& c) {
        for (int n = 1 + gen_.below(3); n > 0; --n) {
            Files mine = synced_files(c.ws);
            mine.erase("col/collection.yaml");
            switch (gen_.below(8)) {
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
                case 5: replace_by_fifo(c); break;
                case 6:
                    // A synced file replaced by a link to its collection's file.
                    if (!mine.empty()) {
                        const std::string path = gen_.pick(mine).first;
                        fs::remove(c.ws / path);
                        fs::create_symlink(c.ws / "col/collection.yaml", c.ws / path);
                    }
                    break;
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
        remote_not_files_.insert(folder);
        made("a remote link over the user's folder");
    }

    // A third machine puts small files and, after them in path order, one larger than the apply
    // may then write: the client's apply fails half way, on that file, and the syncs after it
    // check that the review, the status and the next apply agree.
    void fail_half_way(Client& c, const std::string& step_name) {
        const std::string folder = "col/half" + gen_.unique();
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 3; ++i) entries.emplace_back(folder + "/a" + std::to_string(i) + ".yaml", "small " + gen_.unique() + "\n");
        entries.emplace_back(folder + "/b.yaml", std::string(half_way_file_bytes, 'h'));
        remote_.put(entries, "files to pull");
        sync_once(c, step_name + " (" + c.name + "), failing half way", true);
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

    // The files of the last apply that are gone from both the workspace and the bucket: the
    // review shows nothing for them, while the status of a bucket workspace, which never asks the
    // remote, counts each as a local change until the next apply records the agreement.
    std::size_t deleted_on_both_sides(Client& c) {
        std::set<std::string> last;
        const fs::path state = c.ws / ".kelvanore-sync.json";
        if (fs::exists(state)) {
            const json files = json::parse(read_text(state))["files"];
            for (const auto& [path, entry] : files.items()) last.insert(path);
        }
        const Files local = synced_files(c.ws), remote = remote_.files();
        std::size_t n = 0;
        for (const std::string& path : last) {
            // The remote's entries that the loader refuses are still there: no deletion on either side.
            if (carried(path) && !refused_.contains(path) && !local.contains(path) && !remote.contains(path) &&
                !behind_link(c.ws, path) && !fs::exists(fs::symlink_status(c.ws / path))) {
                ++n;
            }
        }
        return n;
    }

    // Whether a path is, or lies below, an entry of the remote that is no file (a link, a
    // submodule entry): the user's own file there stays, named by the review, and is never pushed.
    bool under_remote_entry(const std::string& path) const {
        for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
            if (remote_not_files_.contains(path.substr(0, end))) return true;
            if (end == std::string::npos) return false;
        }
    }

    // Gives true when the apply was refused and a path was moved aside. With `half_way`, the apply
    // runs under a file size limit that stops it at the first file it writes that is larger: it
    // must fail so, having changed nothing but what the review named as coming in.
    bool sync_once(Client& c, const std::string& step, bool half_way = false) {
        const Files before = user_entries(c.ws);
        const Files outside_before = user_entries(outside_);
        const Files remote_before = remote_.files();
        std::map<std::string, std::string> over_before;  // what the user has where the remote has no file
        for (const std::string& path : over_files_) over_before[path] = kind_at(c.ws / path);
        Reply review = c.call("sync_preview", {});
        if (!review.ok) {
            fail(step, "", "the review failed: " + review.value.dump());
            return false;
        }
        const json& p = review.value;
        // One class per path.
        std::map<std::string, int> classes;
        for (const char* list : {"incoming", "outgoing", "conflicts", "skipped"}) {
            for (const json& item : p.value(list, json::array())) ++classes[item["path"].get<std::string>()];
        }
        for (const auto& [path, count] : classes) {
            if (count > 1) fail(step, path, "named in more than one class of the review: " + p.dump());
        }
        const std::set<std::string> skipped = paths_of(p.value("skipped", json::array()));
        const std::map<std::string, std::string> skipped_remote = remote_.entries(skipped);
        const Reply status = c.call("sync_status", {});
        if (!status.ok) fail(step, "", "the status failed: " + status.value.dump());
        else {
            const std::size_t local =
                p["outgoing"].size() + p["conflicts"].size() + (road_ == Road::s3 ? deleted_on_both_sides(c) : 0);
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
        std::set<std::string> incoming = paths_of(p["incoming"]);
        std::set<std::string> outgoing = paths_of(p["outgoing"]);
        std::set<std::string> taken = incoming, given = outgoing;
        taken.insert(theirs.begin(), theirs.end());
        given.insert(mine.begin(), mine.end());
        Reply applied;
        {
            std::optional<FileSizeLimit> limit;
            if (half_way) limit.emplace(half_way_file_bytes / 2);
            applied = c.call("sync_apply", {{"preview", p}, {"request", {{"push", true}, {"decisions", decisions}}}});
        }
        const Files after = user_entries(c.ws);
        if (user_entries(outside_) != outside_before) fail(step, "", "the apply wrote through a link to outside the workspace");
        for (const auto& [path, kind] : over_before) {
            const std::string now = kind_at(c.ws / path);
            if (now != kind && (now == "link" || now == "folder")) {
                fail(step, path, "the remote's link or submodule was written in place of a file");
            }
        }
        // Whatever the apply did, the entries of a skipped path stayed as they were, on both sides.
        for (const std::string& path : skipped) {
            auto x = before.find(path), y = after.find(path);
            if ((x == before.end()) != (y == after.end()) || (x != before.end() && x->second != y->second)) {
                fail(step, path, "a skipped path changed in the workspace");
            }
        }
        if (remote_.entries(skipped) != skipped_remote) fail(step, "", "a skipped path changed on the remote");
        // Nothing of the user's changed but what the review named and the decisions took.
        const auto changed_only_taken = [&] {
            std::set<std::string> all;
            for (const auto& entry : before) all.insert(entry.first);
            for (const auto& entry : after) all.insert(entry.first);
            for (const std::string& path : all) {
                auto x = before.find(path), y = after.find(path);
                const bool same = x != before.end() && y != after.end() && x->second == y->second;
                if (!same && !taken.contains(path)) fail(step, path, "changed without a decision in the review");
            }
        };
        if (half_way) {
            if (applied.ok) {
                fail(step, "", "the apply did not fail on the file it could not write: " + applied.value.dump());
            } else if (applied.value.value("code", "") != "io_error") {
                fail(step, "", "the apply failed otherwise than on the file it could not write: " + applied.value.dump());
            } else {
                made("an apply that fails half way");
            }
            changed_only_taken();
            if (remote_.files() != remote_before) fail(step, "", "an apply that failed half way changed the remote");
            return false;
        }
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
            if (skipped.contains(path)) fail(step, path, "a skipped path stopped the apply");
            fs::rename(c.ws / path, c.ws / (path + "-moved" + gen_.unique()));
            return true;
        }
        const json& r = applied.value;
        std::set<std::string> came = paths_of(r["pulled"]), went = paths_of(r["pushed"]);
        for (const std::string& path : paths_of(r["deletedLocal"])) came.insert(path);
        for (const std::string& path : paths_of(r["deletedRemote"])) went.insert(path);
        if (came != taken) fail(step, "", "the apply pulled other paths than the review's: " + r.dump() + " for " + p.dump());
        if (went != given) fail(step, "", "the apply pushed other paths than the review's: " + r.dump() + " for " + p.dump());
        for (const std::string& path : skipped) {
            if (came.contains(path) || went.contains(path)) fail(step, path, "a skipped path was pulled, pushed or deleted");
        }
        changed_only_taken();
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
    // can take (none behind one of its links, none where it holds a FIFO), and the remote every
    // file either holds (but those at or below a link or submodule entry of the remote); a review
    // finds nothing to do.
    void converged(Client& a, Client& b, const std::string& step) {
        const Files remote = remote_.files();
        for (Client* c : {&a, &b}) {
            const Files local = synced_files(c->ws);
            for (const auto& [path, bytes] : local) {
                if (under_remote_entry(path)) continue;
                auto there = remote.find(path);
                if (there == remote.end()) fail(step + " (" + c->name + ")", path, "a file of the workspace that the remote lacks");
                else if (there->second != bytes) fail(step + " (" + c->name + ")", path, "the remote holds other bytes");
            }
            for (const auto& [path, bytes] : remote) {
                struct stat st{};
                const bool not_a_file = ::lstat((c->ws / path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
                if (!local.contains(path) && !behind_link(c->ws, path) && !not_a_file) {
                    fail(step + " (" + c->name + ")", path, "a file of the remote that the workspace lacks");
                }
            }
            Reply again = c->call("sync_preview", {});
            if (!again.ok || again.value["incoming"].size() + again.value["outgoing"].size() + again.value["conflicts"].size() != 0) {
                fail(step + " (" + c->name + ")", "", "a review after both synced still finds work: " + again.value.dump());
            }
        }
    }

    // The file that stops an apply half way, and twice the limit it runs under.
    static constexpr std::size_t half_way_file_bytes = std::size_t{512} << 10;

    Road road_;
    unsigned seed_;
    Gen gen_;
    Remote remote_;
    TempFolder scratch_;
    fs::path outside_ = scratch_ / "outside";
    std::vector<std::string> failures_;
    std::set<std::string> shapes_;
    std::set<std::string> refused_;     // the remote's entries that sync leaves out
    std::set<std::string> submodules_;  // those of them that are submodule entries
    std::set<std::string> over_files_;  // the remote's links and submodule entries over synced files
    std::set<std::string> never_files_; // bucket keys that can never be files
    std::set<std::string> remote_not_files_;  // the remote's links and submodule entries
};

}  // namespace kv::test::sync_property
