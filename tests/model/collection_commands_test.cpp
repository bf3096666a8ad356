// The collection and request commands through the real command table, in process, on real
// temporary folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock/mock_session.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

// What the system says for a missing path (ENOENT, number 2). The tests pass it as the detail of
// an io_error reply, so the whole error object can be compared at once.
const std::string collection_commands_no_such_file = "No such file or directory (os error 2)";

std::string path_string_of(const fs::path& p) { return p.string(); }

// A collection folder named `folder` in the home folder with collection.yaml and the given files.
fs::path make_collection(InProcess& app, const std::string& folder,
                         const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The folder name doubles as the collection's name, so "c" gives the text "name: c\n" that the
    // first test compares byte for byte. It goes into the YAML unquoted and must therefore be a
    // plain word.
    const fs::path root = app.home() / folder;
    write_file(root / "collection.yaml", "name: " + folder + "\n");
    for (const auto& [path, content] : files) write_file(root / path, content);
    return root;
}

// The smallest request file these tests load. The name is pasted in unquoted, so it has to be text
// that YAML reads as a string.
std::string saved_request_yaml(const std::string& name) { return "name: " + name + "\nmethod: GET\nurl: http://x\n"; }

// The same three fields as call arguments. Fields left out here come back in replies with their
// empty defaults, as the save test below spells out.
json collection_commands_request_json(const std::string& name) { return {{"name", name}, {"method", "GET"}, {"url", "http://x"}}; }

// Keeps the order of the reply, so comparing the result with a list checks the sorting as well as
// the contents. at() throws on a missing key, so an error reply passed in here ends the test
// instead of looking like an empty collection.
std::vector<std::string> collection_commands_request_paths(const json& collection) {
    std::vector<std::string> paths;
    for (const json& entry : collection.at("requests")) paths.push_back(entry.at("path"));
    return paths;
}

// What lock() returns lives until the end of the full expression, so running() is asked before it
// is released. The slot's content is used without a null check: the slot has to hold a watcher
// object, running or not.
bool watching(InProcess& app) { return app.state().watcher_slot.lock()->running(); }

// Takes the place of a running mock server in the app state. It starts nothing; it just records
// that shut_down was called, which is what the delete test needs to see.
class CollectionCommandsStandInSession final : public kv::mock::MockSession {
public:
    std::uint64_t session_id() const override { return 1; }
    kv::base::Task<kv::base::Result<std::optional<std::string>>> reload() override {
        co_return std::optional<std::string>();
    }
    void shut_down() noexcept override { shut = true; }
    // Set by shut_down and never reset. The test keeps its own shared_ptr to the session, so it
    // can still read this after the command has emptied the slot.
    bool shut = false;
};

}  // namespace

// Runs each of the ten commands against each of the three bad roots, thirty calls in all, and
// expects the same error for a root whichever command got it.
TEST(CollectionCommands, ARelativeOrBadRootFailsEveryCommandBeforeAnythingIsTouched) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"a.yaml", saved_request_yaml("A")}});
    write_file(app.home() / "file", "x");
    // Apart from the missing root these arguments are complete, and a.yaml exists in the
    // collection. The root is thus the one thing a command can fail on.
    const std::vector<std::pair<std::string, json>> commands = {
        {"collection_open", json::object()},
        {"collection_reload", json::object()},
        {"collection_create", {{"name", "N"}}},
        {"collection_delete", json::object()},
        {"collection_meta_save", {{"meta", {{"name", "N"}}}}},
        {"request_save", {{"requestPath", "a.yaml"}, {"request", collection_commands_request_json("B")}}},
        {"request_rename", {{"requestPath", "a.yaml"}, {"name", "B"}}},
        {"request_move", {{"from", "a.yaml"}, {"to", "b.yaml"}}},
        {"request_duplicate", {{"requestPath", "a.yaml"}}},
        {"request_delete", {{"requestPath", "a.yaml"}}},
    };
    // Three ways to be wrong: relative (even though a collection folder "c" does exist in the home
    // folder), absolute but not there, and there but a file. The last two messages name the path;
    // the first does not.
    const std::vector<std::pair<std::string, json>> roots = {
        {"c", app_error("invalid_path", "path must be absolute")},
        {path_string_of(app.home() / "missing"), app_error("io_error", "cannot access " + path_string_of(app.home() / "missing"), collection_commands_no_such_file)},
        {path_string_of(app.home() / "file"), app_error("invalid_path", path_string_of(app.home() / "file") + " is not a directory")},
    };
    const std::string before = read_file(root / "a.yaml");
    for (const auto& [command, args] : commands) {
        for (const auto& [bad_root, error] : roots) {
            SCOPED_TRACE(command + " " + bad_root);
            // The table entry is const and serves all three roots, so the root is added to a copy.
            json call_args = args;
            call_args["root"] = bad_root;
            auto reply = app.call(command, call_args);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, error);
        }
    }
    // Several of the commands would have changed or removed these files had they run. The last
    // check covers the ones that create things: a missing root is not made on the way to the
    // error.
    EXPECT_EQ(read_file(root / "a.yaml"), before);
    EXPECT_EQ(read_file(root / "collection.yaml"), "name: c\n");
    EXPECT_FALSE(fs::exists(app.home() / "missing"));
}

TEST(CollectionOpen, RepliesWithTheCanonicalRootAndKeepsTheOldWatcherOnFailure) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"a.yaml", saved_request_yaml("A")}, {"a/b.yaml", saved_request_yaml("B")}});
    // Asks for the folder as "<home>/./c/". The reply must give "<home>/c", with the dot part and
    // the trailing slash gone.
    auto reply = app.call("collection_open", {{"root", path_string_of(app.home() / "." / "c") + "/"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value.at("root"), path_string_of(root));
    // Paths sort part by part: the folder "a" comes before the file "a.yaml". Compared as whole
    // strings the order would be the reverse, since '.' (0x2E) is below '/' (0x2F).
    EXPECT_EQ(collection_commands_request_paths(reply.value), (std::vector<std::string>{"a/b.yaml", "a.yaml"}));
    EXPECT_TRUE(watching(app));
    // Remembered only to be compared: an equal identity later means the slot still holds the same
    // watcher. The pointer is not followed.
    const auto* first = app.state().watcher_slot.lock()->identity();

    // The folder exists but has no collection.yaml, so the root passes its own check and the error
    // names the file instead of the folder.
    fs::create_directories(app.home() / "empty");
    auto missing = app.call("collection_open", {{"root", path_string_of(app.home() / "empty")}});
    EXPECT_EQ(missing.value,
              app_error("io_error", "cannot access " + path_string_of(app.home() / "empty" / "collection.yaml"), collection_commands_no_such_file));
    // The failed open must not have replaced or dropped the watcher of the collection that was
    // open before.
    EXPECT_EQ(app.state().watcher_slot.lock()->identity(), first);

    // The reload reads afresh and leaves the watcher alone.
    write_file(root / "a.yaml", saved_request_yaml("Changed"));
    // Index 1 below is a.yaml, because a/b.yaml sorts before it.
    auto reloaded = app.call("collection_reload", {{"root", path_string_of(root)}});
    ASSERT_TRUE(reloaded.ok);
    EXPECT_EQ(reloaded.value["requests"][1]["request"]["name"], "Changed");
    EXPECT_EQ(app.state().watcher_slot.lock()->identity(), first);

    // Opening the folder that is already open still starts a new watcher, unlike the reload above.
    ASSERT_TRUE(app.call("collection_open", {{"root", path_string_of(root)}}).ok);
    EXPECT_NE(app.state().watcher_slot.lock()->identity(), first);
}

// A FIFO or a link to a device with a request file's name fails the open at once, naming it, and
// is never opened: no open waits on it, so the file jobs stay free for the next commands.
TEST(CollectionOpen, AnEntryThatIsNoRegularFileFailsTheOpenAndHoldsUpNothing) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"good.yaml", saved_request_yaml("G")}});
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    // If the loader opened it, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((root / "a.yaml").c_str(), 0600), 0);
    fs::create_directories(root / "orders");
    // A link with a request's name, in a subfolder. Read through, the device would give an empty
    // text, so a refusal shows that the kind of the link's target was checked.
    fs::create_symlink("/dev/null", root / "orders/null.yaml");
    // Which of the two entries is met first depends on the order in which the folder lists them,
    // so either message is accepted.
    const std::vector<std::string> named = {"cannot access " + path_string_of(root / "a.yaml"),
                                            "cannot access " + path_string_of(root / "orders/null.yaml")};
    // Repeated so that a job left waiting by one open would add up over the rounds and show as a
    // stall.
    for (int i = 0; i < 6; ++i) {
        auto reply = app.call("collection_open", {{"root", path_string_of(root)}});
        ASSERT_FALSE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value["code"], "io_error");
        EXPECT_EQ(reply.value["detail"], "not a regular file");
        EXPECT_NE(std::find(named.begin(), named.end(), reply.value["message"]), named.end()) << reply.value;
    }
    // With expectedExamples given, the save first looks at the file already there, so it meets the
    // FIFO at a.yaml and must refuse it just as the loader does.
    auto guarded = app.call("request_save", {{"root", path_string_of(root)},
                                             {"requestPath", "a.yaml"},
                                             {"request", collection_commands_request_json("A")},
                                             {"expectedExamples", json::array()}});
    EXPECT_EQ(guarded.value, app_error("io_error", named[0], "not a regular file"));

    // Both entries have to go before the save: its reply is the whole collection read again, and
    // either one left behind would turn that reply into an error.
    fs::remove(root / "a.yaml");
    fs::remove(root / "orders/null.yaml");
    auto saved = app.call("request_save", {{"root", path_string_of(root)}, {"requestPath", "b.yaml"}, {"request", collection_commands_request_json("B")}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(collection_commands_request_paths(saved.value), (std::vector<std::string>{"b.yaml", "good.yaml"}));
}

TEST(CollectionCreate, NamesTheFolderAfterTheTrimmedName) {
    InProcess app;
    const fs::path ws = app.home() / "ws";
    // Takes the name "orders-api" in advance, so the first case already has to move on to a
    // number.
    fs::create_directories(ws / "orders-api");
    // The name as sent, the folder it should lead to, and the name that should be stored in the
    // collection.
    struct Case {
        std::string name;
        std::string folder;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"  Orders API  ", "orders-api-2", "Orders API"},
        {"Orders API", "orders-api-3", "Orders API"},
        {"???", "collection", "???"},
        {"\u00dcber", "ber", "\u00dcber"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = app.call("collection_create", {{"root", path_string_of(ws)}, {"name", c.name}});
        ASSERT_TRUE(reply.ok) << reply.value;
        // Compares the whole reply, so a field too many or too few also fails. The name passes
        // through dump() to be quoted as JSON, while the path is pasted in as it is and must need
        // no escaping.
        EXPECT_EQ(reply.value, json::parse(R"({"root":")" + path_string_of(ws / c.folder) + R"(","meta":{"name":)" +
                                           json(c.stored).dump() +
                                           R"(,"variables":{},"auth":null},"requests":[],"environments":[]})"));
        // The folder is created although the reply lists no environments yet.
        EXPECT_TRUE(fs::is_directory(ws / c.folder / "environments"));
        // No open comes before this, so the create command itself must have started the watcher.
        EXPECT_TRUE(watching(app));
    }

    // Counts the entries of the workspace. A directory iterator can be walked once, so the count
    // after the call needs new ones.
    const auto before = std::distance(fs::directory_iterator(ws), fs::directory_iterator());
    // Spaces and a tab trim to nothing. The name is refused before a folder is made, which the
    // unchanged count shows.
    EXPECT_EQ(app.call("collection_create", {{"root", path_string_of(ws)}, {"name", " \t "}}).value,
              app_error("invalid_collection", "collection name is required"));
    EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), before);
}

TEST(CollectionDelete, StopsTheMockServerAndTheWatcherBeforeCheckingTheFolder) {
    InProcess app;
    const fs::path root = make_collection(app, "c");
    // Opening the collection starts a watcher. Without it the later check that none is running
    // would prove nothing.
    ASSERT_TRUE(app.call("collection_open", {{"root", path_string_of(root)}}).ok);
    auto session = std::make_shared<CollectionCommandsStandInSession>();
    // The lambda is a coroutine, so what it needs comes in as parameters, which are kept in the
    // coroutine's frame; captures would live in the temporary lambda object. The slot has an
    // awaitable lock, hence the detour through block_on.
    app.runtime().block_on([](kv::app::AppState& state, std::shared_ptr<CollectionCommandsStandInSession> s) -> kv::base::Task<void> {
        auto slot = co_await state.mock_session.lock();
        *slot = std::move(s);
    }(app.state(), session));

    // An existing folder without collection.yaml: the root itself is acceptable, and the refusal
    // comes from the later check that it is a collection.
    fs::create_directories(app.home() / "plain");
    auto refused = app.call("collection_delete", {{"root", path_string_of(app.home() / "plain")}});
    EXPECT_EQ(refused.value,
              app_error("invalid_collection", path_string_of(app.home() / "plain") + " is not a collection folder"));
    EXPECT_TRUE(fs::is_directory(app.home() / "plain"));
    // The command was refused and the folder kept, yet session and watcher are already stopped. A
    // failed delete therefore still ends them.
    EXPECT_TRUE(session->shut);
    EXPECT_FALSE(watching(app));
    bool slot_empty = false;
    // Looks into the slot under its lock and hands the answer out through the reference. Shutting
    // the session down is not enough; the slot must be empty too.
    app.runtime().block_on([](kv::app::AppState& state, bool& empty) -> kv::base::Task<void> {
        auto slot = co_await state.mock_session.lock();
        empty = *slot == nullptr;
    }(app.state(), slot_empty));
    EXPECT_TRUE(slot_empty);

    // Now neither a session nor a watcher is left to stop, and the delete must work all the same.
    // Its reply is JSON null.
    auto deleted = app.call("collection_delete", {{"root", path_string_of(root)}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_EQ(deleted.value, nullptr);
    EXPECT_FALSE(fs::exists(root));
}

TEST(CollectionMetaSave, StoresTheNameAsGivenAndRefusesABlankOne) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"a.yaml", saved_request_yaml("A")}});
    // Unlike collection_create, which trims, this command stores the spaces around the name as
    // they were sent.
    auto saved = app.call("collection_meta_save",
                          {{"root", path_string_of(root)}, {"meta", {{"name", "  Spaced  "}, {"notes", "n"}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value.at("meta").at("name"), "  Spaced  ");
    EXPECT_EQ(saved.value.at("meta").at("notes"), "n");
    EXPECT_EQ(collection_commands_request_paths(saved.value), std::vector<std::string>{"a.yaml"});

    const std::string before = read_file(root / "collection.yaml");
    // U+2003 is an em space. It counts as blank although it is not ASCII, so the check has to know
    // Unicode white space.
    EXPECT_EQ(app.call("collection_meta_save", {{"root", path_string_of(root)}, {"meta", {{"name", "\u2003"}}}}).value,
              app_error("invalid_collection", "collection name is required"));
    EXPECT_EQ(read_file(root / "collection.yaml"), before);

    // A missing name is caught while the arguments are read. That gives a plain text naming the
    // argument and the command, not an object with a code; a blank name, in contrast, gets as far
    // as the command's own check.
    auto bad_meta = app.call("collection_meta_save", {{"root", path_string_of(root)}, {"meta", {{"notes", "n"}}}});
    EXPECT_EQ(bad_meta.value, "invalid args `meta` for command `collection_meta_save`: missing field `name`");

    // Saved, but another file of the collection does not read: the error, and the save stays.
    write_file(root / "broken.yaml", "name: [\n");
    auto after_save = app.call("collection_meta_save", {{"root", path_string_of(root)}, {"meta", {{"name", "Next"}}}});
    EXPECT_FALSE(after_save.ok);
    EXPECT_EQ(after_save.value.at("code"), "yaml_invalid");
    EXPECT_EQ(after_save.value.at("message"), "invalid YAML in " + path_string_of(root / "broken.yaml"));
    // The new name is on disk although the reply was an error, so a caller cannot take an error to
    // mean that nothing was written.
    EXPECT_NE(read_file(root / "collection.yaml").find("Next"), std::string::npos);
}

TEST(RequestSave, WithoutExpectedExamplesWritesAndWithThemNeedsTheFile) {
    InProcess app;
    const fs::path root = make_collection(app, "c");
    // Leaving expectedExamples out and sending it as null must mean the same: write without
    // comparing.
    for (const bool given_as_null : {false, true}) {
        // The folder "new" does not exist yet; the save has to create it.
        json args = {{"root", path_string_of(root)}, {"requestPath", "new/one.yaml"}, {"request", collection_commands_request_json("One")}};
        if (given_as_null) args["expectedExamples"] = nullptr;
        auto reply = app.call("request_save", args);
        ASSERT_TRUE(reply.ok) << reply.value;
        // Three fields were sent, and the reply shows the full record with empty defaults for the
        // rest.
        EXPECT_EQ(reply.value.at("requests"), json::parse(R"([{"path":"new/one.yaml","request":{"name":"One",)"
                                                          R"("method":"GET","url":"http://x","headers":{},"auth":null,)"
                                                          R"("params":{},"body":null,"examples":[]}}])"));
        // Removes the folder as well, so the second round again starts from nothing and does not
        // overwrite the file of the first.
        fs::remove_all(root / "new");
    }

    // An empty list is not the same as none: it asks for a comparison with the examples in the
    // file, and so fails when there is no file. The save must not create it either.
    auto guarded = app.call("request_save", {{"root", path_string_of(root)},
                                             {"requestPath", "gone.yaml"},
                                             {"request", collection_commands_request_json("Gone")},
                                             {"expectedExamples", json::array()}});
    EXPECT_EQ(guarded.value, app_error("io_error", "cannot access " + path_string_of(root / "gone.yaml"), collection_commands_no_such_file));
    EXPECT_FALSE(fs::exists(root / "gone.yaml"));

    // The braces build a list holding one object with a name and no status. a.yaml does not exist
    // here, yet the message is about the argument, because arguments are read before the file is
    // looked for.
    auto bad_examples = app.call("request_save", {{"root", path_string_of(root)},
                                                  {"requestPath", "a.yaml"},
                                                  {"request", collection_commands_request_json("A")},
                                                  {"expectedExamples", {{{"name", "x"}}}}});
    EXPECT_EQ(bad_examples.value,
              "invalid args `expectedExamples` for command `request_save`: missing field `status`");
}

TEST(RequestCommands, ReplyWithTheCollectionReadAfresh) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"users/list.yaml", saved_request_yaml("List")}});
    const std::string r = path_string_of(root);

    // The file follows the name: "New Name" becomes new-name.yaml and stays in its folder. The
    // reply carries the new path beside the collection, as the caller cannot know the path in
    // advance.
    auto renamed = app.call("request_rename", {{"root", r}, {"requestPath", "users/list.yaml"}, {"name", "New Name"}});
    ASSERT_TRUE(renamed.ok) << renamed.value;
    EXPECT_EQ(renamed.value.at("path"), "users/new-name.yaml");
    EXPECT_EQ(collection_commands_request_paths(renamed.value.at("collection")), std::vector<std::string>{"users/new-name.yaml"});
    EXPECT_EQ(renamed.value["collection"]["root"], r);

    // The name leads to the file the request already has. That must not count as taken, so no
    // number is added.
    auto same = app.call("request_rename", {{"root", r}, {"requestPath", "users/new-name.yaml"}, {"name", "New Name"}});
    EXPECT_EQ(same.value.at("path"), "users/new-name.yaml");

    // "-copy" goes before the extension. The copy then lists first, as '-' (0x2D) sorts below '.'
    // (0x2E).
    auto copy = app.call("request_duplicate", {{"root", r}, {"requestPath", "users/new-name.yaml"}});
    ASSERT_TRUE(copy.ok) << copy.value;
    EXPECT_EQ(copy.value.at("path"), "users/new-name-copy.yaml");
    EXPECT_EQ(collection_commands_request_paths(copy.value.at("collection")),
              (std::vector<std::string>{"users/new-name-copy.yaml", "users/new-name.yaml"}));

    // Moving a request onto itself succeeds and changes nothing, so the reply equals the
    // collection from the duplicate before it. A move replies with the collection alone, since the
    // caller chose the path.
    auto unchanged = app.call("request_move", {{"root", r}, {"from", "users/new-name.yaml"}, {"to", "users/new-name.yaml"}});
    ASSERT_TRUE(unchanged.ok) << unchanged.value;
    EXPECT_EQ(unchanged.value, copy.value.at("collection"));

    auto moved = app.call("request_move", {{"root", r}, {"from", "users/new-name.yaml"}, {"to", "top.yaml"}});
    ASSERT_TRUE(moved.ok) << moved.value;
    EXPECT_EQ(collection_commands_request_paths(moved.value), (std::vector<std::string>{"top.yaml", "users/new-name-copy.yaml"}));

    auto deleted = app.call("request_delete", {{"root", r}, {"requestPath", "top.yaml"}});
    ASSERT_TRUE(deleted.ok) << deleted.value;
    EXPECT_EQ(collection_commands_request_paths(deleted.value), std::vector<std::string>{"users/new-name-copy.yaml"});

    // The file went with the call before, so a second delete is an error and not a silent success.
    EXPECT_EQ(app.call("request_delete", {{"root", r}, {"requestPath", "top.yaml"}}).value,
              app_error("request_not_found", "request top.yaml does not exist"));

    // Done, but the collection no longer reads: the error is the reply and the change stays.
    write_file(root / "broken.yaml", "name: [\n");
    // The delete itself works; reading the collection for the reply then stops at broken.yaml.
    auto after = app.call("request_delete", {{"root", r}, {"requestPath", "users/new-name-copy.yaml"}});
    EXPECT_EQ(after.value.at("code"), "yaml_invalid");
    EXPECT_FALSE(fs::exists(root / "users" / "new-name-copy.yaml"));
}

TEST(RequestCommands, BackslashSeparatesThePartsOfARequestPath) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"users/list.yaml", saved_request_yaml("List")}});
    const std::string r = path_string_of(root);

    // The argument is users\get.yaml with one backslash. Linux would allow that as a single file
    // name, so the check for users/get.yaml shows that it was split into folder and file.
    auto saved = app.call("request_save", {{"root", r},
                                           {"requestPath", "users\\get.yaml"},
                                           {"request", {{"name", "Get"}, {"method", "GET"}, {"url", "u"}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_TRUE(fs::exists(root / "users" / "get.yaml"));
    EXPECT_EQ(collection_commands_request_paths(saved.value), (std::vector<std::string>{"users/get.yaml", "users/list.yaml"}));

    // Both ends of a move are split the same way, and the target folder "api" is created.
    auto moved = app.call("request_move", {{"root", r}, {"from", "users\\get.yaml"}, {"to", "api\\get.yaml"}});
    ASSERT_TRUE(moved.ok) << moved.value;
    EXPECT_EQ(collection_commands_request_paths(moved.value), (std::vector<std::string>{"api/get.yaml", "users/list.yaml"}));

    // The separators are turned before the path is checked, so "..\x.yaml" is seen as leaving the
    // collection. The message shows the turned form, with a forward slash.
    EXPECT_EQ(app.call("request_delete", {{"root", r}, {"requestPath", "..\\x.yaml"}}).value,
              app_error("invalid_path", "request path must be relative and stay inside the collection: ../x.yaml"));
}

// With watching off (a one-shot invoke) collection_open replies as it does with it, and watches
// nothing: the slot keeps what it held.
TEST(CollectionOpen, WithWatchingOffRepliesAlikeAndStartsNoWatcher) {
    InProcess app;
    const fs::path root = make_collection(app, "c", {{"a.yaml", saved_request_yaml("A")}});
    auto watched = app.call("collection_open", {{"root", path_string_of(root)}});
    ASSERT_TRUE(watched.ok) << watched.value;
    // Stopped by hand, so that a running watcher at the end could only come from the second open.
    app.state().watcher_slot.lock()->stop();
    app.state().watch_collections = false;
    auto reply = app.call("collection_open", {{"root", path_string_of(root)}});
    ASSERT_TRUE(reply.ok) << reply.value;
    // The whole replies are compared: nothing in them may depend on whether a watcher was started.
    EXPECT_EQ(reply.value, watched.value);
    EXPECT_FALSE(watching(app));
}
