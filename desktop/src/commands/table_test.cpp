// Hidden commands for the program's own tests, registered only when KELVANORE_TEST_COMMANDS=1
// is set at start: a sleep, events on demand and the text download here, variable resolution and
// captures in table_test_resolve.cpp, the script sides of a send in table_test_script.cpp.

#include <chrono>

#include <fmt/format.h>

#include "base/json_write.hpp"
#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "commands/table_test_records.hpp"
#include "http/download.hpp"

namespace kv::commands {

namespace {
struct DownloadedText {
    std::string text;
};
}  // namespace

template <>
struct ReplyForm<DownloadedText> {
    static ReplyText write(DownloadedText downloaded) { return base::to_json_text(downloaded.text); }
};

namespace {

// Replies the downloaded text as a JSON string, or the download's error.
base::Task<base::Result<DownloadedText>> test_fetch_url_text(Context c, std::string url) {
    auto download = http::fetch_url_text(*c.runtime, std::move(url));
    base::Result<std::string> text = co_await std::move(download);
    if (!text) co_return base::fail(std::move(text.error()));
    co_return DownloadedText{std::move(*text)};
}

}  // namespace

namespace {

// Replies null after the given number of milliseconds, without holding a worker thread.
base::Task<base::Result<std::nullptr_t>> test_sleep(Context c, std::uint64_t ms) {
    co_await c.runtime->sleep_for(std::chrono::milliseconds(ms));
    co_return nullptr;
}

// Emits `count` events named `event` to the front end, in order, with payloads {"n": 0, 1, ...}.
base::Task<base::Result<std::nullptr_t>> test_emit(Context c, std::string event, std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n) c.app->emit(event, fmt::format("{{\"n\":{}}}", n));
    co_return nullptr;
}

}  // namespace

void add_test_commands(CommandTable& table) {
    table.add(command("test_sleep", none, args(id("ms")), &test_sleep));
    table.add(command("test_emit", H, args(text("event"), id("count")), &test_emit));
    add_resolution_test_commands(table);
    add_script_test_commands(table);
    table.add(command("test_fetch_url_text", none, args(text("url")), &test_fetch_url_text));
}

}  // namespace kv::commands
