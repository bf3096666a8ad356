#include "remote/sync_files.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/openssl_library.hpp"
#include "base/owned_fd.hpp"
#include "base/paths.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "model/collection.hpp"
#include "model/request_path.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

KV_DEFINE_JSON_FORMS(FileEntry)
KV_DEFINE_JSON_FORMS(LocalState)

namespace {

// The name of a directory entry as text; a name that is not valid UTF-8 is the empty text.
std::string entry_name(const fs::directory_entry& entry) {
    std::string name = entry.path().filename().native();
    return base::is_valid_utf8(name) ? name : std::string();
}

// Whether `inner` lies inside or at `outer`, compared part by part (both canonical).
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether the entry is a link (of any kind, to anywhere). Links are not synced: what lies behind
// one is neither listed nor read, so a link that loops back into its own folder adds nothing.
bool is_link(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_symlink(ec);
}

// Why an entry of this kind is no file that sync takes: a FIFO, a socket or a device. Nothing for
// a file, a folder, a link, or an entry whose kind could not be read.
std::optional<std::string_view> not_a_file_reason(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo: return fifo_skip_reason;
        case fs::file_type::socket: return socket_skip_reason;
        case fs::file_type::block:
        case fs::file_type::character: return device_skip_reason;
        default: return std::nullopt;
    }
}

// A folder's identity on its file system, to tell a folder met twice (a bind mount of one of its
// own ancestors) from a new one.
using FolderId = std::pair<dev_t, ino_t>;

// Walks the collection folder `top` (relative path `name`) with a list of folders still to read
// rather than by recursion, so that no depth of folders, however great, runs the thread out of
// stack: every folder of the tree is walked, whatever its depth. Links are never followed, so the
// only way to meet a folder twice is a mount of one of its own ancestors inside it; such a folder
// is walked once, and its second place is left out of sync like a link (nothing behind it is
// pulled, pushed or read as a deletion) and named with its reason.
base::Status walk_synced_files(const fs::path& top, const std::string& name, std::vector<std::string>& out,
                               PathSet* links, SkippedPaths* skipped, std::set<FolderId>& seen) {
    struct Folder {
        fs::path path;
        std::string prefix;  // its relative path, a name that is not UTF-8 as an empty part
        std::string raw;     // its relative path as the file system names it
    };
    std::vector<Folder> pending{{top, name, name}};
    while (!pending.empty()) {
        const Folder current = std::move(pending.back());
        pending.pop_back();
        const fs::path& folder = current.path;
        const std::string& prefix = current.prefix;
        struct stat st{};
        if (::stat(folder.c_str(), &st) == 0 && !seen.emplace(st.st_dev, st.st_ino).second) {
            if (links != nullptr) links->insert(prefix);
            if (skipped != nullptr) skipped->emplace(shown_path(prefix), loop_skip_reason);
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return fail(base::io_error_for_path(folder, ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(base::io_error_for_path(folder, ec));
            const fs::directory_entry& entry = *it;
            const std::string raw = entry.path().filename().native();
            if (!raw.empty() && raw.front() == '.') continue;
            const std::string entry_text = entry_name(entry);
            std::string relative = prefix + "/" + entry_text;
            if (is_link(entry)) {
                if (links != nullptr && !entry_text.empty()) links->insert(std::move(relative));
                continue;
            }
            std::error_code kind_ec;
            const fs::file_status status = entry.symlink_status(kind_ec);
            if (fs::is_directory(status)) {
                pending.push_back(Folder{entry.path(), std::move(relative), current.raw + "/" + raw});
            } else if (const auto not_a_file = not_a_file_reason(status.type()); not_a_file && is_synced_path(relative)) {
                // A FIFO, socket or device under a synced name is never opened, and is left out
                // like a link: never pushed as a deletion, and nothing is pulled over it.
                if (links != nullptr) links->insert(relative);
                if (skipped != nullptr) skipped->emplace(shown_path(relative), *not_a_file);
            } else if (fs::is_regular_file(status)) {
                // Only regular files: a FIFO, socket or device under a synced name is never opened.
                if (is_synced_path(relative)) {
                    std::error_code size_ec;
                    const std::uintmax_t size = entry.file_size(size_ec);
                    if (auto refused = loader_refusal_reason(relative, size_ec ? std::nullopt : std::optional<std::uint64_t>(size))) {
                        // A file that the loader refuses (the user's own, made by hand) is left
                        // out like a link: neither pushed nor read as a deletion, and what the
                        // base or the remote holds at its path is neither pulled nor deleted.
                        if (links != nullptr) links->insert(relative);
                        if (skipped != nullptr) skipped->emplace(shown_path(relative), *refused);
                    } else {
                        out.push_back(std::move(relative));
                    }
                } else if (skipped != nullptr) {
                    // The user's own file under a name that sync cannot carry is named, never
                    // silently passed over.
                    const std::string as_is = current.raw + "/" + raw;
                    if (auto reason = uncarried_name_reason(as_is)) skipped->emplace(shown_path(as_is), *reason);
                }
            }
        }
        if (ec) return fail(base::io_error_for_path(folder, ec));
    }
    return {};
}

base::AppError digest_failed() {
    return base::app_error_with_detail("sync_error", std::string("cannot compute SHA-256 with ") + base::crypto_library_name,
                                       base::crypto_library_error().value_or("the digest failed"));
}

// The folder that a synced path's file lands in, made of real folders inside the root. Missing
// folders are created one by one, and every existing one must resolve inside the root, so no
// folder is ever made or written through a link that leads elsewhere.
Result<fs::path> synced_parent(const fs::path& root, std::string_view path, bool create) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return fail(base::io_error_for_path(root, ec));
    fs::path folder = root;
    const fs::path parent = fs::path(std::string(path)).parent_path();
    for (const fs::path& part : parent) {
        folder /= part;
        fs::file_status status = fs::symlink_status(folder, ec);
        if (!fs::exists(status)) {
            if (!create) return folder;  // nothing to delete below a missing folder
            if (!fs::create_directory(folder, ec) && ec) return fail(base::io_error_for_path(folder, ec));
            continue;
        }
        const fs::path real = fs::canonical(folder, ec);
        if (ec) return fail(base::io_error_for_path(folder, ec));
        if (!lies_within(real, real_root) || !fs::is_directory(real, ec)) return fail(not_synced());
    }
    return folder;
}

}  // namespace

LocalState default_sync_state() {
    LocalState state;
    state.version = 1;
    return state;
}

base::AppError not_synced() { return base::app_error_new("invalid_path", "not a synced file"); }

bool is_synced_path(std::string_view path) {
    if (path.size() < 5 || !path.ends_with(".yaml")) return false;
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part.front() == '.') return false;
        if (part.find_first_of("\\:\n\r") != std::string_view::npos) return false;
        ++parts;
        if (end == path.size()) break;
        start = end + 1;
    }
    return parts >= 2;
}

Result<std::vector<std::string>> list_synced_files(const fs::path& root, PathSet* links, SkippedPaths* skipped) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(base::io_error_for_path(root, ec));
    std::vector<std::string> out;
    std::set<FolderId> seen;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(base::io_error_for_path(root, ec));
        const fs::directory_entry& entry = *it;
        const std::string name = entry_name(entry);
        std::error_code kind_ec;
        if (name.empty() || name.front() == '.') continue;
        if (is_link(entry)) {
            if (links != nullptr) links->insert(name);
            continue;
        }
        if (!entry.is_directory(kind_ec)) continue;
        const fs::path marker = entry.path() / "collection.yaml";
        if (!fs::is_regular_file(marker, kind_ec)) continue;
        if (auto walked = walk_synced_files(entry.path(), name, out, links, skipped, seen); !walked) {
            return fail(walked.error());
        }
    }
    if (ec) return fail(base::io_error_for_path(root, ec));
    std::sort(out.begin(), out.end());
    return out;
}

Result<FileMap> hash_local_files(const fs::path& root, PathSet* links, SkippedPaths* skipped) {
    auto paths = list_synced_files(root, links, skipped);
    if (!paths) return fail(std::move(paths.error()));
    FileMap out;
    for (const std::string& path : *paths) {
        const fs::path file = root / path;
        auto bytes = base::read_file_bytes(file);
        if (!bytes) return fail(base::io_error_for_path(file, bytes.error()));
        auto sha = sha256_hex(*bytes);
        if (!sha) return fail(std::move(sha.error()));
        out.emplace_hint(out.end(), path, FileEntry{std::move(*sha), bytes->size(), std::nullopt, std::nullopt});
    }
    return out;
}

std::string shown_path(std::string_view path) {
    std::string shown = base::lossy_utf8(path);
    for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at)) {
        shown.replace(at, 1, "\xEF\xBF\xBD");
    }
    return shown;
}

bool name_too_long(std::string_view path, std::size_t max) {
    for (;;) {
        const std::size_t end = std::min(path.find('/'), path.size());
        if (end > max) return true;
        if (end == path.size()) return false;
        path.remove_prefix(end + 1);
    }
}

namespace {

// Whether `path` would be a synced path with each of `chars` in it read as another character.
bool synced_but_for(std::string_view path, std::string_view chars) {
    std::string plain(path);
    std::replace_if(plain.begin(), plain.end(), [chars](char c) { return chars.find(c) != std::string_view::npos; }, '_');
    return is_synced_path(plain);
}

}  // namespace

std::optional<std::string_view> uncarried_name_reason(std::string_view path) {
    if (path.find_first_of("\n\r") != std::string_view::npos) {
        return synced_but_for(path, "\n\r") ? std::optional(line_break_skip_reason) : std::nullopt;
    }
    if (!base::is_valid_utf8(path) && is_synced_path(path)) return not_utf8_skip_reason;
    // Before the backslash and the colon: "a\.git\b.yaml" and ".git:x" are git's folder too.
    if (path.ends_with(".yaml") && model::has_git_folder_part(path)) return git_folder_skip_reason;
    if (path.find_first_of("\\:") != std::string_view::npos && synced_but_for(path, "\\:")) {
        return path.find('\\') != std::string_view::npos ? backslash_skip_reason : colon_skip_reason;
    }
    return std::nullopt;
}

std::optional<std::string_view> unplaceable_path_reason(std::string_view path) {
    if (!path.ends_with(".yaml")) return std::nullopt;
    if (path.starts_with('/')) return absolute_skip_reason;
    std::optional<std::string_view> reason;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return dot_part_skip_reason;
        if (part.empty()) reason = empty_part_skip_reason;
        if (end == path.size()) return reason;
        start = end + 1;
    }
}

void name_links_in_collections(const PathSet& links, SkippedPaths& skipped) {
    for (const std::string& link : links) {
        if (link.find('/') != std::string::npos) skipped.emplace(link, link_skip_reason);
    }
}

std::optional<std::string_view> unwritable_path_reason(const fs::path& root, std::string_view path) {
    // Room for the temporary name that a write puts beside the file.
    constexpr std::size_t temporary_room = 16;
    if (base::has_nul(path)) return nul_skip_reason;
    if (!base::is_valid_utf8(path)) return not_utf8_skip_reason;
    if (root.native().size() + 1 + path.size() + temporary_room >= PATH_MAX || name_too_long(path, NAME_MAX)) {
        return too_long_skip_reason;
    }
    return std::nullopt;
}

std::optional<std::string_view> link_of(std::string_view path, const PathSet& links) {
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        auto it = links.find(path.substr(0, end));
        if (it != links.end()) return std::string_view(*it);
        if (end == std::string_view::npos) return std::nullopt;
    }
}

std::optional<std::string_view> loader_refusal_reason(std::string_view path, std::optional<std::uint64_t> size) {
    if (size && *size > model::max_model_file_bytes) return too_large_skip_reason;
    if (model::has_git_folder_part(path)) return git_folder_skip_reason;
    // The parts of the path: the collection folder, the folders below it, the file name.
    std::size_t parts = 1;
    std::size_t second_end = std::string_view::npos;
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
        ++parts;
        if (parts == 3 && second_end == std::string_view::npos) second_end = at;
    }
    if (parts < 3) return std::nullopt;
    const std::size_t folders = parts - 2;
    if (folders <= static_cast<std::size_t>(model::max_request_depth)) return std::nullopt;
    const std::size_t second_start = path.find('/') + 1;
    if (path.substr(second_start, second_end - second_start) == "environments") return std::nullopt;
    return too_deep_skip_reason;
}

bool left_out_of_sync(const fs::path& root, std::string_view path, const PathSet& links) {
    return unwritable_path_reason(root, path) || loader_refusal_reason(path) || link_of(path, links);
}

Result<std::string> sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A libcrypto that cannot be loaded answers 0: no text stands for the digest then, or every
    // file would look unchanged and every stale check would pass.
    const EVP_MD* md = EVP_sha256();
    if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1 || length != 32) {
        return fail(digest_failed());
    }
    return lower_hex(digest, length);
}

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0f]);
    }
    return out;
}

PathHashes file_hashes(const FileMap& files) {
    PathHashes out;
    for (const auto& [path, entry] : files) out.emplace_hint(out.end(), path, entry.sha256);
    return out;
}

base::Status write_synced_file(const fs::path& root, std::string_view path, std::string_view content, bool flush) {
    if (!is_synced_path(path) || base::has_nul(path)) return fail(not_synced());
    auto parent = synced_parent(root, path, true);
    if (!parent) return fail(std::move(parent.error()));
    const fs::path file = *parent / fs::path(std::string(path)).filename();
    const std::error_code ec =
        flush ? base::write_file_atomically(file, content) : base::write_file_atomically_unflushed(file, content);
    if (ec) return fail(base::io_error_for_path(file, ec));
    return {};
}

namespace {

// Removes root/path (a missing file is no error), then the folders it leaves empty up to the root.
base::Status remove_synced_file(const fs::path& root, std::string_view path) {
    const fs::path file = root / std::string(path);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(base::io_error_for_path(file, ec));
    // Remove the folders left empty, up to (never including) the root.
    const fs::path top = root.lexically_normal();
    for (fs::path folder = file.parent_path().lexically_normal(); folder != top && lies_within(folder, top);
         folder = folder.parent_path()) {
        std::error_code removing;
        if (!fs::remove(folder, removing)) break;
    }
    return {};
}

}  // namespace

base::Status delete_synced_file(const fs::path& root, std::string_view path) {
    if (!is_synced_path(path) || base::has_nul(path)) return fail(not_synced());
    auto parent = synced_parent(root, path, false);
    if (!parent) return fail(std::move(parent.error()));
    return remove_synced_file(root, path);
}

Result<base::FolderLock> lock_synced_folder(const fs::path& root, std::string_view path, bool create) {
    if (!is_synced_path(path) || base::has_nul(path)) return fail(not_synced());
    // A folder that went between its making and its lock (its last file deleted by a writer that
    // held it) is made again.
    for (int attempt = 0;; ++attempt) {
        auto parent = synced_parent(root, path, create);
        if (!parent) return fail(std::move(parent.error()));
        auto lock = base::lock_folder(*parent);
        if (lock) return std::move(*lock);
        if (lock.error() == std::errc::no_such_file_or_directory || lock.error() == std::errc::not_a_directory) {
            if (!create) return base::FolderLock();
            if (attempt < 8) continue;
        }
        return fail(base::io_error_for_path(*parent, lock.error()));
    }
}

bool still_as_seen(const fs::path& root, std::string_view path, const SeenFile& seen, const ContentDigest& digest) {
    const fs::path file = root / std::string(path);
    // Never blocks on a FIFO, never follows a link.
    const base::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) {
        if (errno == ENOENT || errno == ENOTDIR) return !seen.has_value();
        return false;
    }
    struct stat st{};
    if (!seen || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file larger than any synced file is no file the review saw.
    if (static_cast<std::uint64_t>(st.st_size) > model::max_model_file_bytes) return false;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > model::max_model_file_bytes) return false;
    }
    return !seen->empty() && digest(bytes) == *seen;
}

Result<bool> write_synced_file_if_unchanged(const fs::path& root, std::string_view path, std::string_view content,
                                            const SeenFile& seen, const ContentDigest& digest, bool flush) {
    auto lock = lock_synced_folder(root, path, true);
    if (!lock) return fail(std::move(lock.error()));
    if (!still_as_seen(root, path, seen, digest)) return false;
    if (auto written = write_synced_file(root, path, content, flush); !written) return fail(std::move(written.error()));
    return true;
}

Result<bool> delete_synced_file_if_unchanged(const fs::path& root, std::string_view path, const SeenFile& seen,
                                             const ContentDigest& digest) {
    auto lock = lock_synced_folder(root, path, false);
    if (!lock) return fail(std::move(lock.error()));
    const fs::path file = root / std::string(path);
    struct stat st{};
    // Gone already: what the deletion wants.
    if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    if (!still_as_seen(root, path, seen, digest)) return false;
    if (auto removed = remove_synced_file(root, path); !removed) return fail(std::move(removed.error()));
    return true;
}

std::string now_rfc3339() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto nanos = duration_cast<nanoseconds>(now - seconds).count();
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day date(days);
    const hh_mm_ss time(seconds - days);
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", y, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()), static_cast<long>(time.seconds().count()));
    std::string out(buffer);
    if (nanos != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
        std::string digits(fraction);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    out += "Z";
    return out;
}

Result<LocalState> read_sync_state(const fs::path& root) {
    const fs::path file = root / sync_state_file_name;
    auto bytes = base::read_file_bytes(file);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory) {
            return default_sync_state();
        }
        return fail(base::io_error_for_path(file, bytes.error()));
    }
    auto state = base::read_json_text<LocalState>(*bytes);
    if (!state) {
        return fail(base::app_error_with_detail("sync_error", "invalid " + base::path_display(file), state.error()));
    }
    return std::move(*state);
}

base::Status write_sync_state(const fs::path& root, const LocalState& state) {
    const auto unserializable = [](std::string detail) {
        return fail(base::app_error_with_detail("sync_error", "cannot serialize sync state", std::move(detail)));
    };
    auto text = base::to_json_text(state, base::JsonStyle::pretty);
    if (!text) return unserializable(text.error());
    // What is written must read back as the same state.
    auto back = base::read_json_text<LocalState>(*text);
    if (!back || *back != state) return unserializable(back ? "the state does not read back" : back.error());
    const fs::path file = root / sync_state_file_name;
    if (std::error_code ec = base::write_file_atomically(file, *text)) return fail(base::io_error_for_path(file, ec));
    return {};
}

}  // namespace kv::remote
