#pragma once
// Workspace trees as users and the program leave them, made from a seed: collections with
// requests from 0 to 30 folders deep, dot-folders and folders named like the program's own
// (".import-" and six letters or digits, ".import-backup", the update's copies), folder chains
// 0 to 100 deep, links inside and outside the workspace and looping ones, FIFOs, files around
// the loader's size limit (sparse), and the program's own leftovers (staging folders with its
// marker, of an ended process). The tree is described as it is made, so that a test knows what
// is the user's and what each listing and load must show. Header-only; shared by the tests of
// the file roads and by their long run in bench/.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/staged_folders.hpp"

namespace kv::test {

// What a generated workspace holds.
struct GeneratedTree {
    // The collection folders directly in the workspace (real folders), by folder name, each with
    // the relative paths of its request files ("/" separators) as the loader must list them.
    std::map<std::string, std::set<std::string>> collections;
    // Links directly in the workspace that lead to a collection folder: listed like it.
    std::set<std::string> collection_links;
    // The user's entries below the workspace and in the outside folder, relative to `top`: each
    // file with its contents ("" for FIFOs and sparse files, told by `sizes`), each folder, each
    // link with its target. Nothing of this may be removed or changed by the program.
    std::map<std::string, std::string> files;
    std::map<std::string, std::uintmax_t> sizes;  // the sparse files' sizes
    std::set<std::string> folders;
    std::map<std::string, std::string> links;
    std::set<std::string> fifos;
    // The program's leftovers directly in the workspace (marked, ended, aged): the start-up
    // sweeps them. And those inside collections, which no load shows.
    std::set<std::string> leftovers;
};

class TreeGenerator {
public:
    explicit TreeGenerator(std::uint64_t seed) : random_(seed) {}

    // Fills `top`/ws (the workspace) and `top`/outside. Paths in the result are relative to `top`.
    GeneratedTree generate(const std::filesystem::path& top) {
        top_ = top;
        tree_ = GeneratedTree{};
        std::filesystem::create_directories(top / "ws");
        std::filesystem::create_directories(top / "outside");
        add_file("outside/notes.txt", "outside the workspace\n");
        add_file("outside/req.yaml", request_text("outside"));

        const int collections = pick(1, 3);
        for (int i = 0; i < collections; ++i) add_collection("c" + std::to_string(i));
        const int extras = pick(3, 9);
        for (int i = 0; i < extras; ++i) add_workspace_entry(i);
        return tree_;
    }

    // A name of the program's own forms, or one that only looks like them.
    std::string program_like_name() {
        switch (pick(0, 6)) {
            case 0: return ".import-backup";
            case 1: return ".import-2024q1";
            case 2: return ".import-" + letters(6);
            case 3: return ".kelvanore.update-" + letters(6);
            case 4: return ".kelvanore-staging-" + letters(6);
            case 5: return ".hidden";
            default: return ".import-" + letters(pick(1, 9));
        }
    }

    std::string letters(int n) {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (int i = 0; i < n; ++i) out.push_back(alphabet[static_cast<std::size_t>(pick(0, 61))]);
        return out;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    static std::string request_text(const std::string& name) {
        return "name: " + name + "\nmethod: GET\nurl: https://api.test/" + name + "\n";
    }

private:
    std::filesystem::path full(const std::string& relative) const { return top_ / relative; }

    void add_folder(const std::string& relative) {
        std::filesystem::create_directories(full(relative));
        // Every folder on the way is the user's too.
        std::filesystem::path walked;
        for (const auto& part : std::filesystem::path(relative)) {
            walked /= part;
            tree_.folders.insert(walked.string());
        }
    }

    void add_file(const std::string& relative, const std::string& text) {
        add_folder(std::filesystem::path(relative).parent_path().string());
        std::ofstream(full(relative), std::ios::binary) << text;
        tree_.files[relative] = text;
    }

    void add_sparse(const std::string& relative, std::uintmax_t size) {
        add_folder(std::filesystem::path(relative).parent_path().string());
        { std::ofstream create(full(relative), std::ios::binary); }
        std::filesystem::resize_file(full(relative), size);
        tree_.files[relative] = "";
        tree_.sizes[relative] = size;
    }

    void add_fifo(const std::string& relative) {
        add_folder(std::filesystem::path(relative).parent_path().string());
        if (::mkfifo(full(relative).c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + relative);
        tree_.fifos.insert(relative);
    }

    void add_link(const std::string& relative, const std::string& target) {
        add_folder(std::filesystem::path(relative).parent_path().string());
        std::filesystem::create_symlink(target, full(relative));
        tree_.links[relative] = target;
    }

    // A folder path of `depth` parts below `base` ("" for the base itself), with dot-folders and
    // names of the program's forms among ordinary ones.
    std::string chain(int depth) {
        std::string out;
        for (int i = 0; i < depth; ++i) {
            if (!out.empty()) out += "/";
            out += chance(30) ? program_like_name() : "d" + std::to_string(pick(0, 3));
        }
        return out;
    }

    void add_collection(const std::string& name) {
        const std::string root = "ws/" + name;
        add_file(root + "/collection.yaml", "name: " + name + "\n");
        if (chance(50)) add_file(root + "/environments/dev.yaml", "name: Dev\nvariables: {}\n");
        std::set<std::string>& requests = tree_.collections[name];
        const int count = pick(1, 8);
        for (int i = 0; i < count; ++i) {
            const std::string folder = chain(chance(20) ? pick(5, 30) : pick(0, 3));
            const std::string path = (folder.empty() ? "" : folder + "/") + "r" + std::to_string(i) + ".yaml";
            if (tree_.files.count(root + "/" + path)) continue;
            add_file(root + "/" + path, request_text("r" + std::to_string(i)));
            requests.insert(path);
        }
        // Files the loader passes over, and the user's own notes in dot-folders.
        add_file(root + "/" + program_like_name() + "/notes.txt", "mine\n");
        if (chance(40)) add_sparse(root + "/big.bin", (std::uintmax_t{64} << 20) - 1 + static_cast<unsigned>(pick(0, 2)));
        if (chance(30)) add_fifo(root + "/pipe");
        // A link inside the collection to one of its own folders, and one to the outside.
        if (chance(30)) {
            add_link(root + "/outside-link", "../../outside");
            requests.insert("outside-link/req.yaml");
        }
        // The user's old files under the names of the program's temporary files (a dot, a name,
        // ".tmp-" and six letters or digits), in the folders that a load sweeps: no mark of the
        // program's on them, so they stay.
        for (const std::string& folder : {root, root + "/environments", root + "/" + chain(pick(1, 3))}) {
            const std::string relative = folder + "/." + (chance(50) ? "r0.yaml" : "notes") + ".tmp-" + letters(6);
            if (tree_.files.count(relative)) continue;
            add_file(relative, "mine\n");
            aged(full(relative), std::chrono::hours(24 * 2));
        }
        // The program's own leftover inside the collection: no load shows it.
        if (chance(50)) {
            const std::string left = root + "/.import-" + letters(6);
            kv::test::mark_staging_folder(full(left));
            std::ofstream(full(left) / "collection.yaml") << "name: Half\n";
            std::ofstream(full(left) / "half.yaml") << request_text("half");
            aged(full(left), std::chrono::hours(2));
        }
    }

    void add_workspace_entry(int i) {
        const std::string n = std::to_string(i);
        switch (pick(0, 8)) {
            case 0:
                // A user's folder of a program-like name, holding a collection or notes.
                if (chance(50)) {
                    const std::string name = program_like_name();
                    if (tree_.collections.count(name) || tree_.folders.count("ws/" + name)) return;
                    add_file("ws/" + name + "/collection.yaml", "name: " + name + "\n");
                    add_file("ws/" + name + "/r.yaml", request_text("r"));
                    tree_.collections[name] = {"r.yaml"};
                } else {
                    const std::string folder = "ws/" + program_like_name();
                    add_file(folder + "/precious" + n + ".txt", "precious " + n + "\n");
                    aged(full(folder), std::chrono::hours(24 * 7));
                }
                return;
            case 1: {
                // A deep chain of folders, 0 to 100, with a file at its end.
                const std::string folder = chain(pick(0, 100));
                add_file("ws/deep" + n + (folder.empty() ? "" : "/" + folder) + "/end.txt", "deep\n");
                return;
            }
            case 2:
                add_link("ws/loop" + n, "loop" + n);
                return;
            case 3:
                add_link("ws/up" + n, "..");
                return;
            case 4:
                add_fifo("ws/fifo" + n + (chance(50) ? ".yaml" : ""));
                return;
            case 5:
                // A link to one of the collections: listed as one.
                if (!tree_.collections.empty()) {
                    add_link("ws/alias" + n, tree_.collections.begin()->first);
                    tree_.collection_links.insert("alias" + n);
                }
                return;
            case 6: {
                // The program's leftover: marked by an ended process, old.
                const std::string left = "ws/.import-" + letters(6);
                kv::test::mark_staging_folder(full(left));
                std::ofstream(full(left) / "collection.yaml") << "name: Half\n";
                aged(full(left), std::chrono::hours(2));
                tree_.leftovers.insert(left);
                // A link to it lists nothing.
                if (chance(50)) add_link("ws/to-left" + n, std::filesystem::path(left).filename().string());
                return;
            }
            case 7:
                add_sparse("ws/big" + n + ".yaml", (std::uintmax_t{64} << 20) + static_cast<unsigned>(pick(0, 1)));
                return;
            default:
                add_link("ws/out" + n, "../outside");
                return;
        }
    }

    static void aged(const std::filesystem::path& path, std::chrono::hours by) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
    }

    std::mt19937_64 random_;
    std::filesystem::path top_;
    GeneratedTree tree_;
};

}  // namespace kv::test
