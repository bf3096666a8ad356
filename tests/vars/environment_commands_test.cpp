// The environment commands through the real command table, in process, on real temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

// Only collection.yaml is written, so the environments folder has to come from the first save. The
// folder name doubles as the collection's name.
fs::path environment_commands_make_collection(InProcess& app, const std::string& folder) {
    const fs::path root = app.home() / folder;
    write_file(root / "collection.yaml", "name: " + folder + "\n");
    return root;
}

// The default is an explicit empty object because a default-made json would be null, not {}.
json environment(const std::string& name, json variables = json::object()) {
    return {{"name", name}, {"variables", std::move(variables)}};
}

// Uses the error_code forms, so a folder that does not exist gives an empty list instead of an
// exception. The names are sorted because directory order is unspecified, and the tests compare
// whole lists.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of the reply, so comparing with a list also checks how the environments are
// ordered.
std::vector<std::string> environment_names(const json& collection) {
    std::vector<std::string> names;
    for (const json& e : collection.at("environments")) names.push_back(e.at("name"));
    return names;
}

// A null `previous` saves a new environment, a string names the one being replaced or renamed. A
// refusal comes back wrapped under "error", so callers can tell it from a collection by that one
// key.
json save(InProcess& app, const fs::path& root, json previous, json env) {
    auto reply = app.call("environment_save", {{"root", root.string()}, {"previousName", previous}, {"environment", env}});
    return reply.ok ? reply.value : json{{"error", reply.value}};
}

}  // namespace

TEST(EnvironmentCommands, SaveWritesTheFileAndRenamesKeepOneFile) {
    InProcess app;
    const fs::path root = environment_commands_make_collection(app, "c");
    const fs::path envs = root / "environments";

    // The token is a reference to a keychain entry, not a text. It must reach the file as a nested
    // mapping holding the entry's name.
    json reply = save(app, root, nullptr,
                      environment("Dev", {{"host", "http://localhost:8080"}, {"token", {{"keychain", "dev-token"}}}}));
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply.at("root"), root.string());
    EXPECT_EQ(environment_names(reply), std::vector<std::string>{"Dev"});
    EXPECT_EQ(read_file(envs / "dev.yaml"),
              "name: Dev\nvariables:\n  host: http://localhost:8080\n  token:\n    keychain: dev-token\n");

    // Saved under its own name: rewritten in place.
    reply = save(app, root, "Dev", environment("Dev", {{"host", "h2"}}));
    // The whole file is compared: the token from the first save is gone because a save replaces
    // all variables and does not merge them.
    EXPECT_EQ(read_file(envs / "dev.yaml"), "name: Dev\nvariables:\n  host: h2\n");

    // Dev to dev: the same file name, one file rewritten, nothing removed.
    reply = save(app, root, "Dev", environment("dev", {{"host", "h3"}}));
    EXPECT_EQ(environment_names(reply), std::vector<std::string>{"dev"});
    // Both spellings lead to dev.yaml. A rename that wrote the new file and then removed the old
    // one without comparing the names would delete what it had just written.
    EXPECT_EQ(files_in(envs), std::vector<std::string>{"dev.yaml"});
    EXPECT_EQ(read_file(envs / "dev.yaml"), "name: dev\nvariables:\n  host: h3\n");

    // dev to Development: the new file written, the old one removed.
    reply = save(app, root, "dev", environment("Development", {{"host", "h4"}}));
    EXPECT_EQ(environment_names(reply), std::vector<std::string>{"Development"});
    // Here the file names differ, so the old file has to go; if it stayed, the collection would
    // list both environments.
    EXPECT_EQ(files_in(envs), std::vector<std::string>{"development.yaml"});
    EXPECT_EQ(read_file(envs / "development.yaml"), "name: Development\nvariables:\n  host: h4\n");
}

TEST(EnvironmentCommands, RefusalsLeaveEveryFileAsItWas) {
    InProcess app;
    const fs::path root = environment_commands_make_collection(app, "c");
    const fs::path envs = root / "environments";
    ASSERT_FALSE(save(app, root, nullptr, environment("Prod", {{"a", "1"}})).contains("error"));
    ASSERT_FALSE(save(app, root, nullptr, environment("QA")).contains("error"));
    // The contents are kept as text before any refusal, so that the loop can show that no file was
    // rewritten, not even with equal meaning but other formatting.
    const std::string prod = read_file(envs / "prod.yaml");
    const std::string qa = read_file(envs / "qa.yaml");
    // A regular file, used below as a root that exists but is not a directory.
    write_file(app.home() / "file", "x");

    // `previous` is json and not a string because null and "" mean different things: null asks for
    // a new environment, while an empty name is refused.
    struct Case { json previous; json env; std::string root; json error; };
    // Clashes go beyond equal spelling: "prod!" collides with Prod, and the message quotes the
    // name that was asked for. "!!" leaves nothing usable and counts as no name, just like blanks.
    // The third case is a rename onto another existing environment, which must not overwrite it.
    const std::vector<Case> cases = {
        {nullptr, environment("Prod"), root.string(), app_error("environment_exists", "environment 'Prod' already exists")},
        {nullptr, environment("prod!"), root.string(), app_error("environment_exists", "environment 'prod!' already exists")},
        {"QA", environment("Prod"), root.string(), app_error("environment_exists", "environment 'Prod' already exists")},
        {nullptr, environment("  "), root.string(), app_error("invalid_environment", "environment name is required")},
        {nullptr, environment("!!"), root.string(), app_error("invalid_environment", "environment name is required")},
        {"", environment("New"), root.string(), app_error("invalid_environment", "environment name is required")},
        {nullptr, environment("New"), "c", app_error("invalid_path", "path must be absolute")},
        {nullptr, environment("New"), (app.home() / "file").string(),
         app_error("invalid_path", (app.home() / "file").string() + " is not a directory")},
    };
    // The folder is checked after every case, not once at the end, so the case that changed
    // something is the one that fails.
    for (const auto& c : cases) {
        auto reply = app.call("environment_save", {{"root", c.root}, {"previousName", c.previous}, {"environment", c.env}});
        ASSERT_FALSE(reply.ok) << c.env.dump();
        EXPECT_EQ(reply.value, c.error) << c.env.dump();
        EXPECT_EQ(files_in(envs), (std::vector<std::string>{"prod.yaml", "qa.yaml"}));
        EXPECT_EQ(read_file(envs / "prod.yaml"), prod);
        EXPECT_EQ(read_file(envs / "qa.yaml"), qa);
    }
    // previousName is left out altogether here. The detail carries a text that is not pinned down,
    // so only its type is checked.
    auto missing = app.call("environment_save", {{"root", (app.home() / "none").string()}, {"environment", environment("N")}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.at("code"), "io_error");
    EXPECT_TRUE(missing.value.at("detail").is_string());
    // A failed save must not create the missing collection folder on its way to the environment
    // file.
    EXPECT_FALSE(fs::exists(app.home() / "none"));
}

TEST(EnvironmentCommands, DeleteRemovesOnlyTheNamedEnvironment) {
    InProcess app;
    const fs::path root = environment_commands_make_collection(app, "c");
    ASSERT_FALSE(save(app, root, nullptr, environment("Dev")).contains("error"));
    ASSERT_FALSE(save(app, root, nullptr, environment("QA")).contains("error"));

    // Deleting a name that is not there is no error: the reply is the collection as it stands,
    // with both environments.
    auto reply = app.call("environment_delete", {{"root", root.string()}, {"name", "Missing"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(environment_names(reply.value), (std::vector<std::string>{"Dev", "QA"}));

    reply = app.call("environment_delete", {{"root", root.string()}, {"name", "Dev"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(environment_names(reply.value), std::vector<std::string>{"QA"});
    EXPECT_EQ(files_in(root / "environments"), std::vector<std::string>{"qa.yaml"});

    // The root is refused as relative although QA exists in the collection, and its file has to
    // survive the call.
    reply = app.call("environment_delete", {{"root", "rel"}, {"name", "QA"}});
    EXPECT_EQ(reply.value, app_error("invalid_path", "path must be absolute"));
    EXPECT_EQ(files_in(root / "environments"), std::vector<std::string>{"qa.yaml"});
}

TEST(EnvironmentCommands, ImportTakesAPostmanExportOnceAndRefusesBadSources) {
    InProcess app;
    const fs::path root = environment_commands_make_collection(app, "c");
    const fs::path source = app.home() / "staging.postman_environment.json";
    // Each entry covers one rule: a name with spaces around it, a disabled value, a number without
    // an "enabled" key, and a value of type secret.
    write_file(source, R"({"name":"  Staging ","_postman_variable_scope":"environment","values":[
        {"key":"host","value":"https://staging","enabled":true},
        {"key":"off","value":"x","enabled":false},
        {"key":"port","value":8443},
        {"key":"pw","value":"plain-in-export","type":"secret"}]})");

    auto reply = app.call("environment_import", {{"root", root.string()}, {"sourcePath", source.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The name is trimmed, "off" is dropped as disabled, and a missing "enabled" counts as
    // enabled. The number 8443 turns into the string "8443", and pw is taken over like any other
    // value.
    EXPECT_EQ(reply.value.at("environments"),
              json::parse(R"([{"name":"Staging","variables":{"host":"https://staging","port":"8443","pw":"plain-in-export"}}])"));
    const std::string written = read_file(root / "environments" / "staging.yaml");
    // The quotes around 8443 are needed: without them YAML would read the value back as a number,
    // not a string.
    EXPECT_EQ(written, "name: Staging\nvariables:\n  host: https://staging\n  port: '8443'\n  pw: plain-in-export\n");

    // The same source again. Import never replaces an environment, so the second call is refused
    // and the file stays byte for byte the same.
    reply = app.call("environment_import", {{"root", root.string()}, {"sourcePath", source.string()}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, app_error("environment_exists", "environment 'Staging' already exists"));
    EXPECT_EQ(read_file(root / "environments" / "staging.yaml"), written);

    write_file(app.home() / "env.yaml", "name: e\nvalues: []\n");
    // A lone \xe9 is é in Latin-1 but only the start of a longer sequence in UTF-8, so the file
    // cannot be decoded as text.
    write_file(app.home() / "latin1.json", "{\"name\":\"caf\xe9\"}");
    fs::create_directories(app.home() / "folder");
    // Returns the value without looking at `ok`. An import that passed by mistake would give a
    // collection, which fails the comparisons below.
    const auto error_of = [&](const fs::path& path) {
        return app.call("environment_import", {{"root", root.string()}, {"sourcePath", path.string()}}).value;
    };
    json not_json = error_of(app.home() / "env.yaml");
    EXPECT_EQ(not_json.at("code"), "import_error");
    EXPECT_EQ(not_json.at("message"), "invalid Postman environment JSON");
    EXPECT_TRUE(not_json.at("detail").is_string());
    // Bad encoding is reported as a failure to read the file (io_error), before any JSON is looked
    // at; only text that decodes but does not parse is an import_error.
    EXPECT_EQ(error_of(app.home() / "latin1.json"),
              app_error("io_error", "cannot access " + (app.home() / "latin1.json").string(),
                        "stream did not contain valid UTF-8"));
    EXPECT_EQ(error_of(app.home() / "folder"),
              app_error("invalid_path", (app.home() / "folder").string() + " is not a file"));
    EXPECT_EQ(error_of("rel.json"), app_error("invalid_path", "path must be absolute"));
    EXPECT_EQ(files_in(root / "environments"), std::vector<std::string>{"staging.yaml"});
}

TEST(EnvironmentCommands, ConcurrentSavesOfOneNewNameLetOnlyOneThrough) {
    InProcess app;
    const fs::path root = environment_commands_make_collection(app, "c");
    constexpr int rounds = 20;
    // Each round takes a fresh name, "Env 0" to "Env 19", and so gives the race between check and
    // write another chance to show.
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "Env " + std::to_string(round);
        // Sized before the threads start. Each thread writes only its own element and the vector
        // never grows, so no lock is needed around it.
        std::vector<json> replies(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // `i` is captured by value because the loop changes it while threads run. The rest is
            // captured by reference and stays alive until the joins below.
            threads.emplace_back([&, i] { replies[i] = save(app, root, nullptr, environment(name, {{"who", std::to_string(i)}})); });
        }
        for (auto& t : threads) t.join();
        // Exactly one of the four may win. The other three must lose with environment_exists; any
        // other error, such as a half-written file being read, fails the test.
        int passed = 0;
        for (const json& r : replies) {
            if (!r.contains("error")) {
                ++passed;
            } else {
                EXPECT_EQ(r.at("error").at("code"), "environment_exists");
            }
        }
        EXPECT_EQ(passed, 1) << name;
    }
}
