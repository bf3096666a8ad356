#pragma once
// The headless face of the shell: `kelvanore --bridge` serves JSON request lines from
// standard input, `kelvanore invoke NAME [ARGS_JSON]` runs one command.

#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/generated_context.hpp"
#include "shell/line_writer.hpp"
#include "shell/shell.hpp"

namespace kv::shell {

// One JSON text as the bridge reads it (its lines, and the arguments of `invoke`): the JSON
// grammar, read without recursion however deep the text nests. Arrays and objects are built down
// to json_max_depth + 3 levels and left out below, which keeps an argument that nests deeper
// than the readers allow too deep for them (they refuse it with "recursion limit exceeded")
// without ever holding the rest of it. `id_text` is the text of a number given as the member
// "id" of a top-level object (the last one when repeated), exactly as it was written. Objects
// keep their members in the order written (a repeated key in its first place, with its last value).
struct BridgeText {
    nlohmann::ordered_json value;
    std::optional<std::string> id_text;
};
std::optional<BridgeText> read_bridge_text(std::string_view text);

// What the headless shell does once set up.
struct HeadlessMode {
    enum class Kind { bridge, invoke };
    Kind kind = Kind::bridge;
    std::string command;                                  // invoke only
    nlohmann::ordered_json args = nlohmann::ordered_json::object();  // invoke only
};

// Folders from the XDG variables and HOME: configuration $XDG_CONFIG_HOME/<identifier>
// (default ~/.config/<identifier>), data $XDG_DATA_HOME/<identifier> (default
// ~/.local/share/<identifier>), home $HOME. Relative XDG values are ignored.
class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(std::string identifier);
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    FolderResult app_config_dir() const override;
    FolderResult app_data_dir() const override;
    FolderResult home_dir() const override;
    void emit(std::string_view event, std::string_view payload_json) override;

    // Sends an event that the front end may miss when it reads too slowly (LineWriter).
    void emit_lossy(std::string_view event, std::string_view payload_json) override;

    // Writes one line to standard output, as a reply: lines of concurrent writers never
    // interleave and go out in the order they were handed in (LineWriter). While the bridge
    // serves, a writer thread writes them; otherwise the caller writes them itself. False when a
    // write has failed.
    bool write_stdout_line(std::string_view line);

    struct Outcome {
        int exit_code = 0;
    };
    // Runs the setup hook, then serves the mode. A setup failure prints the error's display
    // text to standard error, and on a second line its detail when it has one, and gives exit
    // code 3. Failures of the shell itself (standard
    // input or output unusable) come back as their description.
    static std::expected<Outcome, std::string> run(std::shared_ptr<HeadlessShell> shell, const HeadlessMode& mode,
                                                   const SetupHook& setup, const CommandHandler& handler);

private:
    std::expected<Outcome, std::string> serve_bridge(const CommandHandler& handler);
    std::expected<Outcome, std::string> serve_invoke(const HeadlessMode& mode, const CommandHandler& handler);
    void hand_over(Call call, const CommandHandler& handler);
    void emit_line(std::string_view event, std::string_view payload_json, LineWriter::Kind kind);

    std::string identifier_;
    LineWriter out_{STDOUT_FILENO};
    std::mutex err_mutex_;              // event lines of `invoke` on standard error
    bool events_to_stdout_ = false;
    std::weak_ptr<HeadlessShell> self_;
};

}  // namespace kv::shell
