// The headless shell: the bridge protocol, invoke and the command line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/line_reader.hpp"
#include "support/bridge_session.hpp"
#include "support/program.hpp"
#include "support/wait_until.hpp"

using kv::test::Sandbox;
using json = nlohmann::json;

namespace {

std::vector<json> bridge_reply_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

}  // namespace

TEST(Bridge, EveryRequestGetsOneReplyWithItsId) {
    Sandbox box;
    const std::string input =
        "{\"id\": 1, \"cmd\": \"settings_get\", \"args\": {}}\n"
        "{\"id\": 2, \"cmd\": \"settings_get\"}\n"
        "\n"
        "{\"id\": 3, \"cmd\": \"nope\", \"args\": {}}\n"
        "{\"id\": 4, \"cmd\": \"collection_open\", \"args\": {}}\n";
    auto result = box.bridge(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<int, json> by_id;
    for (const json& line : bridge_reply_lines(result.out)) {
        const int id = line.at("id").get<int>();
        EXPECT_FALSE(by_id.contains(id)) << "two replies for id " << id;
        EXPECT_EQ(line.size(), 2u) << line;
        by_id[id] = line;
    }
    ASSERT_EQ(by_id.size(), 4u);
    EXPECT_EQ(by_id[1].at("ok"), by_id[2].at("ok"));
    EXPECT_EQ(by_id[1].at("ok").at("workspaces").at(0).at("name"), "Personal");
    EXPECT_EQ(by_id[3].at("err"), "Command nope not found");
    EXPECT_EQ(by_id[4].at("err"),
              "invalid args `root` for command `collection_open`: command collection_open missing required key root");
}

TEST(Bridge, ASlowCallDoesNotHoldBackAQuickOneAndEndOfInputWaitsForIt) {
    Sandbox box;
    const std::string input =
        "{\"id\": 1, \"cmd\": \"test_sleep\", \"args\": {\"ms\": 3000}}\n"
        "{\"id\": 2, \"cmd\": \"settings_get\", \"args\": {}}\n";
    auto result = box.bridge(input, {{"KELVANORE_TEST_COMMANDS", "1"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto lines = bridge_reply_lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0].at("id"), 2);
    EXPECT_TRUE(lines[0].contains("ok"));
    EXPECT_EQ(lines[1], json::parse(R"({"id": 1, "ok": null})"));
}

// Lines of concurrent calls share writes to standard output: each line stays whole and exact,
// a call's events come in order and before its reply, and the last input line is followed by
// every line still queued.
TEST(Bridge, EventsAndRepliesOfConcurrentCallsKeepTheirOrderAndAreAllWritten) {
    Sandbox box;
    constexpr int calls = 4;
    constexpr int events = 3000;
    const std::vector<std::string> names = {"test:a", "test:b", "test:\"q\"", "test:\u00e9"};
    std::string input;
    for (int c = 0; c < calls; ++c) {
        input += "{\"id\": " + std::to_string(c + 1) + ", \"cmd\": \"test_emit\", \"args\": {\"event\": " +
                 json(names[c]).dump() + ", \"count\": " + std::to_string(events) + "}}\n";
    }
    auto result = box.bridge(input, {{"KELVANORE_TEST_COMMANDS", "1"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<int> next(calls, 0);
    std::vector<bool> replied(calls, false);
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        const json value = json::parse(line);
        if (value.contains("id")) {
            const int c = value.at("id").get<int>() - 1;
            ASSERT_EQ(line, "{\"id\":" + std::to_string(c + 1) + ",\"ok\":null}");
            EXPECT_EQ(next[c], events) << "reply of call " << c + 1 << " before its events";
            replied[c] = true;
            continue;
        }
        const auto c = static_cast<int>(std::find(names.begin(), names.end(), value.at("event")) - names.begin());
        ASSERT_LT(c, calls) << line;
        ASSERT_FALSE(replied[c]) << line;
        ASSERT_EQ(line, "{\"event\":" + json(names[c]).dump(-1, ' ', false) + ",\"payload\":{\"n\":" +
                            std::to_string(next[c]) + "}}");
        ++next[c];
    }
    for (int c = 0; c < calls; ++c) {
        EXPECT_EQ(next[c], events) << "call " << c + 1;
        EXPECT_TRUE(replied[c]) << "call " << c + 1;
    }
}

TEST(Bridge, MalformedRequestLinesAreAnsweredAndServingGoesOn) {
    Sandbox box;
    const std::string input =
        "not json\n"
        "{\"id\": 7}\n"
        "{\"id\": 8, \"cmd\": \"settings_get\", \"args\": [1]}\n"
        "{\"cmd\": \"settings_get\"}\n"
        "{\"id\": 9, \"cmd\": \"settings_get\"}\n";
    auto result = box.bridge(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    auto lines = bridge_reply_lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    const std::string shape =
        "invalid bridge request: expected an object with a numeric `id`, a string `cmd` and an optional object "
        "`args`";
    EXPECT_EQ(lines[0], json::parse(R"({"id": null, "err": "invalid bridge request: not a JSON text"})"));
    EXPECT_EQ(lines[1], (json{{"id", 7}, {"err", shape}}));
    EXPECT_EQ(lines[2], (json{{"id", 8}, {"err", shape}}));
    EXPECT_EQ(lines[3], (json{{"id", nullptr}, {"err", shape}}));
    EXPECT_TRUE(lines[4].contains("ok"));
}

TEST(Bridge, StartUpFailureServesNothing) {
    Sandbox box;
    kv::test::write_file(box.settings_file(), "[");
    auto result = box.bridge("{\"id\": 1, \"cmd\": \"settings_get\"}\n");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "settings_error: invalid app settings\nEOF while parsing a value at line 1 column 1\n");
}

// A start-up failure prints the error's display text and then its detail, which for a broken
// settings.json says where reading stopped; nothing goes to standard output.
TEST(CommandLine, StartUpFailurePrintsTheDisplayTextAndThenTheDetail) {
    struct Case {
        const char* settings;
        const char* err;
    };
    const Case cases[] = {
        {"{\n  \"collectionsRoot\": \"/x\",\n  \"workspaces\": [", 
         "settings_error: invalid app settings\nEOF while parsing a value at line 3 column 17\n"},
        {"{\"a\": 1,}", "settings_error: invalid app settings\ntrailing comma at line 1 column 9\n"},
        {"{\"collectionsRoot\": 5}",
         "settings_error: invalid app settings\ninvalid type: integer `5`, expected a string\n"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        kv::test::write_file(box.settings_file(), c.settings);
        auto result = box.invoke("settings_get");
        EXPECT_EQ(result.exit_code, 3) << c.settings;
        EXPECT_EQ(result.out, "") << c.settings;
        EXPECT_EQ(result.err, c.err) << c.settings;
        // The broken file is left as it was.
        EXPECT_EQ(kv::test::read_file(box.settings_file()), c.settings);
    }
}

TEST(CommandLine, UsageErrors) {
    Sandbox box;
    const std::vector<std::vector<std::string>> bad = {
        {"invoke"}, {"--bridge", "extra"}, {"--automation", "extra"}, {"invoke", "settings_get", "[1]"}, {"invoke", "settings_get", "{"},
        {"serve"}};
    for (const auto& args : bad) {
        auto result = kv::test::run_program(args, box.env());
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("usage: kelvanore --bridge"), std::string::npos) << result.err;
    }
    // Nothing was started: no settings file.
    EXPECT_FALSE(std::filesystem::exists(box.settings_file()));
}

// Without arguments (and with --automation) the program opens its window; with no display it
// stops with the shell's error before anything is set up.
TEST(CommandLine, WindowWithoutADisplayStops) {
    Sandbox box;
    auto env = box.env();
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--automation"}}) {
        auto result = kv::test::run_program(args, env);
        EXPECT_EQ(result.exit_code, 4);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("error while running Kelvanore: ")) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(box.settings_file()));
}

// The headless shell decides each call as the application's page in window "main".
TEST(CommandLine, InvokeDecidesAsTheLocalPage) {
    Sandbox box;
    struct Case {
        std::string command;
        int exit_code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plugin:app|version", 0, "\"0.3.4\"\n"},
        {"plugin:window|minimize", 1, "\"Command plugin:window|minimize not allowed by ACL\"\n"},
        {"plugin:updater|check", 1, "\"Command plugin:updater|check not allowed by ACL\"\n"},
        {"plugin:window|close", 1, "\"Command plugin:window|close is not available in this shell\"\n"},
        {"plugin:menu|new", 1, "\"Command plugin:menu|new is not available in this shell\"\n"},
        {"plugin:dialog|open", 1, "\"Command plugin:dialog|open is not available in this shell\"\n"},
        {"no_such_command", 1, "\"Command no_such_command not found\"\n"},
    };
    for (const Case& c : cases) {
        auto result = box.invoke(c.command);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
        EXPECT_EQ(result.out, c.out) << c.command;
    }
}

namespace {

// A figure of /proc/<pid>/status, in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

// Whether the process has libcurl mapped (the bridge prepares its HTTP client on its own).
bool curl_mapped(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libcurl.so") != std::string::npos) return true;
    }
    return false;
}

// The process's resident memory once its start-up work is done: libcurl mapped and the figure
// steady over a few readings (or a minute passed). The readings are a tenth of a second apart:
// steady is a figure that stays the same over time, so the pause between them is the measure
// itself, not a wait for something to happen.
std::size_t settled_rss(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t last = 0;
    int steady = 0;
    while (std::chrono::steady_clock::now() < give_up && steady < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = status_bytes(pid, "VmRSS");
        steady = curl_mapped(pid) && now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace

// A line far past the bridge's limit is refused as a bad line without being kept: the memory it
// took while read is bounded by the limit and back afterwards, and the next line is served.
TEST(Bridge, ALineFarPastTheLimitIsRefusedInBoundedMemoryAndTheNextLineIsServed) {
    Sandbox box;
    kv::test::BridgeSession bridge(box.env());
    bridge.send(1, "settings_get", json::object());
    auto first = bridge.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(first && first->contains("ok")) << (first ? first->dump() : "no reply");
    const std::size_t rss_before = settled_rss(bridge.pid());
    const std::size_t peak_before = status_bytes(bridge.pid(), "VmHWM");

    constexpr std::size_t limit = kv::shell::max_bridge_line_bytes;
    const std::string chunk(std::size_t{1} << 20, 'x');
    std::string head = "{\"id\": 5, \"cmd\": \"settings_get\", \"args\": {\"pad\": \"";
    ASSERT_EQ(write(bridge.input(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (std::size_t sent = 0; sent < 3 * limit; sent += chunk.size()) {
        ASSERT_EQ(write(bridge.input(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    const std::string tail = "\"}}\n";
    ASSERT_EQ(write(bridge.input(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    bridge.send(2, "settings_get", json::object());

    auto refused = bridge.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (json{{"id", nullptr},
                              {"err", "invalid bridge request: a line longer than " + std::to_string(limit) + " bytes"}}));
    auto served = bridge.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->value("id", 0), 2);
    EXPECT_TRUE(served->contains("ok")) << served->dump();

    // ThreadSanitizer keeps shadow memory for every page the reader touched, which no madvise of
    // the program's gives back: the bound holds for the program's own memory only.
#if !defined(__SANITIZE_THREAD__)
    constexpr std::size_t slack = std::size_t{16} << 20;
    EXPECT_LT(status_bytes(bridge.pid(), "VmRSS"), rss_before + slack);
    EXPECT_LT(status_bytes(bridge.pid(), "VmHWM"), std::max(peak_before, rss_before + limit + slack));
#endif
}

// The bridge loads libcurl and prepares the default client on its own once it is set up, so that
// a first send does not wait for it.
TEST(Bridge, TheDefaultClientIsPreparedAheadWithoutASend) {
    Sandbox box;
    kv::test::BridgeSession bridge(box.env());
    bridge.send(1, "settings_get", json::object());
    auto reply = bridge.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
    EXPECT_TRUE(kv::test::wait_until([&] { return curl_mapped(bridge.pid()); }));
}

// A one-shot invoke runs on the fewest threads: the main one, the context's while it is built,
// and one io thread; no blocking pool starts when its command hands them no job.
TEST(CommandLine, InvokeStartsOnlyTheThreadsItsCommandUses) {
    Sandbox box;
    auto env = box.env();
    env["KELVANORE_TEST_COMMANDS"] = "1";
    kv::test::ChildCommand command({"invoke", "test_sleep", "{\"ms\": 1500}"}, env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(), command.envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::size_t most = 0;
    for (;;) {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(tasks, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            ++n;
        }
        most = std::max(most, n);
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
        // The threads are counted over the whole run, every few milliseconds until it ends: the
        // pause spaces the samples and waits for nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ThreadSanitizer runs a background thread of its own in every process.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t sanitizer_threads = 1;
#else
    constexpr std::size_t sanitizer_threads = 0;
#endif
    EXPECT_GE(most, 2u);
    EXPECT_LE(most, 3u + sanitizer_threads);
}
