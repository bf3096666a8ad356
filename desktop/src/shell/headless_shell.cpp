#include "shell/headless_shell.hpp"

#include "base/app_error.hpp"
#include "shell/call.hpp"
#include "shell/folders.hpp"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <unistd.h>

#include "base/json_text.hpp"

namespace kv::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string command_without_reply_text(std::string_view command) {
    return fmt::format("command {} ended without a reply", command);
}

namespace {

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Levels of arrays and objects that a bridge text keeps: the envelope and its `args` object
// around an argument that nests one level deeper than a JSON text may.
constexpr std::size_t kept_levels = base::json_max_depth + 3;

// Builds the parsed value from nlohmann's events (its parser keeps its own stack, no recursion).
class BridgeTextBuilder final : public json::json_sax_t {
public:
    BridgeText take() { return std::move(out_); }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool b) override { return scalar(b); }
    bool number_integer(number_integer_t n) override {
        // Positive integers arrive as unsigned: a signed zero was written "-0".
        return number(n, n == 0 ? std::string("-0") : fmt::format("{}", n));
    }
    bool number_unsigned(number_unsigned_t n) override { return number(n, fmt::format("{}", n)); }
    bool number_float(number_float_t d, const string_t& text) override { return number(d, text); }
    bool string(string_t& s) override { return scalar(std::move(s)); }
    bool binary(binary_t&) override { return false; }  // not part of a JSON text

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skipped_ > 0) return true;
        if (open_.size() == 1) top_key_ = k;
        member_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The place of the next value: the root, a new element, or the member named last.
    json* place(json&& value) {
        if (open_.empty()) {
            out_.value = std::move(value);
            return &out_.value;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    // A value directly in the top-level object: the "id" member's text is kept when a number.
    bool top_member() const { return open_.size() == 1 && open_.front()->is_object() && top_key_ == "id"; }

    bool scalar(json&& value) {
        if (skipped_ > 0) return true;
        if (top_member()) out_.id_text.reset();
        place(std::move(value));
        return true;
    }

    bool number(json&& value, std::string text) {
        if (skipped_ > 0) return true;
        const bool id = top_member();
        place(std::move(value));
        if (id) out_.id_text = std::move(text);
        return true;
    }

    bool open(json&& container) {
        if (skipped_ > 0 || open_.size() >= kept_levels) {
            ++skipped_;
            return true;
        }
        if (top_member()) out_.id_text.reset();
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        open_.pop_back();
        return true;
    }

    BridgeText out_;
    std::vector<json*> open_;   // the arrays and objects being filled, outermost first
    json* member_ = nullptr;
    std::string top_key_;
    std::size_t skipped_ = 0;   // levels open below the kept ones
};

}  // namespace

std::optional<BridgeText> read_bridge_text(std::string_view text) {
    BridgeTextBuilder builder;
    if (!json::sax_parse(text, &builder)) return std::nullopt;
    return builder.take();
}

HeadlessShell::HeadlessShell(std::string identifier) : identifier_(std::move(identifier)) {}

FolderResult HeadlessShell::home_dir() const { return xdg_home_dir(); }
FolderResult HeadlessShell::app_config_dir() const { return xdg_config_dir(identifier_); }
FolderResult HeadlessShell::app_data_dir() const { return xdg_data_dir(identifier_); }

namespace {

// Writes all of the bytes, again after a partial write or one interrupted by a signal.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Queue capacity kept between batches; a larger buffer left by a burst is given back.
constexpr std::size_t kept_queue_capacity = 1 << 20;

// A text from this size on is queued as it is rather than copied into the queue.
constexpr std::size_t whole_text_size = std::size_t{1} << 16;

// How long the writer thread lets lines gather after a write: the longest a line waits.
constexpr std::chrono::microseconds stdout_batch_pause{1000};

// True when the name's JSON string form is the name between quotes: printable ASCII without
// quote or backslash, which the JSON writer leaves as they are.
bool plain_json_string(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

bool HeadlessShell::write_stdout_line(std::string_view line) { return write_stdout_parts({line}); }

bool HeadlessShell::write_stdout_parts(std::initializer_list<std::string_view> parts) {
    std::unique_lock lock(out_mutex_);
    if (write_failed_) return false;
    for (const std::string_view part : parts) pending_ += part;
    pending_ += '\n';
    return queued(lock);
}

bool HeadlessShell::write_stdout_around(std::string_view head, std::string text, std::string_view tail) {
    std::unique_lock lock(out_mutex_);
    if (write_failed_) return false;
    pending_ += head;
    if (text.size() < whole_text_size) {
        pending_ += text;
    } else {
        queued_.push_back(std::move(pending_));
        queued_.push_back(std::move(text));
        pending_ = std::string();
    }
    pending_ += tail;
    pending_ += '\n';
    return queued(lock);
}

bool HeadlessShell::queued(std::unique_lock<std::mutex>& lock) {
    if (writer_running_) {
        if (writer_idle_) wake_.notify_one();
        return true;
    }
    if (writing_) return true;  // the caller writing now takes this line with the rest
    return drain(lock);
}

bool HeadlessShell::drain(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    bool ok = true;
    while (!pending_.empty()) {
        batch_.swap(pending_);
        std::vector<std::string> whole;
        whole.swap(queued_);
        lock.unlock();
        // Anything written through stdio goes out first, as with the line-by-line writes before.
        ok = std::fflush(stdout) == 0;
        for (const std::string& text : whole) ok = ok && write_all(STDOUT_FILENO, text);
        ok = ok && write_all(STDOUT_FILENO, batch_);
        whole.clear();
        batch_.clear();
        if (batch_.capacity() > kept_queue_capacity) batch_.shrink_to_fit();
        lock.lock();
        if (!ok) {
            write_failed_ = true;
            pending_.clear();
            queued_.clear();
            break;
        }
    }
    writing_ = false;
    written_.notify_all();
    return ok;
}

void HeadlessShell::writer_loop() {
    std::unique_lock lock(out_mutex_);
    for (;;) {
        writer_idle_ = true;
        wake_.wait(lock, [this] { return (!pending_.empty() && !writing_) || writer_stop_; });
        writer_idle_ = false;
        if (!pending_.empty() && !writing_) {
            drain(lock);
            // Lines that come during the pause wait for it, and go out together after it.
            wake_.wait_for(lock, stdout_batch_pause, [this] { return writer_stop_; });
            continue;
        }
        // At the end, a caller that was writing before this thread started takes the rest.
        if (writer_stop_ && (pending_.empty() || write_failed_ || writing_)) return;
    }
}

void HeadlessShell::start_writer() {
    std::lock_guard lock(out_mutex_);
    writer_stop_ = false;
    writer_running_ = true;
    writer_ = std::thread([this] { writer_loop(); });
}

void HeadlessShell::stop_writer() {
    {
        std::lock_guard lock(out_mutex_);
        if (!writer_running_) return;
        writer_stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
    std::lock_guard lock(out_mutex_);
    writer_running_ = false;
}

HeadlessShell::~HeadlessShell() { stop_writer(); }

void HeadlessShell::wait_written() {
    std::unique_lock lock(out_mutex_);
    written_.wait(lock, [this] { return !writing_ && (pending_.empty() || write_failed_); });
}

void HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
    // Names are short constants: written between quotes directly, through the JSON writer only
    // when one needs escaping.
    const bool plain = plain_json_string(event);
    const std::string quoted = plain ? std::string() : compact(json(std::string(event)));
    if (events_to_stdout_) {
        if (plain) {
            write_stdout_parts({"{\"event\":\"", event, "\",\"payload\":", payload_json, "}"});
        } else {
            write_stdout_parts({"{\"event\":", quoted, ",\"payload\":", payload_json, "}"});
        }
        return;
    }
    // With `invoke`, standard output carries the reply alone; events go to standard error.
    std::string line = plain ? fmt::format("{{\"event\":\"{}\",\"payload\":{}}}", event, payload_json)
                             : fmt::format("{{\"event\":{},\"payload\":{}}}", quoted, payload_json);
    std::lock_guard lock(out_mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void HeadlessShell::hand_over(Call call, const CommandHandler& handler) {
    Responder reply = call.reply;
    std::string command = call.command;
    if (!handler || !handler(call)) reply.error_text(command_not_found_text(command));
}

std::expected<HeadlessShell::Outcome, std::string> HeadlessShell::run(std::shared_ptr<HeadlessShell> shell,
                                                                      const HeadlessMode& mode,
                                                                      const SetupHook& setup,
                                                                      const CommandHandler& handler) {
    shell->self_ = shell;
    shell->events_to_stdout_ = mode.kind == HeadlessMode::Kind::bridge;
    if (setup) {
        base::Status ready = setup(shell);
        if (!ready) {
            // The display text, then the detail (a settings file's line and column) when there is one.
            std::fprintf(stderr, "%s\n", base::app_error_display(ready.error()).c_str());
            if (ready.error().detail) std::fprintf(stderr, "%s\n", ready.error().detail->c_str());
            return Outcome{3};
        }
    }
    if (mode.kind == HeadlessMode::Kind::bridge) return shell->serve_bridge(handler);
    return shell->serve_invoke(mode, handler);
}

namespace {

// Calls of one bridge session that have not replied yet.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;

    void begin() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void end() {
        std::lock_guard lock(mutex);
        if (--count == 0) idle.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return count == 0; });
    }
};

constexpr std::string_view request_shape =
    "expected an object with a numeric `id`, a string `cmd` and an optional object `args`";

}  // namespace

std::expected<HeadlessShell::Outcome, std::string> HeadlessShell::serve_bridge(const CommandHandler& handler) {
    auto in_flight = std::make_shared<InFlight>();
    start_writer();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::optional<BridgeText> read = read_bridge_text(line);
        if (!read) {
            write_stdout_line(fmt::format("{{\"id\":null,\"err\":{}}}",
                                          compact(json("invalid bridge request: not a JSON text"))));
            continue;
        }
        json& request = read->value;
        // The id goes back as it was written: a JSON number of any size or form.
        const bool id_ok = request.is_object() && request.contains("id") && request["id"].is_number();
        const std::string id_text = id_ok && read->id_text ? *read->id_text : std::string("null");
        const bool args_ok = id_ok && (!request.contains("args") || request["args"].is_object());
        if (!id_ok || !request.contains("cmd") || !request["cmd"].is_string() || !args_ok) {
            write_stdout_line(fmt::format("{{\"id\":{},\"err\":{}}}", id_text,
                                          compact(json(fmt::format("invalid bridge request: {}", request_shape)))));
            continue;
        }

        in_flight->begin();
        auto reply_line = [this, in_flight, id_text](const char* kind) {
            return [this, in_flight, id_text, kind](std::string text) {
                const std::string head = fmt::format("{{\"id\":{},\"{}\":", id_text, kind);
                write_stdout_around(head, std::move(text), "}");
                in_flight->end();
            };
        };
        Call call;
        call.command = request["cmd"].get<std::string>();
        call.payload = request.contains("args") ? std::move(request["args"]) : json::object();
        call.app = self_.lock();
        call.reply = Responder(reply_line("ok"), reply_line("err"), command_without_reply_text(call.command));
        hand_over(std::move(call), handler);
    }
    if (std::cin.bad()) {
        stop_writer();
        return std::unexpected(std::string("cannot read standard input"));
    }
    // Every call has replied, and every line queued so far is written, before the session ends.
    in_flight->wait_idle();
    stop_writer();
    wait_written();
    std::lock_guard lock(out_mutex_);
    if (write_failed_) return std::unexpected(std::string("cannot write to standard output"));
    return Outcome{0};
}

std::expected<HeadlessShell::Outcome, std::string> HeadlessShell::serve_invoke(const HeadlessMode& mode,
                                                                               const CommandHandler& handler) {
    struct Reply {
        bool ok;
        std::string text;
    };
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = promise->get_future();
    Call call;
    call.command = mode.command;
    call.payload = mode.args;
    call.app = self_.lock();
    call.reply = Responder([promise](std::string text) { promise->set_value(Reply{true, std::move(text)}); },
                           [promise](std::string text) { promise->set_value(Reply{false, std::move(text)}); },
                           command_without_reply_text(mode.command));
    hand_over(std::move(call), handler);
    Reply answer = reply.get();
    if (!write_stdout_line(answer.text)) return std::unexpected(std::string("cannot write to standard output"));
    return Outcome{answer.ok ? 0 : 1};
}

}  // namespace kv::shell
