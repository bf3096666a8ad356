// FolderWatcher on Linux inotify: one watch per folder, kept in step with the tree. The
// descriptor is an Asio stream descriptor read on a strand; the bookkeeping of each batch (which
// walks new folders and adds watches) runs as a file job, so the io threads never touch the disk.

#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/app_error.hpp"
#include "base/folder_listing.hpp"
#include "model/folder_watcher.hpp"
#include "model/naming.hpp"

namespace kv::model {
namespace {

namespace fs = std::filesystem;

// Only changes. Read and open notices are left out on purpose: every collection load reads
// every file, so they would turn each reload into the next change.
constexpr std::uint32_t change_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int err) {
    if (err == ENOSPC) {
        return fmt::format("{} (inotify watch limit reached, see fs.inotify.max_user_watches)",
                           std::generic_category().message(err));
    }
    return std::generic_category().message(err);
}

bool is_inside(const fs::path& candidate, const fs::path& top) {
    const std::string& c = candidate.native();
    const std::string& t = top.native();
    return c == t || (c.size() > t.size() && c.starts_with(t) && c[t.size()] == '/');
}

namespace asio = boost::asio;

// What the watcher's task and its file jobs share. The folder map is filled by watch_recursive
// before the task starts and afterwards touched only by the task's file jobs, one at a time.
struct WatchState {
    WatchState(base::Runtime& rt, int inotify_fd, WatchHandler h)
        : runtime(rt), strand(rt.make_strand()), descriptor(strand, inotify_fd), handler(std::move(h)) {}

    base::Runtime& runtime;
    base::Runtime::Strand strand;
    // Used on the strand only (and here before the task starts).
    asio::posix::stream_descriptor descriptor;
    WatchHandler handler;
    std::atomic<bool> stopped{false};
    std::unordered_map<int, fs::path> dirs_;
    std::optional<int> root_wd_;
    alignas(inotify_event) char buffer[64 * 1024];

    int inotify_fd() { return descriptor.native_handle(); }

    void handle_batch(std::size_t length) {
        for (std::size_t at = 0; at < length && !stopped;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            handle(*e);
            at += sizeof(inotify_event) + e->len;
        }
    }

    void handle(const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            report_error("inotify event queue overflowed: some changes were not reported");
            return;
        }
        const auto found = dirs_.find(e.wd);
        if (found == dirs_.end()) return;  // a folder that is no longer watched
        if (e.mask & IN_IGNORED) {
            dirs_.erase(found);
            return;
        }
        const fs::path dir = found->second;  // a copy: the map may change below
        if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A folder below the root is already reported by the notice in its parent.
            if (e.wd == root_wd_) report(e.mask & IN_DELETE_SELF ? WatchEventKind::removed : WatchEventKind::moved, dir);
            return;
        }
        const fs::path path = e.len > 0 ? dir / e.name : dir;
        const bool is_dir = (e.mask & IN_ISDIR) != 0;
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
            report(e.mask & IN_CREATE ? WatchEventKind::created : WatchEventKind::moved, path);
            if (is_dir && !is_staging_folder(path)) watch_new_folder(path);
        } else if (e.mask & IN_MOVED_FROM) {
            report(WatchEventKind::moved, path);
            if (is_dir) unwatch_tree(path);
        } else if (e.mask & IN_DELETE) {
            report(WatchEventKind::removed, path);
        } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            report(WatchEventKind::modified, path);
        } else {
            report(WatchEventKind::other, path);
        }
    }

    // A folder that appeared after watching began: watch it and everything below it, and report
    // what was created there before its watch existed.
    void watch_new_folder(const fs::path& dir) {
        const int wd = ::inotify_add_watch(inotify_fd(), dir.c_str(), change_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) report_error(fmt::format("{}: {}", base::path_display(dir), errno_text(errno)));
            return;
        }
        dirs_[wd] = dir;
        if (auto below = watch_children(dir, true); !below) report_error(below.error());
    }

    // Watches every folder below dir (not following symbolic links); reports every entry
    // found when report_entries is set. Entries that vanish meanwhile are skipped.
    std::expected<void, std::string> watch_children(const fs::path& dir, bool report_entries) {
        base::FolderListing listing(dir.c_str());
        if (!listing.is_open()) {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR) return {};
            return std::unexpected(fmt::format("{}: {}", base::path_display(dir), std::generic_category().message(err)));
        }
        while (const dirent* entry = listing.next()) {
            const std::string_view name(entry->d_name);
            // The listing's own file types tell folders from files (a stat for unknown types only);
            // a file's path is only made when it is reported (a collection's folders hold
            // thousands of files). A link is never followed.
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                const std::string path = (dir / name).native();
                struct stat st {};
                folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (!report_entries && !folder) continue;
            // An import's staging folder is not watched: it holds no change of the collection
            // until it is renamed into place, when it is watched under its new name.
            if (folder && is_staging_folder(dir / name)) continue;
            const fs::path child = dir / name;
            if (report_entries) report(WatchEventKind::created, child);
            if (!folder) continue;
            const int wd = ::inotify_add_watch(inotify_fd(), child.c_str(), change_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return std::unexpected(fmt::format("{}: {}", base::path_display(child), errno_text(errno)));
            }
            dirs_[wd] = child;
            if (auto below = watch_children(child, report_entries); !below) return below;
        }
        if (errno != 0 && errno != ENOENT) {
            return std::unexpected(fmt::format("{}: {}", base::path_display(dir), std::generic_category().message(errno)));
        }
        return {};
    }

    // A folder moved away: its watches would report stale paths. If it moved to another place
    // inside the tree, the matching moved-to notice watches it again under its new path.
    void unwatch_tree(const fs::path& top) {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->first != root_wd_ && is_inside(it->second, top)) {
                ::inotify_rm_watch(inotify_fd(), it->first);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Nothing reaches the handler once the watcher is stopped.
    void report(WatchEventKind kind, fs::path path) {
        if (stopped) return;
        WatchEvent event{kind, {}};
        event.paths.push_back(std::move(path));
        handler(WatchNotice(std::move(event)));
    }

    void report_error(std::string text) {
        if (stopped) return;
        handler(WatchNotice(std::unexpect, std::move(text)));
    }
};

// The watcher's task, on its strand: reads a batch of notices, has a file job handle it, and
// reads again, until stopped or the descriptor fails. Its end releases the handler.
base::Task<void> read_notices(std::shared_ptr<WatchState> state) {
    while (!state->stopped) {
        auto [ec, length] =
            co_await state->descriptor.async_read_some(asio::buffer(state->buffer), asio::as_tuple(asio::use_awaitable));
        if (state->stopped) break;
        if (ec) {
            if (ec != asio::error::operation_aborted) state->report_error(errno_text(ec.value()));
            break;
        }
        auto job = [&state, length] { state->handle_batch(length); };
        co_await state->runtime.run_blocking(base::Work::file, std::move(job));
    }
}

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(base::Runtime& runtime, int inotify_fd, WatchHandler handler)
        : state_(std::make_shared<WatchState>(runtime, inotify_fd, std::move(handler))) {}

    ~InotifyWatcher() override {
        state_->stopped = true;
        if (started_) {
            // The pending read ends on the strand, where the descriptor lives.
            asio::post(state_->strand, [state = state_] {
                boost::system::error_code ignored;
                state->descriptor.cancel(ignored);
            });
        }
    }

    std::expected<void, std::string> watch_recursive(const fs::path& root) override {
        WatchState& s = *state_;
        if (s.root_wd_) return std::unexpected<std::string>("this watcher already watches a folder");
        const int wd = ::inotify_add_watch(s.inotify_fd(), root.c_str(), change_mask | IN_ONLYDIR);
        if (wd < 0) return std::unexpected(errno_text(errno));
        s.root_wd_ = wd;
        s.dirs_[wd] = root;
        if (auto below = s.watch_children(root, false); !below) return below;
        // The task starts only now, so the folder map is never shared with it while filled.
        started_ = true;
        s.runtime.spawn(s.strand, read_notices(state_));
        return {};
    }

private:
    std::shared_ptr<WatchState> state_;
    bool started_ = false;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> create_folder_watcher(base::Runtime& runtime,
                                                                                 WatchHandler handler) {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return std::unexpected(errno_text(errno));
    return std::make_unique<InotifyWatcher>(runtime, inotify_fd, std::move(handler));
}

}  // namespace kv::model
