#include "shell/headless_shell.hpp"

#include "base/app_error.hpp"
#include "shell/call.hpp"
#include "shell/folders.hpp"
#include "shell/line_reader.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <future>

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

using Tree = nlohmann::ordered_json;

// Builds the parsed value from nlohmann's events (its parser keeps its own stack, no recursion).
class BridgeTextBuilder final : public Tree::json_sax_t {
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

    bool start_object(std::size_t) override { return open(Tree::object()); }
    bool start_array(std::size_t) override { return open(Tree::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skipped_ > 0) return true;
        if (open_.size() == 1) top_key_ = k;
        // Appended without a search (the ordered map's own insert looks through every member);
        // a repeated key is merged when its object closes.
        Members& members = open_.back()->get_ref<Tree::object_t&>();
        members.emplace_back(std::move(k), Tree());
        member_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The place of the next value: the root, a new element, or the member named last.
    Tree* place(Tree&& value) {
        if (open_.empty()) {
            out_.value = std::move(value);
            return &out_.value;
        }
        Tree& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Tree::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    // A value directly in the top-level object: the "id" member's text is kept when a number.
    bool top_member() const { return open_.size() == 1 && open_.front()->is_object() && top_key_ == "id"; }

    bool scalar(Tree&& value) {
        if (skipped_ > 0) return true;
        if (top_member()) out_.id_text.reset();
        place(std::move(value));
        return true;
    }

    bool number(Tree&& value, std::string text) {
        if (skipped_ > 0) return true;
        const bool id = top_member();
        place(std::move(value));
        if (id) out_.id_text = std::move(text);
        return true;
    }

    bool open(Tree&& container) {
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
        if (open_.back()->is_object()) merge_repeated_keys(open_.back()->get_ref<Tree::object_t&>());
        open_.pop_back();
        return true;
    }

    // The object's members in their order, a repeated key in its first place with its last value.
    using Members = std::vector<std::pair<const std::string, Tree>>;
    static void merge_repeated_keys(Tree::object_t& object) {
        Members& members = object;
        const std::size_t n = members.size();
        if (n < 2) return;
        if (n <= 8) {
            bool repeated = false;
            for (std::size_t i = 1; i < n && !repeated; ++i) {
                for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
            }
            if (!repeated) return;
        }
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
        // for each member, the member whose value its key keeps (the last of its key), or n for
        // a member that a first one of its key replaces
        std::vector<std::size_t> taken(n);
        bool repeated = false;
        for (std::size_t k = 0; k < n;) {
            std::size_t end = k + 1;
            while (end < n && members[order[end]].first == members[order[k]].first) ++end;
            taken[order[k]] = order[end - 1];
            for (std::size_t j = k + 1; j < end; ++j) taken[order[j]] = n;
            repeated = repeated || end - k > 1;
            k = end;
        }
        if (!repeated) return;
        Tree::object_t merged;
        Members& out = merged;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (taken[i] != n) out.emplace_back(members[i].first, std::move(members[taken[i]].second));
        }
        object = std::move(merged);
    }

    BridgeText out_;
    std::vector<Tree*> open_;   // the arrays and objects being filled, outermost first
    Tree* member_ = nullptr;
    std::string top_key_;
    std::size_t skipped_ = 0;   // levels open below the kept ones
};

}  // namespace

std::optional<BridgeText> read_bridge_text(std::string_view text) {
    BridgeTextBuilder builder;
    if (!Tree::sax_parse(text, &builder)) return std::nullopt;
    return builder.take();
}

HeadlessShell::HeadlessShell(std::string identifier) : identifier_(std::move(identifier)) {}

FolderResult HeadlessShell::home_dir() const { return xdg_home_dir(); }
FolderResult HeadlessShell::app_config_dir() const { return xdg_config_dir(identifier_); }
FolderResult HeadlessShell::app_data_dir() const { return xdg_data_dir(identifier_); }

namespace {

// True when the name's JSON string form is the name between quotes: printable ASCII without
// quote or backslash, which the JSON writer leaves as they are.
bool plain_json_string(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

bool HeadlessShell::write_stdout_line(std::string_view line) { return out_.write(LineWriter::Kind::reply, {line}); }

HeadlessShell::~HeadlessShell() { out_.stop(); }

void HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
    emit_line(event, payload_json, LineWriter::Kind::event);
}

void HeadlessShell::emit_lossy(std::string_view event, std::string_view payload_json) {
    emit_line(event, payload_json, LineWriter::Kind::lossy_event);
}

void HeadlessShell::emit_line(std::string_view event, std::string_view payload_json, LineWriter::Kind kind) {
    // Names are short constants: written between quotes directly, through the JSON writer only
    // when one needs escaping.
    const bool plain = plain_json_string(event);
    const std::string quoted = plain ? std::string() : compact(json(std::string(event)));
    if (events_to_stdout_) {
        if (plain) {
            out_.write(kind, {"{\"event\":\"", event, "\",\"payload\":", payload_json, "}"});
        } else {
            out_.write(kind, {"{\"event\":", quoted, ",\"payload\":", payload_json, "}"});
        }
        return;
    }
    // With `invoke`, standard output carries the reply alone; events go to standard error.
    std::string line = plain ? fmt::format("{{\"event\":\"{}\",\"payload\":{}}}", event, payload_json)
                             : fmt::format("{{\"event\":{},\"payload\":{}}}", quoted, payload_json);
    std::lock_guard lock(err_mutex_);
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
    std::set<std::uint64_t> calls;  // the numbers of the calls in flight, in the order they came
    std::uint64_t next = 0;

    std::uint64_t begin() {
        std::lock_guard lock(mutex);
        calls.insert(next);
        return next++;
    }
    // Whether a call that came after this one still waits for its reply: the front end sent it
    // without waiting for this reply, so more replies are coming soon. (A call by call front end
    // waits for each reply, a slow call of its own in flight or not.)
    bool later_in_flight(std::uint64_t call) {
        std::lock_guard lock(mutex);
        return !calls.empty() && *calls.rbegin() > call;
    }
    void end(std::uint64_t call) {
        std::lock_guard lock(mutex);
        calls.erase(call);
        if (calls.empty()) idle.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return calls.empty(); });
    }
};

constexpr std::string_view request_shape =
    "expected an object with a numeric `id`, a string `cmd` and an optional object `args`";

constexpr std::string_view stdout_failed = "cannot write to standard output";

const std::string too_long_text =
    fmt::format("invalid bridge request: a line longer than {} bytes", max_bridge_line_bytes);

}  // namespace

std::expected<HeadlessShell::Outcome, std::string> HeadlessShell::serve_bridge(const CommandHandler& handler) {
    auto in_flight = std::make_shared<InFlight>();
    out_.start();
    LineReader input(STDIN_FILENO);
    std::string_view line;
    LineReader::Got got;
    while ((got = input.next(line)) == LineReader::Got::line || got == LineReader::Got::too_long) {
        if (got == LineReader::Got::too_long) {
            // Its id is in the part that was not kept: the reply is a bad line's, without one.
            write_stdout_line(fmt::format("{{\"id\":null,\"err\":{}}}", compact(json(too_long_text))));
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        std::optional<BridgeText> read = read_bridge_text(line);
        if (!read) {
            write_stdout_line(fmt::format("{{\"id\":null,\"err\":{}}}",
                                          compact(json("invalid bridge request: not a JSON text"))));
            continue;
        }
        Tree& request = read->value;
        // The id goes back as it was written: a JSON number of any size or form.
        const bool id_ok = request.is_object() && request.contains("id") && request["id"].is_number();
        const std::string id_text = id_ok && read->id_text ? *read->id_text : std::string("null");
        const bool args_ok = id_ok && (!request.contains("args") || request["args"].is_object());
        if (!id_ok || !request.contains("cmd") || !request["cmd"].is_string() || !args_ok) {
            write_stdout_line(fmt::format("{{\"id\":{},\"err\":{}}}", id_text,
                                          compact(json(fmt::format("invalid bridge request: {}", request_shape)))));
            continue;
        }

        const std::uint64_t number = in_flight->begin();
        auto reply_line = [this, in_flight, id_text, number](const char* kind) {
            return [this, in_flight, id_text, number, kind](std::string text) {
                const std::string head = fmt::format("{{\"id\":{},\"{}\":", id_text, kind);
                // A reply with more of a burst to come may wait for the others; the one the
                // front end waits for goes out at once.
                out_.write_reply(head, std::move(text), "}", in_flight->later_in_flight(number));
                in_flight->end(number);
            };
        };
        Call call;
        call.command = request["cmd"].get<std::string>();
        call.payload = request.contains("args") ? std::move(request["args"]) : Tree::object();
        call.app = self_.lock();
        call.reply = Responder(reply_line("ok"), reply_line("err"), command_without_reply_text(call.command));
        hand_over(std::move(call), handler);
    }
    if (got == LineReader::Got::failed) {
        out_.stop();
        return std::unexpected(std::string("cannot read standard input"));
    }
    // Every call has replied, and every line queued so far is written, before the session ends.
    in_flight->wait_idle();
    out_.stop();
    out_.wait_written();
    if (out_.failed()) return std::unexpected(std::string(stdout_failed));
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
    // The reply is handed over whole: a large one is written from its own buffer, not copied
    // into the writer's line first (`invoke collection_open` of 10,000 requests: 3,100 page faults
    // instead of 5,700, 1.37 s instead of 1.78 s start to exit; bench_collection_open --outside
    // only, taskset -c 0,1, medians of 5 on a loaded machine).
    if (!out_.write_reply({}, std::move(answer.text), {})) return std::unexpected(std::string(stdout_failed));
    return Outcome{answer.ok ? 0 : 1};
}

}  // namespace kv::shell
