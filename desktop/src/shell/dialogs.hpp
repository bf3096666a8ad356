#pragma once
// The dialog plug-in's calls: open {title?, directory?, multiple?, defaultPath?, filters?},
// save {title?, defaultPath?, filters?} and message {message, title?, kind?}, read from the
// page's arguments; and the scripted dialogs of the program's own tests, which answer from a
// file instead of opening anything.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::shell {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogRequest {
    enum class Kind { open, save, message };
    Kind kind = Kind::open;
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    std::string message;               // message only
    std::optional<std::string> level;  // message only: "info", "warning" or "error"
};

// Reads the arguments of plugin:dialog|open, |save or |message ("open", "save", "message").
// The error text names the key that is wrong.
std::expected<DialogRequest, std::string> read_dialog_request(std::string_view command, const nlohmann::json& args);

// The arguments as the page gave them, for the call log of scripted dialogs.
nlohmann::json dialog_request_json(const DialogRequest& request);

// The answer JSON of a dialog: null (cancelled), a path, or a list of paths (open, multiple).
// Scripted answers pass through as given.
class ScriptedDialogs {
public:
    // Reads the answers (a JSON array, at most 1 MiB); calls are logged to `file` + ".calls",
    // one JSON line each.
    static std::expected<std::shared_ptr<ScriptedDialogs>, std::string> load(const std::filesystem::path& file);

    // The next answer; logs the call. An error text when the answers are used up.
    std::expected<nlohmann::json, std::string> answer(const DialogRequest& request);

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> answers_;
    std::size_t next_ = 0;
    std::filesystem::path log_;
};

}  // namespace kv::shell
