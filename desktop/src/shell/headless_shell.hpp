#pragma once
// The headless face of the shell: `kelvanore --bridge` serves JSON request lines from
// standard input, `kelvanore invoke NAME [ARGS_JSON]` runs one command.

#include <condition_variable>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/generated_context.hpp"
#include "shell/shell.hpp"

namespace kv::shell {

// One JSON text as the bridge reads it (its lines, and the arguments of `invoke`): the JSON
// grammar, read without recursion however deep the text nests. Arrays and objects are built down
// to json_max_depth + 3 levels and left out below, which keeps an argument that nests deeper
// than the readers allow too deep for them (they refuse it with "recursion limit exceeded")
// without ever holding the rest of it. `id_text` is the text of a number given as the member
// "id" of a top-level object (the last one when repeated), exactly as it was written.
struct BridgeText {
    nlohmann::json value;
    std::optional<std::string> id_text;
};
std::optional<BridgeText> read_bridge_text(std::string_view text);

// What the headless shell does once set up.
struct HeadlessMode {
    enum class Kind { bridge, invoke };
    Kind kind = Kind::bridge;
    std::string command;                                  // invoke only
    nlohmann::json args = nlohmann::json::object();       // invoke only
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

    // Writes one line to standard output; lines of concurrent writers never interleave and go
    // out in the order they were handed in. Lines are queued under a short lock. While the
    // bridge serves, a writer thread writes everything queued with one write(2): at once when it
    // was idle, so a lone line goes out without delay, and otherwise after a pause of a
    // millisecond following its last write, so that under load many lines share a system
    // call. Otherwise the caller writes the queue itself. False when a write has failed (a line
    // queued for another writer counts as written; the failure shows at the end).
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
    // Queues the concatenation of the parts, and a newline, as one line (see write_stdout_line).
    bool write_stdout_parts(std::initializer_list<std::string_view> parts);
    // The same for head, text and tail, where a long text (a reply with a large response body)
    // is queued as it is, not copied into the queue.
    bool write_stdout_around(std::string_view head, std::string text, std::string_view tail);
    // After a line is queued: wakes the writer thread, or writes the queue now.
    bool queued(std::unique_lock<std::mutex>& lock);
    // Writes the queue until it is empty; called with out_mutex_ held, which it lets go while
    // writing. False when a write failed.
    bool drain(std::unique_lock<std::mutex>& lock);
    // The writer thread's loop, until stop_writer() and an empty queue.
    void writer_loop();
    void start_writer();
    // Ends the writer thread after it has written everything queued.
    void stop_writer();
    // Waits until no line is queued or being written.
    void wait_written();

    std::string identifier_;
    std::mutex out_mutex_;
    std::condition_variable written_;   // a writer finished (the queue is empty)
    std::string pending_;               // lines queued for standard output, each ending in '\n'
    std::vector<std::string> queued_;   // texts queued whole, in order, before pending_ (which
                                        // then holds the rest of their line)
    bool writing_ = false;              // a caller or the writer thread is writing the queue
    std::condition_variable wake_;      // lines queued for an idle writer thread, or stop
    std::thread writer_;
    bool writer_running_ = false;
    bool writer_idle_ = false;          // the writer thread waits for lines
    bool writer_stop_ = false;
    std::string batch_;                 // the buffer being written; swapped with pending_
    bool events_to_stdout_ = false;
    bool write_failed_ = false;
    std::weak_ptr<HeadlessShell> self_;
};

}  // namespace kv::shell
