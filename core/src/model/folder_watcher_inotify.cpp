// FolderWatcher on Linux inotify: one watch per folder, kept in step with the tree.

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/app_error.hpp"
#include "model/folder_watcher.hpp"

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

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd, WatchHandler handler)
        : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

    ~InotifyWatcher() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    std::expected<void, std::string> watch_recursive(const fs::path& root) override {
        if (root_wd_) return std::unexpected<std::string>("this watcher already watches a folder");
        const int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), change_mask | IN_ONLYDIR);
        if (wd < 0) return std::unexpected(errno_text(errno));
        root_wd_ = wd;
        dirs_[wd] = root;
        if (auto below = watch_children(root, false); !below) return below;
        // The thread starts only now, so the folder map is never shared between threads.
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                report_error(errno_text(errno));
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                report_error(errno_text(errno));
                return;
            }
            for (ssize_t at = 0; at < length;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                handle(*e);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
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
            if (is_dir) watch_new_folder(path);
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
        const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), change_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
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
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
            return std::unexpected(fmt::format("{}: {}", base::path_display(dir), ec.message()));
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path child = dir / it->path().filename();
            if (report_entries) report(WatchEventKind::created, child);
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            const int wd = ::inotify_add_watch(inotify_fd_, child.c_str(), change_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return std::unexpected(fmt::format("{}: {}", base::path_display(child), errno_text(errno)));
            }
            dirs_[wd] = child;
            if (auto below = watch_children(child, report_entries); !below) return below;
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(fmt::format("{}: {}", base::path_display(dir), ec.message()));
        }
        return {};
    }

    // A folder moved away: its watches would report stale paths. If it moved to another place
    // inside the tree, the matching moved-to notice watches it again under its new path.
    void unwatch_tree(const fs::path& top) {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->first != root_wd_ && is_inside(it->second, top)) {
                ::inotify_rm_watch(inotify_fd_, it->first);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void report(WatchEventKind kind, fs::path path) {
        WatchEvent event{kind, {}};
        event.paths.push_back(std::move(path));
        handler_(WatchNotice(std::move(event)));
    }

    void report_error(std::string text) { handler_(WatchNotice(std::unexpect, std::move(text))); }

    int inotify_fd_;
    int wake_fd_;
    WatchHandler handler_;
    std::unordered_map<int, fs::path> dirs_;
    std::optional<int> root_wd_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, std::string> create_folder_watcher(WatchHandler handler) {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return std::unexpected(errno_text(errno));
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int err = errno;
        ::close(inotify_fd);
        return std::unexpected(errno_text(err));
    }
    return std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(handler));
}

}  // namespace kv::model
