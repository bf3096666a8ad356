// A listing shows a request file whose name holds a backslash with "/" in its place, and bytes
// of a name that are not UTF-8 as U+FFFD: the path the page sends back then names another file,
// or none. The request commands refuse such a path rather than write a second file beside the
// one the user opened, write over a different one, or move or delete the wrong one.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

std::string listed_request_text(const std::string& name) { return "name: " + name + "\nmethod: GET\nurl: http://x/\n"; }

TEST(ShownRequestPaths, APathShownForAnotherFileIsRefusedOnEveryRequestRoad) {
    InProcess app;
    auto created = app.call("collection_create", {{"root", app.collections().string()}, {"name", "Api"}});
    ASSERT_TRUE(created.ok) << created.value;
    const fs::path root = created.value.at("root").get<std::string>();
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    // The user's files: one not UTF-8, one with a backslash beside the real a/b.yaml, and
    // ordinary ones, a real U+FFFD in a name among them.
    const std::vector<std::string> users = {"caf\xE9.yaml", "a\\b.yaml", "a/b.yaml", "d\\e/r.yaml", "plain.yaml",
                                            "only" + replacement + ".yaml"};
    for (const std::string& file : users) write_file(root / file, listed_request_text("r"));

    const json request = {{"name", "Edited"}, {"method", "GET"}, {"url", "http://x/edited"}};
    const auto at = [&](const std::string& path, json more = json::object()) {
        more["root"] = root.string();
        more["requestPath"] = path;
        return more;
    };
    struct Case {
        const char* command;
        json args;
        bool refused;
    };
    const std::string latin = "caf" + replacement + ".yaml";
    const Case cases[] = {
        {"request_save", at(latin, {{"request", request}}), true},
        {"request_save", at("a/b.yaml", {{"request", request}}), true},
        {"request_rename", at("a/b.yaml", {{"name", "Other"}}), true},
        {"request_duplicate", at("a/b.yaml"), true},
        {"request_delete", at("a/b.yaml"), true},
        {"request_delete", at(latin), true},
        {"request_move", {{"root", root.string()}, {"from", "a/b.yaml"}, {"to", "moved.yaml"}}, true},
        {"request_move", {{"root", root.string()}, {"from", "plain.yaml"}, {"to", latin}}, true},
        {"request_save", at("d/e/r.yaml", {{"request", request}}), true},
        // Paths that no other file is shown as.
        {"request_save", at("a/new.yaml", {{"request", request}}), false},
        {"request_save", at("only" + replacement + ".yaml", {{"request", request}}), false},
        {"request_save", at("plain.yaml", {{"request", request}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto reply = app.call(c.command, c.args);
        if (!c.refused) {
            EXPECT_TRUE(reply.ok) << reply.value;
            continue;
        }
        ASSERT_FALSE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value.at("code"), "invalid_path") << reply.value;
    }
    // Nothing of the user's first four files changed, and no second file is shown as theirs.
    for (const std::string& file : {users[0], users[1], users[2], users[3]}) EXPECT_EQ(read_file(root / file), listed_request_text("r")) << file;
    auto opened = app.call("collection_open", {{"root", root.string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    std::vector<std::string> paths;
    for (const json& entry : opened.value.at("requests")) paths.push_back(entry.at("path"));
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b.yaml", "a/new.yaml", "a/b.yaml", latin, "d/e/r.yaml",
                                               "only" + replacement + ".yaml", "plain.yaml"}));
}

// The names that rename and duplicate choose pass over a path that another file is shown as, as
// they pass over a taken one.
TEST(ShownRequestPaths, RenameAndDuplicateChooseNoPathShownForAnotherFile) {
    InProcess app;
    auto created = app.call("collection_create", {{"root", app.collections().string()}, {"name", "Api"}});
    ASSERT_TRUE(created.ok) << created.value;
    const fs::path root = created.value.at("root").get<std::string>();
    write_file(root / "sub/old.yaml", listed_request_text("old"));
    write_file(root / "sub/dup.yaml", listed_request_text("dup"));
    write_file(root / "sub\\new-name.yaml", listed_request_text("mine"));
    write_file(root / "sub\\dup-copy.yaml", listed_request_text("mine"));
    struct Case {
        const char* command;
        json args;
        std::string path;
    };
    const Case cases[] = {
        {"request_rename", {{"root", root.string()}, {"requestPath", "sub/old.yaml"}, {"name", "New Name"}}, "sub/new-name-2.yaml"},
        {"request_duplicate", {{"root", root.string()}, {"requestPath", "sub/dup.yaml"}}, "sub/dup-copy-2.yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = app.call(c.command, c.args);
        ASSERT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value.at("path"), c.path);
    }
}

}  // namespace
