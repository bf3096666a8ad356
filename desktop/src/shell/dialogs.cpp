/*
 * Turns the JSON arguments of a dialog command into a typed, bounded DialogRequest, writes such a
 * request back as JSON, and answers requests from a prepared file instead of a real dialog.
 * read_dialog_request stops at the first bad argument and returns its error text. ScriptedDialogs
 * must be loaded first; each answer call then logs the request through dialog_request_json and
 * hands out the next entry. Failures handled here come back as the error side of std::expected.
 */
#include "shell/dialogs.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json_text.hpp"

namespace kv::shell {

namespace {

using json = nlohmann::json;

// Bounds of what a page may ask a dialog to show.
constexpr std::size_t max_filters = 64;
// Counted per filter, not over all filters together.
constexpr std::size_t max_extensions = 64;
// Measured in bytes, not characters: a string of 65536 bytes passes and one of 65537 is refused.
// It holds for each text separately.
constexpr std::size_t max_text = 64 * 1024;
constexpr std::size_t max_answers_bytes = 1024 * 1024;

// The command comes first as a parameter but second in the text, for example: invalid args `title`
// for command `plugin:dialog|open`: expected a string.
std::string key_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

// An optional member: absent and null alike give nothing.
const json* optional_member(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    // The pointer leads into args and is good only while args lives unchanged.
    return &*it;
}

// There are three outcomes: an error, an empty optional for an absent or null member, or the text.
// A string that is too long gets the same error as a value of another type.
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command, const json& args,
                                                                     std::string_view key) {
    const json* v = optional_member(args, key);
    if (v == nullptr) return std::optional<std::string>{};
    // The type test must come first, since get_ref throws on a value that is not a string. get_ref
    // also lets the size be checked before the text is copied.
    if (!v->is_string() || v->get_ref<const std::string&>().size() > max_text) {
        return std::unexpected(key_error(command, key, "a string"));
    }
    return std::optional<std::string>(v->get<std::string>());
}

// An absent or null flag counts as false. Other types are not converted, so 1 or "true" is an
// error.
std::expected<bool, std::string> optional_flag(std::string_view command, const json& args, std::string_view key) {
    const json* v = optional_member(args, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return std::unexpected(key_error(command, key, "a boolean"));
    return v->get<bool>();
}

// All or nothing: one bad entry refuses the whole list. Each filter needs both name and
// extensions, though extensions may be an empty array.
std::expected<std::vector<DialogFilter>, std::string> read_filters(std::string_view command, const json& args) {
    std::vector<DialogFilter> filters;
    const json* v = optional_member(args, "filters");
    if (v == nullptr) return filters;
    const std::string expected = "an array of {name, extensions}";
    if (!v->is_array() || v->size() > max_filters) return std::unexpected(key_error(command, "filters", expected));
    for (const json& f : *v) {
        if (!f.is_object()) return std::unexpected(key_error(command, "filters", expected));
        auto name = f.find("name");
        auto extensions = f.find("extensions");
        if (name == f.end() || !name->is_string() || extensions == f.end() || !extensions->is_array() ||
            extensions->size() > max_extensions || name->get_ref<const std::string&>().size() > max_text) {
            return std::unexpected(key_error(command, "filters", expected));
        }
        DialogFilter filter{name->get<std::string>(), {}};
        for (const json& e : *extensions) {
            if (!e.is_string() || e.get_ref<const std::string&>().size() > max_text) {
                return std::unexpected(key_error(command, "filters", expected));
            }
            filter.extensions.push_back(e.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

// command is the bare name, such as "open"; the full form is used only in error texts. The title
// is read before the branch because all three kinds share it.
std::expected<DialogRequest, std::string> read_dialog_request(std::string_view command, const json& args) {
    DialogRequest request;
    const std::string full = fmt::format("plugin:dialog|{}", command);
    if (!args.is_object()) return std::unexpected(fmt::format("invalid args for command `{}`: expected an object", full));
    auto title = optional_text(full, args, "title");
    if (!title) return std::unexpected(title.error());
    request.title = std::move(*title);
    if (command == "message") {
        request.kind = DialogRequest::Kind::message;
        auto message = args.find("message");
        // Unlike the optional members, a null message is an error, with the same text as a missing
        // one.
        if (message == args.end() || message->is_null()) {
            return std::unexpected(
                fmt::format("invalid args `message` for command `{}`: command {} missing required key message", full, full));
        }
        if (!message->is_string() || message->get_ref<const std::string&>().size() > max_text) {
            return std::unexpected(key_error(full, "message", "a string"));
        }
        request.message = message->get<std::string>();
        auto kind = optional_text(full, args, "kind");
        if (!kind) return std::unexpected(kind.error());
        // kind wraps an optional inside an expected: *kind is the optional and **kind its text. An
        // absent kind passes and leaves request.level empty.
        if (*kind && **kind != "info" && **kind != "warning" && **kind != "error") {
            return std::unexpected(key_error(full, "kind", "\"info\", \"warning\" or \"error\""));
        }
        request.level = std::move(*kind);
        return request;
    }
    // Any command other than "message" and "save" is read as open, so the caller has to pass only
    // dialog commands.
    request.kind = command == "save" ? DialogRequest::Kind::save : DialogRequest::Kind::open;
    auto default_path = optional_text(full, args, "defaultPath");
    if (!default_path) return std::unexpected(default_path.error());
    request.default_path = std::move(*default_path);
    auto filters = read_filters(full, args);
    if (!filters) return std::unexpected(filters.error());
    request.filters = std::move(*filters);
    // For a save these two members are not looked at, so even a wrongly typed "multiple" causes no
    // error there.
    if (request.kind == DialogRequest::Kind::open) {
        auto directory = optional_flag(full, args, "directory");
        if (!directory) return std::unexpected(directory.error());
        auto multiple = optional_flag(full, args, "multiple");
        if (!multiple) return std::unexpected(multiple.error());
        request.directory = *directory;
        request.multiple = *multiple;
    }
    return request;
}

// Optional members that were not given are left out rather than written as null. A message "Done"
// without title or kind gives {"args":{"message":"Done"},"cmd":"message"}, with keys sorted
// because this json type orders them by name.
json dialog_request_json(const DialogRequest& request) {
    json out = json::object();
    const char* kind = request.kind == DialogRequest::Kind::open   ? "open"
                       : request.kind == DialogRequest::Kind::save ? "save"
                                                                   : "message";
    out["cmd"] = kind;
    json args = json::object();
    if (request.title) args["title"] = *request.title;
    if (request.kind == DialogRequest::Kind::message) {
        args["message"] = request.message;
        if (request.level) args["kind"] = *request.level;
    } else {
        if (request.default_path) args["defaultPath"] = *request.default_path;
        if (request.kind == DialogRequest::Kind::open) {
            args["directory"] = request.directory;
            args["multiple"] = request.multiple;
        }
        // Started as an explicit array so that a request without filters gives [] and not null.
        json filters = json::array();
        for (const DialogFilter& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        args["filters"] = std::move(filters);
    }
    out["args"] = std::move(args);
    return out;
}

std::expected<std::shared_ptr<ScriptedDialogs>, std::string> ScriptedDialogs::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read the scripted dialog answers {}", file.string()));
    // One byte more than the limit is asked for, so that a file that is too long shows itself
    // without being read in full: 1048576 bytes pass, 1048577 do not.
    std::string text(max_answers_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A shorter file sets the stream's fail bit, which is expected here; gcount gives the real
    // length, and the resize cuts off the unused zero bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_answers_bytes) return std::unexpected(std::string("the scripted dialog answers exceed 1 MiB"));
    auto parsed = base::parse_json_value(text);
    if (!parsed || !parsed->is_array()) {
        return std::unexpected(std::string("the scripted dialog answers are not a JSON array"));
    }
    auto dialogs = std::make_shared<ScriptedDialogs>();
    // File order is the order of the answers. An empty array loads without error, and the first
    // request then finds no answer left.
    for (json& answer : *parsed) dialogs->answers_.push_back(std::move(answer));
    // Example: "answers.json" is logged to "answers.json.calls" beside it.
    dialogs->log_ = file.string() + ".calls";
    return dialogs;
}

std::expected<json, std::string> ScriptedDialogs::answer(const DialogRequest& request) {
    // One lock covers both the log and next_, so that with concurrent calls the order of the
    // logged lines agrees with the order in which answers are handed out.
    std::lock_guard lock(mutex_);
    {
        // The inner block closes the stream, and so flushes the line, before an answer is
        // returned. Logging comes before the check below, so a request that finds no answer left
        // is logged too. Append mode keeps the lines of earlier runs.
        std::ofstream log(log_, std::ios::binary | std::ios::app);
        log << dialog_request_json(request).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    if (next_ >= answers_.size()) return std::unexpected(std::string("no scripted dialog answer is left"));
    // next_ moves on only when an answer is given; the entry is copied out and stays in answers_.
    return answers_[next_++];
}

}  // namespace kv::shell
