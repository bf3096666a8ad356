// The dispatcher and the argument readers, through the program and in process.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/dispatch.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"
#include "support/program.hpp"

using kv::test::Sandbox;
using json = nlohmann::json;

namespace {

// The JSON text of a call-error reply: a JSON string.
std::string error_string(const std::string& text) { return json(text).dump() + "\n"; }

// The reply of a built command whose arguments were read and whose root /x does not exist.
const std::string missing_x_reply =
    "{\"code\":\"io_error\",\"detail\":\"No such file or directory (os error 2)\",\"message\":\"cannot access /x\"}\n";

// The expected command names, held here as a plain list. A command's index in it doubles as the
// call id in the first test, so the order is free but a name must appear once only. A command
// added to or dropped from the program needs the same edit here and in the count of 55 below.
const std::vector<std::string> all_commands = {
    "settings_get", "collections_root_set", "onboarding_use_default", "workspace_add", "workspace_remove",
    "workspace_rename", "workspace_select", "workspace_scan", "update_check", "update_install", "collection_open",
    "collection_reload", "collection_create", "collection_delete", "collection_meta_save", "request_save",
    "request_rename", "request_move", "request_duplicate", "request_delete", "environment_save",
    "environment_delete", "environment_import", "secret_set", "request_send", "request_cancel", "cookies_get",
    "cookie_set", "cookie_delete", "cookies_clear", "tls_profile_save", "tls_profile_delete", "workspace_import",
    "workspace_export", "collection_export", "collection_export_docs", "collection_sync_openapi",
    "request_import", "import_file", "import_source", "import_url", "mock_start", "mock_stop", "mock_exchange",
    "mock_clear", "mock_record", "mock_recordings", "mock_resolve_recording", "sync_status", "sync_preview",
    "sync_apply", "sync_diff", "sync_configure", "sync_test", "workspace_from_remote"};

}  // namespace

// Sends each name with empty arguments in one batch and only asks that the answer is not the "not
// found" text. A command that complains about a missing key has still proved that it is known, so
// no command needs valid arguments here.
TEST(Dispatch, EveryCommandOfTheTableIsKnownAndOthersAreNot) {
    // The set folds duplicates, so a name listed twice lowers the count just as a lost one does.
    // The check comes first because ids are list positions and the later checks rely on the list.
    ASSERT_EQ(std::set<std::string>(all_commands.begin(), all_commands.end()).size(), 55u);
    Sandbox box;
    std::string input;
    for (std::size_t i = 0; i < all_commands.size(); ++i) {
        // Doubled braces are fmt's escape for a single one: for i = 0 the line is
        // {"id":0,"cmd":"settings_get","args":{}}. Each call is one line of input.
        input += fmt::format("{{\"id\":{},\"cmd\":\"{}\",\"args\":{{}}}}\n", i, all_commands[i]);
    }
    // The list uses ids 0 to 54, so 1000 cannot be mistaken for an index into it.
    input += "{\"id\":1000,\"cmd\":\"test_sleep\",\"args\":{\"ms\":0}}\n";
    auto result = box.bridge(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::size_t replies = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const json reply = json::parse(line);
        // Replies are matched to calls by id and not by position, so the test holds in whatever
        // order they come back.
        const auto id = reply.at("id").get<std::size_t>();
        ++replies;
        if (id == 1000) {
            EXPECT_EQ(reply.at("err"), "Command test_sleep not found") << "test commands are off by default";
            continue;
        }
        // The choice rests on which key is present, not on its value, so an ok that carries null
        // still counts as ok. The contains test has to come first, because operator[] on a const
        // json object does not insert a missing key and requires it to exist.
        const json answer = reply.contains("ok") ? reply["ok"] : reply["err"];
        EXPECT_NE(answer, json(fmt::format("Command {} not found", all_commands.at(id)))) << line;
    }
    // The loop only judges lines that arrived; this count, 55 commands plus test_sleep, makes a
    // call that got no answer fail the test.
    EXPECT_EQ(replies, all_commands.size() + 1);
}

// Pins the exact output for one call at a time. A fault in the call itself is answered with a JSON
// string, while a body that ran and failed answers with an object holding code, detail and
// message, so the shape of the reply shows how far the call got.
TEST(Dispatch, RepliesOfTheCallItself) {
    struct Case {
        std::string command;
        std::string args;
        std::string reply;
    };
    // The cases fix several rules. Names match exactly, so another letter case or a trailing space
    // is unknown, and the space is echoed, giving two before "not". Unknown keys are ignored.
    // Reading stops at the first bad argument: request_save with root 5 also lacks its request,
    // yet only root is named. Numbers are not converted: 70000 exceeds the u16 limit of 65535, and
    // 1.0 is refused as a floating point value although it is whole. Null passes only where the
    // argument is optional.
    const std::vector<Case> cases = {
        {"collection_open", "{}",
         error_string("invalid args `root` for command `collection_open`: command collection_open missing required "
                      "key root")},
        {"Settings_get", "{}", error_string("Command Settings_get not found")},
        {"settings_get ", "{}", error_string("Command settings_get  not found")},
        {"environment_delete", R"({"root":"/x","name":"n","unknown":[1]})", missing_x_reply},
        {"workspace_add", R"({"root":"/x"})",
         error_string("invalid args `name` for command `workspace_add`: command workspace_add missing required key "
                      "name")},
        {"environment_save", R"({"root":"/x","environment":{"name":"Dev"}})", missing_x_reply},
        {"environment_save", R"({"root":"/x","previousName":null,"environment":{"name":"Dev"}})", missing_x_reply},
        {"request_cancel", "{}",
         error_string("invalid args `sendId` for command `request_cancel`: command request_cancel missing required "
                      "key sendId")},
        {"mock_clear", "{}",
         error_string("invalid args `sessionId` for command `mock_clear`: command mock_clear missing required key "
                      "sessionId")},
        {"mock_start", R"({"root":"/x","port":70000})",
         error_string("invalid args `port` for command `mock_start`: invalid value: integer `70000`, expected u16")},
        {"mock_start", R"({"root":"/x","port":1.0})",
         error_string("invalid args `port` for command `mock_start`: invalid type: floating point `1.0`, expected "
                      "u16")},
        {"mock_exchange", R"({"id":-1,"sessionId":1})",
         error_string("invalid args `id` for command `mock_exchange`: invalid value: integer `-1`, expected u64")},
        {"mock_start", R"({"root":"/x","port":80,"mode":"mock","record":"yes"})",
         error_string("invalid args `record` for command `mock_start`: invalid type: string \"yes\", expected a "
                      "boolean")},
        {"request_send", R"({"root":"/x","request":{"name":"n","method":"GET","url":"u"},"globals":{},"runtime":null,"sendId":"s"})",
         error_string("invalid args `runtime` for command `request_send`: invalid type: null, expected a map")},
        {"request_send", R"({"root":"/x","request":{"name":"n","method":"GET","url":"u"},"globals":[],"runtime":{},"sendId":"s"})",
         error_string("invalid args `globals` for command `request_send`: invalid type: sequence, expected a map")},
        {"request_send", R"({"root":"/x","request":{"name":"n","method":"GET","url":"u"},"globals":{},"runtime":{"a":1},"sendId":"s"})",
         error_string("invalid args `runtime` for command `request_send`: invalid type: integer `1`, expected a "
                      "string")},
        // A null environment is read as none: the body runs and finds no folder.
        {"request_send", R"({"root":"/x","request":{"name":"n","method":"GET","url":"u"},"environment":null,"globals":{},"runtime":{},"sendId":"s"})",
         "{\"code\":\"io_error\",\"detail\":\"No such file or directory (os error 2)\",\"message\":\"cannot access /x\"}\n"},
        {"request_save", R"({"root":5})",
         error_string("invalid args `root` for command `request_save`: invalid type: integer `5`, expected a "
                      "string")},
        {"request_save", R"({"root":"/x","requestPath":"a.yaml"})",
         error_string("invalid args `request` for command `request_save`: command request_save missing required key "
                      "request")},
        {"collection_open", R"({"root":null})",
         error_string("invalid args `root` for command `collection_open`: invalid type: null, expected a string")},
        // A null config is read as none: the body runs and finds no folder.
        {"sync_configure", R"({"root":"/x","config":null})",
         "{\"code\":\"io_error\",\"detail\":\"No such file or directory (os error 2)\",\"message\":\"cannot access /x\"}\n"},
        {"sync_test", R"({"root":"/x","config":null})",
         error_string("invalid args `config` for command `sync_test`: invalid type: null, expected struct "
                      "SyncConfigDto")},
        {"tls_profile_save", R"({"profile":{"domain":"a"}})",
         error_string("invalid args `profile` for command `tls_profile_save`: missing field `certificatePath`")},
    };
    Sandbox box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto result = box.invoke(c.command, c.args);
        EXPECT_EQ(result.out, c.reply);
        // Call errors and body errors alike end the program with 1; the exit code does not tell
        // them apart.
        EXPECT_EQ(result.exit_code, 1);
    }
    // The optional session id of mock_stop: null and a missing key alike read as none, and with no
    // session running the reply is an empty list.
    for (const char* args : {R"({"sessionId":null})", "{}"}) {
        SCOPED_TRACE(std::string("mock_stop ") + args);
        auto result = box.invoke("mock_stop", args);
        EXPECT_EQ(result.out, "[]\n");
        EXPECT_EQ(result.exit_code, 0);
    }
}

namespace {

// The least a call needs as its shell: each folder lookup fails with the text "none" and events
// are dropped. A command run on it can therefore not depend on the application's folders.
class TestShell final : public kv::shell::Shell {
public:
    kv::shell::FolderResult app_config_dir() const override { return std::unexpected(std::string("none")); }
    kv::shell::FolderResult app_data_dir() const override { return std::unexpected(std::string("none")); }
    kv::shell::FolderResult home_dir() const override { return std::unexpected(std::string("none")); }
    void emit(std::string_view, std::string_view) override {}
};

// Which of the responder's two callbacks ran, and the JSON text it was given. The text has no
// closing newline, unlike the program's output in the tests above.
struct DispatchReply {
    bool ok;
    std::string text;
};

// Dispatches one call in process and waits for its reply; nullopt when the call was not taken.
std::optional<DispatchReply> call_in_process(const std::string& command, kv::shell::Payload payload) {
    // Each call gets its own runtime. It is a local of this function, so it lives until the reply
    // has been taken from the future below.
    kv::base::Runtime runtime(2, 1);
    // The test that dispatches test_sleep passes true here instead.
    const kv::commands::CommandTable table = kv::commands::make_command_table(false);
    // A promise can be moved but not copied, and both callbacks need this one, so they share it
    // through a pointer. A second set_value would throw, so the callbacks count on the responder
    // to let only one reply through.
    auto promise = std::make_shared<std::promise<DispatchReply>>();
    auto future = promise->get_future();
    kv::shell::Call call;
    call.command = command;
    call.payload = std::move(payload);
    // Nothing registers an application state with this shell, which is what the missing-state test
    // below depends on.
    call.app = std::make_shared<TestShell>();
    call.reply = kv::shell::Responder([promise](std::string t) { promise->set_value({true, std::move(t)}); },
                                      [promise](std::string t) { promise->set_value({false, std::move(t)}); });
    // A call that was not taken gets no reply, so the function must return before it waits on the
    // future.
    if (!kv::commands::dispatch_command(runtime, table, call)) return std::nullopt;
    // Blocks until one of the callbacks has run, so the helper suits only commands that do reply.
    return future.get();
}

}  // namespace

// Three calls tell the stages of a dispatch apart: bytes where named arguments are needed, a state
// that is not there, and a command that needs no state and gets as far as its body. The last call
// checks a name outside the table.
TEST(Dispatch, RawPayloadsAndMissingStateFailTheCall) {
    auto bytes = call_in_process("collection_reload", kv::shell::RawPayload{{1, 2, 3}});
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->ok);
    EXPECT_EQ(bytes->text, json("invalid args `root` for command `collection_reload`: command collection_reload "
                                "expected a value for key root but the IPC call used a bytes payload")
                               .dump());

    // The state is looked up before any argument is read.
    auto no_state = call_in_process("collection_open", kv::shell::RawPayload{});
    ASSERT_TRUE(no_state);
    EXPECT_FALSE(no_state->ok);
    // The payload is raw here too and would have failed on root, so getting the state text instead
    // of the bytes text is what proves the order.
    EXPECT_EQ(no_state->text, json("state not managed for field `state` on command `collection_open`. Register the "
                                   "application state with the shell before using this command")
                                  .dump());

    // A command that does not use the state runs without it.
    auto without_state = call_in_process("collection_reload", json{{"root", "/x"}});
    ASSERT_TRUE(without_state);
    // The raw string needs its own delimiter j, because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(without_state->text,
              R"j({"code":"io_error","detail":"No such file or directory (os error 2)","message":"cannot access /x"})j");

    // An unknown name is reported through the return value of dispatch_command, which the helper
    // turns into nullopt.
    EXPECT_FALSE(call_in_process("no_such_command", json::object()));
}

TEST(Dispatch, ACallWhoseTaskEndsWithoutReplyingIsAnsweredWithAnError) {
    const kv::commands::CommandTable table = kv::commands::make_command_table(true);
    auto promise = std::make_shared<std::promise<DispatchReply>>();
    // Promise and future sit outside the block, because the reply is only due while the runtime
    // inside it is being torn down.
    auto future = promise->get_future();
    {
        // Locals are destroyed in reverse order, so call and its copy of the responder go first
        // and the runtime after them. What is left of the responder then goes with the task.
        kv::base::Runtime runtime(1, 1);
        kv::shell::Call call;
        call.command = "test_sleep";
        // One hour in milliseconds, far longer than the block lasts, so the sleep cannot finish
        // and send a normal reply.
        call.payload = json{{"ms", 3'600'000}};
        call.app = std::make_shared<TestShell>();
        call.reply = kv::shell::Responder([promise](std::string t) { promise->set_value({true, std::move(t)}); },
                                          [promise](std::string t) { promise->set_value({false, std::move(t)}); },
                                          kv::shell::command_without_reply_text("test_sleep"));
        ASSERT_TRUE(kv::commands::dispatch_command(runtime, table, call));
        // The runtime ends with the call still asleep: its task is destroyed, never resumed.
    }
    const DispatchReply reply = future.get();
    EXPECT_FALSE(reply.ok);
    // The text is the one handed to the responder as its third argument, delivered through the
    // error callback as a JSON string.
    EXPECT_EQ(reply.text, json("command test_sleep ended without a reply").dump());
}

// Copies of a responder share one answered state. The first reply through any copy closes it for
// all of them, and the fallback text is sent only when the last copy goes with no reply made.
TEST(Responder, OnlyTheFirstReplyCountsAndTheLastCopyAnswersWhenNoneCame) {
    struct Case {
        int replies_before_drop;  // 0: none, 1: ok, 2: ok then error
        bool has_unanswered_text;
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {0, true, {"err:\"command c ended without a reply\""}},
        {0, false, {}},
        {1, true, {"ok:1"}},
        {2, true, {"ok:1"}},
    };
    for (const Case& c : cases) {
        // Declared outside the block, since the callbacks hold it by reference and the last copy
        // may still call one as the block ends.
        std::vector<std::string> delivered;
        {
            kv::shell::Responder first([&](std::string t) { delivered.push_back("ok:" + t); },
                                       [&](std::string t) { delivered.push_back("err:" + t); },
                                       c.has_unanswered_text ? kv::shell::command_without_reply_text("c") : "");
            kv::shell::Responder copy = first;
            if (c.replies_before_drop >= 1) copy.ok("1");
            // The second reply goes through the other copy, so the case with 2 shows that the
            // answered state is shared: "ok:1" stays the only entry.
            if (c.replies_before_drop >= 2) first.error("2");
            { kv::shell::Responder gone = std::move(first); }
            // At this point one owner has been moved away and destroyed but copy remains, so the
            // fallback must not have been sent: with no reply made the list is still empty.
            EXPECT_EQ(delivered.size(), c.replies_before_drop >= 1 ? 1u : 0u) << "a copy is still alive";
        }
        // Compared after the block, when copy is gone too; for the first case this is the moment
        // the error text has appeared.
        EXPECT_EQ(delivered, c.delivered);
    }
}

// An exception that leaves a call's task has two effects, both checked here: the caller gets an
// error reply carrying the exception's text, and a line goes to stderr.
TEST(Dispatch, AnExceptionThatEscapesACallsTaskIsAnsweredAndReported) {
    kv::commands::CommandTable table;
    // Reading the arguments is outside the body's own guard: a throw there escapes the call's task.
    table.add(kv::commands::CommandEntry{
        "boom", kv::commands::none, nullptr,
        [](const void*, const kv::commands::ArgSource&) -> std::expected<kv::commands::BodyCall, std::string> {
            throw std::runtime_error("escaped on purpose");
        }});
    auto promise = std::make_shared<std::promise<DispatchReply>>();
    auto future = promise->get_future();
    // Capturing starts before the runtime exists and is read after it has ended, so a report made
    // at any point of its life is included.
    testing::internal::CaptureStderr();
    {
        kv::base::Runtime runtime(1, 1);
        kv::shell::Call call;
        call.command = "boom";
        call.app = std::make_shared<TestShell>();
        call.reply = kv::shell::Responder([promise](std::string t) { promise->set_value({true, std::move(t)}); },
                                          [promise](std::string t) { promise->set_value({false, std::move(t)}); },
                                          kv::shell::command_without_reply_text("boom"));
        ASSERT_TRUE(kv::commands::dispatch_command(runtime, table, call));
        // Waiting inside the block shows that the reply comes while the runtime is still alive,
        // not from its teardown as in the sleeping call above.
        const DispatchReply reply = future.get();
        EXPECT_FALSE(reply.ok);
        // This wording differs from the fallback text given to the responder, so it also proves
        // that the exception was answered before the last copy was dropped.
        EXPECT_EQ(reply.text, json("command boom failed unexpectedly: escaped on purpose").dump());
        // The single io thread serves in order; a few rounds let the task's end be reported.
        for (int round = 0; round < 8; ++round) runtime.block_on([]() -> kv::base::Task<void> { co_return; }());
    }
    // Searches for the sentence instead of comparing the whole output, so other text on stderr
    // does not matter.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a task ended with an exception: escaped on purpose"),
              std::string::npos);
}
