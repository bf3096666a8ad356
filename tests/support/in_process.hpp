#pragma once
// The real command table served in process: a shell with folders below a fresh temporary
// folder, the application state built by the real start-up, and calls that wait for their
// reply. Events are recorded. Header-only; shared by the test areas.

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"

namespace kv::test {

struct Event {
    std::string name;
    std::string payload;  // the compact JSON text as emitted
};

class RecordingShell final : public shell::Shell {
public:
    explicit RecordingShell(std::filesystem::path root) : root_(std::move(root)) {}
    shell::FolderResult app_config_dir() const override { return root_ / "config"; }
    shell::FolderResult app_data_dir() const override { return root_ / "data"; }
    shell::FolderResult home_dir() const override { return root_ / "home"; }
    void emit(std::string_view event, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::string(payload_json)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

class InProcess {
public:
    // io_threads: the runtime's io threads (races between tasks want more than the default).
    explicit InProcess(unsigned io_threads = 2) : runtime_(std::make_shared<base::Runtime>(io_threads, 1)) {
        std::random_device random;
        root_ = std::filesystem::temp_directory_path() /
                ("kv-in-process-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(root_ / "home");
        root_ = std::filesystem::canonical(root_);
        shell_ = std::make_shared<RecordingShell>(root_);
        if (!app::setup_app(shell_)) throw std::runtime_error("start-up failed");
    }
    ~InProcess() {
        // A watcher left in the slot would keep reporting into a folder about to go away.
        state().watcher_slot.lock()->stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    Reply call(const std::string& command, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        shell::Call call;
        call.command = command;
        call.payload = std::move(args);
        call.app = shell_;
        call.reply = shell::Responder(
            [promise](std::string t) { promise->set_value({true, nlohmann::json::parse(t)}); },
            [promise](std::string t) { promise->set_value({false, nlohmann::json::parse(t)}); });
        if (!commands::dispatch_command(*runtime_, table_, call)) throw std::runtime_error("unknown " + command);
        return future.get();
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path collections() const { return home() / "kelvanore-collections"; }
    std::filesystem::path settings_file() const { return root_ / "config" / "settings.json"; }
    app::AppState& state() { return *shell_->state().get<app::AppState>(); }
    RecordingShell& shell() { return *shell_; }
    const std::shared_ptr<RecordingShell>& handle() const { return shell_; }
    base::Runtime& runtime() { return *runtime_; }

private:
    std::filesystem::path root_;
    std::shared_ptr<base::Runtime> runtime_;
    commands::CommandTable table_ = commands::make_command_table(false);
    std::shared_ptr<RecordingShell> shell_;
};

// The JSON of a command's AppError reply.
inline nlohmann::json app_error(const std::string& code, const std::string& message,
                                const std::optional<std::string>& detail = std::nullopt) {
    return {{"code", code}, {"detail", detail ? nlohmann::json(*detail) : nlohmann::json()}, {"message", message}};
}

}  // namespace kv::test
