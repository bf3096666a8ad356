// Hidden commands for the program's own tests, registered only when KELVANORE_TEST_COMMANDS=1
// is set at start.

#include <chrono>

#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "base/json_write.hpp"
#include "http/download.hpp"

namespace kv::commands {

// ---- test_fetch_url_text: the text download through the program ----------------------------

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

}  // namespace

void add_test_commands(CommandTable& table) {
    table.add(command("test_sleep", none, args(id("ms")), &test_sleep));
    table.add(command("test_fetch_url_text", none, args(text("url")), &test_fetch_url_text));
}

}  // namespace kv::commands
