#pragma once
// The shell layer: what the application gets from the desktop shell, whatever face it has
// (the headless bridge and command line now, a window later): the application's folders, a
// store of state objects by type, events to the front end, and the hooks that the shell calls
// (setup once before serving, the command handler once per call).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.hpp"

namespace kv::shell {

class Shell;
// The application handle that commands get: the shell that made the call. It lives as long
// as the program.
using AppHandle = std::shared_ptr<Shell>;

// One command call (call.hpp).
struct Call;

// A folder of the application, or the shell's text saying why it cannot be resolved.
using FolderResult = std::expected<std::filesystem::path, std::string>;

// State objects registered with the shell, one per type.
class StateStore {
public:
    // Registers state; false (and nothing changes) when one of that type is registered already.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The registered state of that type, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual FolderResult app_config_dir() const = 0;
    virtual FolderResult app_data_dir() const = 0;
    virtual FolderResult home_dir() const = 0;

    // Sends an event with a compact JSON payload to every window. Delivery failures are the
    // shell's business; the caller never hears of them.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
    // The same for an event that the front end may miss: a shell holds a bounded number of these
    // unread (lossy_queue.hpp) and drops the oldest when the front end reads too slowly, so that
    // the caller never waits and memory stays bounded. Other events and replies are never dropped.
    virtual void emit_lossy(std::string_view event, std::string_view payload_json) { emit(event, payload_json); }

    StateStore& state() { return state_; }

private:
    StateStore state_;
};

// Runs once, before the first call is served; an error ends start-up.
using SetupHook = std::function<base::Status(const AppHandle&)>;

// Takes a call over (moving it out and returning true) or leaves it to the shell, which then
// answers "Command {} not found".
using CommandHandler = std::function<bool(Call&)>;

// The shell's answer to a call that no handler took.
std::string command_not_found_text(std::string_view command);
// The shell's answer to a call whose handler let go of the reply channel without replying.
std::string command_without_reply_text(std::string_view command);

}  // namespace kv::shell
