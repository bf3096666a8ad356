// The import commands through the real command table, in process, on temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import/yaml_json.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::Reply;
using kv::test::read_file;
using kv::test::write_file;

namespace {

// The system's text for errno 2, which reaches the reply as the detail of an io_error, so the
// comparison depends on the platform's wording.
const std::string no_such_file = "No such file or directory (os error 2)";

// The names directly in a folder, sorted.
std::vector<std::string> import_commands_entries(const fs::path& folder) {
    // directory_iterator gives entries in an unspecified order, so without the sort the
    // comparisons with fixed lists could fail at random.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below a folder, relative, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so an empty folder does not show up here. generic_string writes
        // forward slashes on every platform, which lets the tests spell paths such as
        // "users/get-user.yaml".
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tests put their source files beside this folder, in places such as "in" or "bru" under the same
// home, so a listing of the workspace shows what the import wrote. Calling it again is harmless,
// since create_directories accepts an existing folder.
fs::path workspace(InProcess& app) {
    const fs::path w = app.home() / "ws";
    fs::create_directories(w);
    return w;
}

// One collection that needs several conversions at once: a url as an object and as a plain string,
// a `:id` path variable, a method in lower case, a body whose language is given only in its
// options, and a test script. Several tests import it and expect a folder named shop-api.
const char* const postman_text = R"({
  "info": {"name": "Shop API", "description": "The shop",
           "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
  "variable": [{"key": "base", "value": "https://shop.example"}],
  "auth": {"type": "bearer", "bearer": [{"key": "token", "value": "{{token}}"}]},
  "item": [
    {"name": "Users", "item": [
      {"name": "Get user",
       "request": {"method": "GET", "url": {"raw": "{{base}}/users/:id?full=1", "query": [{"key": "full", "value": "1"}],
                   "variable": [{"key": "id", "value": "7"}]},
                   "header": [{"key": "Accept", "value": "application/json"}]},
       "response": [{"name": "Found", "code": 200, "header": [{"key": "Content-Type", "value": "application/json"}],
                     "body": "{\"id\": 7}"}],
       "event": [{"listen": "test", "script": {"exec": ["pm.test('ok', () => {});"]}}]}]},
    {"name": "Create user",
     "request": {"method": "post", "url": "{{base}}/users",
                 "body": {"mode": "raw", "raw": "{\"name\": \"a\"}", "options": {"raw": {"language": "json"}}}}}
  ]
})";

}  // namespace

// The root argument is the parent folder. The import makes a new folder in it, named after the
// collection, and replies with that folder's path.
TEST(ImportCommands, PostmanSourceWritesTheCollectionAndAgainLandsInDashTwo) {
    InProcess app;
    const fs::path ws = workspace(app);
    auto reply = app.call("import_source", {{"source", postman_text}, {"root", ws.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path folder = ws / "shop-api";
    EXPECT_EQ(reply.value.at("root"), folder.string());
    EXPECT_EQ(files_below(folder), (std::vector<std::string>{"collection.yaml", "create-user.yaml", "users/get-user.yaml"}));
    // The path variable `id` of the nested request ends up among the collection's variables, after
    // `base`. Its value is quoted because a plain 7 would be read back from YAML as a number.
    // Postman's list of bearer entries becomes a single token field.
    EXPECT_EQ(read_file(folder / "collection.yaml"),
              "name: Shop API\nnotes: The shop\nvariables:\n  base: https://shop.example\n  id: '7'\n"
              "auth:\n  type: bearer\n  token: '{{token}}'\n");
    // The source has no headers here: Content-Type comes from the json language in the body
    // options. The method "post" is written in upper case, and the body text is kept as a string,
    // not parsed into YAML.
    EXPECT_EQ(read_file(folder / "create-user.yaml"),
              "name: Create user\nmethod: POST\nurl: '{{base}}/users'\nheaders:\n  Content-Type: application/json\n"
              "auth: null\nparams: {}\nbody: '{\"name\": \"a\"}'\nbody_mode: raw\nexamples: []\n");
    // `:id` in the raw url becomes `{{id}}`, which the collection variable above then fills. The
    // `?full=1` part leaves the url and is kept under params, so the query is not stored twice.
    // The test event becomes the post_response script.
    EXPECT_EQ(read_file(folder / "users/get-user.yaml"),
              "name: Get user\nmethod: GET\nurl: '{{base}}/users/{{id}}'\nheaders:\n  Accept: application/json\n"
              "auth: null\nparams:\n  full: '1'\nbody: null\nexamples:\n- name: Found\n  status: 200\n  headers:\n"
              "    Content-Type: application/json\n  body: '{\"id\": 7}'\n  when: null\n"
              "script:\n  post_response: pm.test('ok', () => {});\n");
    // The reply is the new collection, and it is the one being watched.
    EXPECT_EQ(reply.value.at("meta").at("name"), "Shop API");
    EXPECT_EQ(reply.value.at("requests").size(), 2u);
    EXPECT_TRUE(app.state().watcher_slot.lock()->running());

    // Importing the same source again must not merge into the first folder or overwrite it, so the
    // second copy gets the next free name.
    auto again = app.call("import_source", {{"source", postman_text}, {"root", ws.string()}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value.at("root"), (ws / "shop-api-2").string());
    EXPECT_EQ(import_commands_entries(ws), (std::vector<std::string>{"shop-api", "shop-api-2"}));
}

TEST(ImportCommands, InsomniaV4JsonAndV5Yaml) {
    InProcess app;
    const fs::path ws = workspace(app);
    // Version 4 is a flat list in which parentId makes the tree: the request hangs under the group
    // and the group under the workspace. The environments form a chain too, with "Dev" below the
    // one that belongs to the workspace.
    const std::string v4 = R"({"_type": "export", "__export_format": 4, "resources": [
        {"_id": "w", "_type": "workspace", "name": "Billing"},
        {"_id": "g", "_type": "request_group", "parentId": "w", "name": "Invoices"},
        {"_id": "r", "_type": "request", "parentId": "g", "name": "List invoices", "method": "GET",
         "url": "{{ _.base }}/invoices", "headers": [{"name": "X-Id", "value": "{{ _.id }}"}],
         "authentication": {"type": "bearer", "token": "{{ _.token }}"}},
        {"_id": "e", "_type": "environment", "parentId": "w", "data": {"base": "https://b.example"}},
        {"_id": "d", "_type": "environment", "parentId": "e", "name": "Dev", "data": {"token": "t"}}]})";
    auto reply = app.call("import_source", {{"source", v4}, {"root", ws.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const fs::path billing = ws / "billing";
    // The environment directly under the workspace gets no file of its own; its data becomes the
    // collection variables. Its child becomes environments/dev.yaml.
    EXPECT_EQ(files_below(billing),
              (std::vector<std::string>{"collection.yaml", "environments/dev.yaml", "invoices/list-invoices.yaml"}));
    EXPECT_EQ(read_file(billing / "collection.yaml"), "name: Billing\nvariables:\n  base: https://b.example\nauth: null\n");
    // The `_.` prefix of Insomnia's template variables is dropped in the url, the header and the
    // token alike, so `{{ _.base }}` becomes `{{base}}`.
    EXPECT_EQ(read_file(billing / "invoices/list-invoices.yaml"),
              "name: List invoices\nmethod: GET\nurl: '{{base}}/invoices'\nheaders:\n  X-Id: '{{id}}'\n"
              "auth:\n  type: bearer\n  token: '{{token}}'\nparams: {}\nbody: null\nexamples: []\n");

    // Version 5 nests requests directly under `collection` and needs no ids. `base` is defined
    // nowhere in this document, and the reference is still converted and kept.
    const std::string v5 = "type: collection.insomnia.rest/5.0\nname: Store\ncollection:\n"
                           "  - name: Ping\n    method: HEAD\n    url: \"{{ _.base }}/ping\"\n";
    auto store = app.call("import_source", {{"source", v5}, {"root", ws.string()}});
    ASSERT_TRUE(store.ok) << store.value.dump();
    EXPECT_EQ(files_below(ws / "store"), (std::vector<std::string>{"collection.yaml", "ping.yaml"}));
    EXPECT_EQ(read_file(ws / "store/ping.yaml"),
              "name: Ping\nmethod: HEAD\nurl: '{{base}}/ping'\nheaders: {}\nauth: null\nparams: {}\nbody: null\n"
              "examples: []\n");
}

TEST(ImportCommands, FailuresLeaveNothingBehind) {
    InProcess app;
    const fs::path ws = workspace(app);
    // A neighbour that was there before the imports. It shows that cleaning up after a failure
    // removes the new folder and nothing beside it.
    write_file(ws / "keep/collection.yaml", "name: keep\n");
    struct Case { std::string source; json error; };
    // The failures come from different stages: a format that is not recognised, a document that
    // cannot be converted, and a write that stops halfway. In the fourth case a good request
    // precedes the bad one, so one usable request must not lead to a partial import. Methods are
    // put in upper case before they are checked, hence 'PURGE' for "purge".
    const Case cases[] = {
        {"", app_error("unknown_format",
                       "cannot detect format (supported: Postman v2.x collection or environment, OpenAPI 3, Swagger 2.0, "
                       "Insomnia v4/v5, Bruno .bru request, cURL)")},
        {R"({"name": "Env", "values": []})",
         app_error("import_error", "this file is a Postman environment: use Import environment on the target collection")},
        {"info:\n  schema: postman\n", app_error("import_error", "invalid Postman collection JSON",
                                                 "expected value at line 1 column 1")},
        {R"({"info": {"name": "P", "schema": "postman"}, "item": [{"name": "ok", "request": "h"},
             {"name": "f", "item": [{"name": "bad", "request": {"method": "GET"}}]}]})",
         app_error("import_error", "request without url")},
        {R"({"info": {"name": "P", "schema": "postman"}, "item": [{"request": {"url": {"host": []}}}]})",
         app_error("import_error", "request url object without raw, host or path")},
        {R"({"info": {"name": "P", "schema": "postman"}, "item": [{"request": {"url": "h", "method": "purge"}}]})",
         app_error("import_error", "unsupported method 'PURGE'")},
        {R"({"_type": "export"})", app_error("import_error", "no resources in Insomnia export")},
        {R"({"_type": "export", "resources": 3})", app_error("import_error", "no resources in Insomnia export")},
        {R"({"_type": "export", "resources": [{"_type": "request", "method": "fetch"}]})",
         app_error("import_error", "unsupported method 'FETCH'")},
        // Two environments of one file name: the writing fails after the folder was made, and the
        // folder is removed again.
        {R"({"_type": "export", "resources": [{"_id": "w", "_type": "workspace", "name": "Twins"},
             {"_id": "e", "_type": "environment", "parentId": "w"},
             {"_id": "a", "_type": "environment", "parentId": "e", "name": "Dev"},
             {"_id": "b", "_type": "environment", "parentId": "e", "name": "dev"}]})",
         app_error("environment_exists", "environment 'dev' already exists")},
    };
    for (const auto& c : cases) {
        auto reply = app.call("import_source", {{"source", c.source}, {"root", ws.string()}});
        ASSERT_FALSE(reply.ok) << c.source;
        // This text is YAML, yet its schema line is enough to have it taken for a Postman
        // collection. It therefore fails in the JSON reader and not as unknown_format.
        if (c.source.starts_with("info:")) {
            // The JSON reader's own wording is free; code and message are not.
            EXPECT_EQ(reply.value.at("code"), "import_error");
            EXPECT_EQ(reply.value.at("message"), "invalid Postman collection JSON");
            EXPECT_TRUE(reply.value.at("detail").is_string());
        } else {
            EXPECT_EQ(reply.value, c.error) << c.source;
        }
        // Checked after every case, so a folder left behind is reported with the source that
        // caused it and cannot be hidden by a later case.
        EXPECT_EQ(import_commands_entries(ws), (std::vector<std::string>{"keep"})) << c.source;
    }
    EXPECT_EQ(read_file(ws / "keep/collection.yaml"), "name: keep\n");
}

TEST(ImportCommands, PathArguments) {
    InProcess app;
    const fs::path ws = workspace(app);
    write_file(ws / "file.json", "{}");
    // An empty source would itself be refused as unknown_format. Getting invalid_path instead
    // shows that the root is checked before the source is looked at.
    EXPECT_EQ(app.call("import_source", {{"source", ""}, {"root", "ws"}}).value,
              app_error("invalid_path", "path must be absolute"));
    // The root exists but is a file; the message names the full path that was given.
    EXPECT_EQ(app.call("import_source", {{"source", ""}, {"root", (ws / "file.json").string()}}).value,
              app_error("invalid_path", (ws / "file.json").string() + " is not a directory"));
    EXPECT_EQ(app.call("import_file", {{"sourcePath", "file.json"}, {"root", ws.string()}}).value,
              app_error("invalid_path", "path must be absolute"));
    EXPECT_EQ(app.call("import_file", {{"sourcePath", ws.string()}, {"root", ws.string()}}).value,
              app_error("invalid_path", ws.string() + " is not a file"));
    // A path that does not exist is an io_error carrying the system's text as detail, while a path
    // of the wrong kind, as above, is an invalid_path without one.
    EXPECT_EQ(app.call("import_file", {{"sourcePath", (ws / "none.json").string()}, {"root", ws.string()}}).value,
              app_error("io_error", "cannot access " + (ws / "none.json").string(), no_such_file));
    // A missing argument is answered with a plain string, not with the object of code and message
    // that the commands' own failures give.
    auto missing = app.call("import_source", {{"root", ws.string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.is_string());
    EXPECT_EQ(import_commands_entries(ws), (std::vector<std::string>{"file.json"}));
}

TEST(ImportCommands, ChosenFiles) {
    InProcess app;
    const fs::path ws = workspace(app);
    const fs::path source = app.home() / "in";
    write_file(source / "shop.json", postman_text);
    auto reply = app.call("import_file", {{"sourcePath", (source / "shop.json").string()}, {"root", ws.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.at("root"), (ws / "shop-api").string());

    // Bytes that are not UTF-8.
    write_file(source / "latin1.json", std::string("{\"info\": \"caf\xe9\"}"));
    auto bad = app.call("import_file", {{"sourcePath", (source / "latin1.json").string()}, {"root", ws.string()}});
    ASSERT_FALSE(bad.ok);
    // The failure belongs to reading the file, so it has the code io_error and names the path; the
    // text never gets as far as format detection.
    EXPECT_EQ(bad.value.at("code"), "io_error");
    EXPECT_EQ(bad.value.at("message"), "cannot access " + (source / "latin1.json").string());
    EXPECT_TRUE(bad.value.at("detail").is_string());
    // The folder from the first import is still the only entry, so the refused file left nothing
    // in the workspace.
    EXPECT_EQ(import_commands_entries(ws), (std::vector<std::string>{"shop-api"}));
}

TEST(ImportCommands, BrunoFilesAndFolders) {
    InProcess app;
    const fs::path ws = workspace(app);
    const fs::path bruno = app.home() / "bru";
    write_file(bruno / "bruno.json", R"({"version": "1", "name": "Pets", "type": "collection"})");
    write_file(bruno / "a/b/list.bru", "meta {\n  name: List pets\n}\n\nget {\n  url: https://p.example/pets\n}\n");
    // This file lies between list.bru and the real bruno.json. If the search upwards ignored case,
    // it would stop here and take `a` for the collection folder, and the name would not be "Pets".
    write_file(bruno / "a/Bruno.json", "not a collection file");
    const std::string before = read_file(bruno / "a/b/list.bru");

    // bruno.json itself, and a .bru two levels below it, import the whole folder.
    for (const fs::path& chosen : {bruno / "bruno.json", bruno / "a/b/list.bru"}) {
        auto reply = app.call("import_file", {{"sourcePath", chosen.string()}, {"root", ws.string()}});
        ASSERT_TRUE(reply.ok) << chosen << reply.value.dump();
        EXPECT_EQ(reply.value.at("meta").at("name"), "Pets") << chosen;
        ASSERT_EQ(reply.value.at("requests").size(), 1u) << chosen;
    }
    EXPECT_EQ(import_commands_entries(ws), (std::vector<std::string>{"pets", "pets-2"}));
    // A file named Bruno.json is read as text, and that text is no known format.
    auto text = app.call("import_file", {{"sourcePath", (bruno / "a/Bruno.json").string()}, {"root", ws.string()}});
    ASSERT_FALSE(text.ok);
    EXPECT_EQ(text.value.at("code"), "unknown_format");
    // The import reads the Bruno folder and must leave it as it was, so the source file is
    // compared with the bytes saved before the first import.
    EXPECT_EQ(read_file(bruno / "a/b/list.bru"), before);

    // A .bru with no bruno.json above it is one request.
    write_file(app.home() / "loose/one.bru", "meta {\n  name: One\n}\n\npost {\n  url: https://h/one\n}\n");
    auto one = app.call("import_file", {{"sourcePath", (app.home() / "loose/one.bru").string()}, {"root", ws.string()}});
    ASSERT_TRUE(one.ok) << one.value.dump();
    // A single request carries no collection name, so a fixed one is used.
    EXPECT_EQ(one.value.at("meta").at("name"), "bruno-import");
    ASSERT_EQ(one.value.at("requests").size(), 1u);
    EXPECT_EQ(one.value.at("requests")[0].at("request").at("method"), "POST");
}

TEST(ImportCommands, RequestImportGivesEntriesAndWritesNothing) {
    InProcess app;
    const fs::path ws = workspace(app);
    // request_import takes no root. It replies with an array of entries, each a suggested path and
    // a request, and leaves it to the caller to store them.
    auto curl = app.call("request_import", {{"source", "curl -X POST https://h.example/items -d 'a=1'"}});
    ASSERT_TRUE(curl.ok) << curl.value.dump();
    ASSERT_EQ(curl.value.size(), 1u);
    // Just the ending is checked here, so the way a cURL command gets its file name can change
    // without breaking this test. For Bruno, below, the whole name is fixed by the request's name.
    EXPECT_TRUE(curl.value[0].at("path").get<std::string>().ends_with(".yaml"));
    EXPECT_EQ(curl.value[0].at("request").at("method"), "POST");
    EXPECT_EQ(curl.value[0].at("request").at("url"), "https://h.example/items");

    auto bru = app.call("request_import", {{"source", "meta {\n  name: Get one\n}\n\nget {\n  url: https://h/x\n}\n"}});
    ASSERT_TRUE(bru.ok) << bru.value.dump();
    ASSERT_EQ(bru.value.size(), 1u);
    EXPECT_EQ(bru.value[0].at("path"), "get-one.yaml");
    EXPECT_EQ(bru.value[0].at("request").at("name"), "Get one");

    // The refusal depends on the format alone: an export without any resources and an OpenAPI
    // document without paths get the same message as a full collection. Text of no known format,
    // such as "hello", still gets unknown_format.
    const json refusal = app_error("import_error",
                                   "paste a cURL command or a Bruno .bru request to add a request; collections are "
                                   "imported with Import as collection");
    EXPECT_EQ(app.call("request_import", {{"source", postman_text}}).value, refusal);
    EXPECT_EQ(app.call("request_import", {{"source", R"({"_type": "export", "resources": []})"}}).value, refusal);
    EXPECT_EQ(app.call("request_import", {{"source", "openapi: 3.0.0\npaths: {}\n"}}).value, refusal);
    EXPECT_EQ(app.call("request_import", {{"source", "hello"}}).value.at("code"), "unknown_format");
    // The workspace was created but never passed to a command, and it must still be empty.
    EXPECT_TRUE(import_commands_entries(ws).empty());
}

// Folders nested deeper than a collection may hold (32 levels) would give a collection that never
// opens; the import keeps the first 32 levels, so the reply is the opened collection.
// A request 40 folders deep (d40 outermost, d1 innermost) lands in the 32 outermost folders, where
// the collection still opens, and the collection's notes name the folders flattened into them,
// on every import road that nests folders.
TEST(ImportCommands, DeepFoldersStillOpen) {
    InProcess app;
    const fs::path ws = workspace(app);
    // The same chain of folders is built in four forms during one loop: nested JSON for Postman
    // and Insomnia v5, a flat list linked by parent ids for Insomnia v4, and real folders on disk
    // for Bruno.
    std::string postman = R"({"info": {"name": "Deep", "schema": "postman"}, "item": [)";
    std::string insomnia = R"({"type": "collection.insomnia.rest/5.0", "name": "Deep5", "collection": [)";
    std::string insomnia_v4 = R"({"_type": "export", "resources": [{"_id": "w", "_type": "workspace", "name": "Deep4"})";
    fs::path bruno = app.home() / "bru";
    write_file(bruno / "bruno.json", R"({"version": "1", "name": "DeepB", "type": "collection"})");
    fs::path bruno_leaf = bruno;
    // Counting down writes the outermost folder first, which is the order the two nested JSON
    // texts have to be opened in. The doubled braces in the format strings are literal braces for
    // fmt.
    for (int level = 40; level >= 1; --level) {
        postman += fmt::format(R"({{"name": "d{}", "item": [)", level);
        insomnia += fmt::format(R"({{"name": "d{}", "children": [)", level);
        // A group's parent is the level above it: g39 points to g40, g38 to g39, and g40 itself to
        // the workspace "w".
        insomnia_v4 += fmt::format(R"(, {{"_id": "g{}", "_type": "request_group", "parentId": "{}", "name": "d{}"}})", level,
                                   level == 40 ? std::string("w") : fmt::format("g{}", level + 1), level);
        bruno_leaf /= fmt::format("d{}", level);
    }
    postman += R"({"name": "leaf", "request": "h"})";
    insomnia += R"({"name": "leaf", "url": "h"})";
    // The request hangs on g1, the innermost group, and this piece also closes the list and the
    // document. The v4 text is therefore complete before the loop that closes the nested ones.
    insomnia_v4 += R"(, {"_id": "r", "_type": "request", "parentId": "g1", "name": "leaf", "url": "h"}]})";
    write_file(bruno_leaf / "leaf.bru", "meta {\n  name: leaf\n}\n\nget {\n  url: h\n}\n");
    // One "]}" for each of the 40 open folders. The two lines after the loop then close the
    // top-level list and the document itself.
    for (int i = 0; i < 40; ++i) {
        postman += "]}";
        insomnia += "]}";
    }
    postman += "]}";
    insomnia += "]}";
    std::string kept;
    // Levels 40 down to 9 are 40 - 9 + 1 = 32 names, exactly the limit. The first folder that no
    // longer fits is d8, which is why the note names it.
    for (int level = 40; level >= 9; --level) kept += fmt::format("{}d{}", kept.empty() ? "" : "/", level);
    const std::string note = "Folders nested deeper than 32 levels were flattened: the requests of '" + kept +
                             "/d8' and of the folders inside it are in '" + kept + "'.";
    std::vector<Reply> replies;
    for (const std::string& source : {postman, insomnia, insomnia_v4}) {
        replies.push_back(app.call("import_source", {{"source", source}, {"root", ws.string()}}));
    }
    replies.push_back(app.call("import_file", {{"sourcePath", (bruno / "bruno.json").string()}, {"root", ws.string()}}));
    for (const Reply& reply : replies) {
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        // The four collections have different names, so a failed expectation says which import
        // road it belongs to.
        SCOPED_TRACE(reply.value.at("meta").at("name").get<std::string>());
        ASSERT_EQ(reply.value.at("requests").size(), 1u);
        // Folders d8 to d1 vanish from the path, and the request sits directly in d9, the 32nd
        // folder.
        EXPECT_EQ(reply.value.at("requests")[0].at("path"), kept + "/leaf.yaml");
        EXPECT_EQ(reply.value.at("meta").at("notes"), note);
        // The flattening is told once, in the collection's notes. The request's own notes stay
        // absent or empty.
        EXPECT_EQ(reply.value.at("requests")[0].at("request").value("notes", ""), "");
    }
}

// Tools on Windows start their JSON files with a UTF-8 byte order mark; every import road drops it.
TEST(ImportCommands, ByteOrderMarkIsDropped) {
    InProcess app;
    const fs::path ws = workspace(app);
    // The three bytes that encode U+FEFF in UTF-8. A JSON parser or a format check that looks at
    // the first character would otherwise meet them in place of the opening brace.
    const std::string bom = "\xEF\xBB\xBF";
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"Shop API", postman_text},
        {"Billing", R"({"_type": "export", "resources": [{"_id": "w", "_type": "workspace", "name": "Billing"}]})"},
        {"Pets", R"({"openapi": "3.0.0", "info": {"title": "Pets"}, "paths": {"/pets": {"get": {}}}})"},
    };
    for (const Case& c : cases) {
        // Each text goes in twice, once pasted and once as a file, since the two commands receive
        // their text in different ways. The second import lands in a folder with a suffix, so the
        // name is compared and not the folder.
        auto pasted = app.call("import_source", {{"source", bom + c.text}, {"root", ws.string()}});
        ASSERT_TRUE(pasted.ok) << c.name << pasted.value.dump();
        EXPECT_EQ(pasted.value.at("meta").at("name"), c.name);
        const fs::path file = app.home() / "in" / (std::string(c.name) + ".json");
        write_file(file, bom + c.text);
        auto chosen = app.call("import_file", {{"sourcePath", file.string()}, {"root", ws.string()}});
        ASSERT_TRUE(chosen.ok) << c.name << chosen.value.dump();
        EXPECT_EQ(chosen.value.at("meta").at("name"), c.name);
    }
    auto curl = app.call("request_import", {{"source", bom + "curl https://h.example/items"}});
    ASSERT_TRUE(curl.ok) << curl.value.dump();
    EXPECT_EQ(curl.value.at(0).at("request").at("url"), "https://h.example/items");

    // Made by the first case of the loop above. environment_import adds to an existing collection,
    // so this part has to come after that import.
    const fs::path root = ws / "shop-api";
    const fs::path env = app.home() / "in" / "env.json";
    write_file(env, bom + R"({"name": "Staging", "values": [{"key": "k", "value": "v"}]})");
    auto imported = app.call("environment_import", {{"root", root.string()}, {"sourcePath", env.string()}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
}

// Names far longer than a file name may be (a summary, a long item name, a cURL URL) give file
// and folder stems of at most 120 bytes; the names inside the files stay whole.
TEST(ImportCommands, LongNamesGiveShortFileNames) {
    InProcess app;
    const fs::path ws = workspace(app);
    // Common file systems allow 255 bytes in a name, so a file named after these 270 characters
    // could not be created at all.
    const std::string long_name(270, 'a');
    // Looks at folders as well as files and counts the extension. native().size() counts bytes
    // where paths are stored as bytes, which is the unit the file name limit is given in.
    const auto longest_name = [](const fs::path& folder) {
        std::size_t longest = 0;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            longest = std::max(longest, e.path().filename().native().size());
        }
        return longest;
    };
    // A folder with two requests whose names differ in the last character alone. Cut to 120 bytes
    // they become equal, so the second needs a suffix. json::array is needed because nlohmann
    // would otherwise be free to read a braced list of pairs as an object.
    const std::string postman = json{{"info", {{"name", long_name}, {"schema", "https://schema.getpostman.com/v2.1.0/"}}},
                                     {"item", json::array({{{"name", long_name},
                                                            {"item", json::array({{{"name", long_name},
                                                                                   {"request", {{"url", "https://h/a"}}}},
                                                                                  {{"name", long_name + "b"},
                                                                                   {"request", {{"url", "https://h/b"}}}}})}}})}}
                                    .dump();
    // Two operations with the same summary, so their file names collide even before they are cut.
    const std::string openapi =
        json{{"openapi", "3.0.0"}, {"info", {{"title", "Docs"}}},
             {"paths", {{"/x", {{"get", {{"summary", long_name}}}, {"post", {{"summary", long_name}}}}}}}}
            .dump();
    const std::string curl = "curl 'https://h.example/" + std::string(300, 'q') + "'";
    for (const std::string& source : {postman, openapi, curl}) {
        auto reply = app.call("import_source", {{"source", source}, {"root", ws.string()}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        const fs::path folder = reply.value.at("root").get<std::string>();
        EXPECT_LE(folder.filename().native().size(), 120u);
        // Leaves ten bytes over the stem for a suffix and the extension: 120 + "-2" + ".yaml" is
        // 127.
        EXPECT_LE(longest_name(folder), 130u);
        for (const json& entry : reply.value.at("requests")) {
            const std::string name = entry.at("request").at("name");
            // The names in the reply are far longer than the 120 bytes of a stem, which shows that
            // shortening touches the file name and not the request.
            EXPECT_GT(name.size(), 250u);
        }
    }
    const fs::path postman_folder = ws / std::string(120, 'a');
    // The copy with the suffix comes first because '-' sorts before '.' in ASCII. Without the
    // suffix the second request would have overwritten the first.
    EXPECT_EQ(files_below(postman_folder),
              (std::vector<std::string>{std::string(120, 'a') + "/" + std::string(120, 'a') + "-2.yaml",
                                        std::string(120, 'a') + "/" + std::string(120, 'a') + ".yaml",
                                        "collection.yaml"}));

    auto entries_back = app.call("request_import", {{"source", curl}});
    ASSERT_TRUE(entries_back.ok) << entries_back.value.dump();
    // 120 bytes of stem and the five of ".yaml" make 125. No suffix is expected, since there is a
    // single entry.
    EXPECT_LE(entries_back.value.at(0).at("path").get<std::string>().size(), 125u);

    // The collection, request and environment commands name their files by the same rule.
    auto created = app.call("collection_create", {{"root", ws.string()}, {"name", "C" + long_name}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string root = created.value.at("root");
    EXPECT_EQ(fs::path(root).filename().native().size(), 120u);
    auto env = app.call("environment_save", {{"root", root}, {"environment", {{"name", long_name}, {"variables", json::object()}}}});
    ASSERT_TRUE(env.ok) << env.value.dump();
    EXPECT_TRUE(fs::exists(fs::path(root) / "environments" / (std::string(120, 'a') + ".yaml")));
    // The request is written straight to disk under a short name, so the rename is what has to
    // produce the long one. The environment file with the same stem lies in its own folder and
    // does not collide.
    write_file(fs::path(root) / "r.yaml", "name: r\nmethod: GET\nurl: https://h\n");
    auto renamed = app.call("request_rename", {{"root", root}, {"requestPath", "r.yaml"}, {"name", long_name}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value.at("path"), std::string(120, 'a') + ".yaml");
    // Duplicating starts from a stem that is already at full length, so each copy has to add its
    // distinguishing suffix to it. With ".yaml" taking the total to 125, five bytes are left for
    // that suffix.
    for (int copy = 0; copy < 3; ++copy) {
        auto duplicated = app.call("request_duplicate", {{"root", root}, {"requestPath", std::string(120, 'a') + ".yaml"}});
        ASSERT_TRUE(duplicated.ok) << duplicated.value.dump();
        EXPECT_LE(duplicated.value.at("path").get<std::string>().size(), 130u);
    }
    EXPECT_LE(longest_name(root), 130u);
}

// A JSON body or GraphQL variables in a foreign document reach the request file with their
// members in the document's order: a sorting reader would write alpha before zeta, a before b.
namespace {

// Every file below a folder with its bytes, relative paths sorted.
std::vector<std::pair<std::string, std::string>> folder_contents(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : files_below(folder)) out.emplace_back(name, read_file(folder / name));
    return out;
}

// An OpenAPI document of `operations` operations that all answer with one block of nine
// responses, each with an example body whose members are in no sorted order; `shared` writes
// the block once and refers to it from the other operations with an alias.
std::string shared_responses_document(int operations, bool shared) {
    // The block starts eight spaces in, because it goes under a `responses:` key that is indented
    // by six. The thousand m's in each response make the block far larger than an operation that
    // merely refers to it.
    std::string block;
    for (const int status : {200, 400, 401, 403, 404, 409, 422, 429, 500}) {
        block += fmt::format("        \"{}\":\n          description: answer {}\n          content:\n"
                             "            application/json:\n              example:\n"
                             "                Owner: {{ID: o{}, DisplayName: owner}}\n"
                             "                Grants: [{{Grantee: {{Type: user, ID: g}}, Permission: FULL}}]\n"
                             "                Zeta: {}\n                Alpha: '{}'\n",
                             status, status, status, status, std::string(1000, 'm'));
    }
    std::string text = "openapi: 3.0.0\ninfo:\n  title: Shared\n  version: '1'\npaths:\n";
    for (int i = 0; i < operations; ++i) {
        text += fmt::format("  /items/{}:\n    get:\n      operationId: get{}\n", i, i);
        // YAML lets an alias refer only to an anchor that came before it, so the first operation
        // must carry the block itself and the later ones point back to it.
        if (!shared) text += "      responses:\n" + block;
        else if (i == 0) text += "      responses: &std\n" + block;
        else text += "      responses: *std\n";
    }
    return text;
}

// An Insomnia v5 collection of `requests` requests that send one list of headers, named in no
// sorted order; `shared` writes the list once and refers to it with an alias.
std::string shared_headers_collection(int requests, bool shared) {
    // Built like the responses above: an indented list written in full once, here small enough
    // that it takes many requests for sharing to matter.
    std::string list;
    for (const char* name : {"X-Zeta", "Accept", "X-Mid", "Authorization", "X-Alpha", "X-Trace", "Cache-Control",
                             "X-Tenant", "X-Region", "X-Client", "X-Version", "X-Flags"}) {
        list += fmt::format("      - name: {}\n        value: {}-{}\n", name, name, std::string(80, 'v'));
    }
    std::string text = "type: collection.insomnia.rest/5.0\nname: Shared headers\ncollection:\n";
    for (int i = 0; i < requests; ++i) {
        text += fmt::format("  - name: r{}\n    method: GET\n    url: https://h.test/r/{}\n", i, i);
        if (!shared) text += "    headers:\n" + list;
        else if (i == 0) text += "    headers: &h\n" + list;
        else text += "    headers: *h\n";
    }
    return text;
}

}  // namespace

// Real API descriptions share blocks through anchors and aliases. A document that does imports
// exactly as its expanded form and as the same document in JSON: the same files, byte for byte,
// bodies with their members in the document's order. A document whose aliases expand past what
// the reader allows says so.
TEST(ImportCommands, SharedBlocksImportAsTheirExpandedForms) {
    struct Family {
        const char* name;
        std::string shared;
        std::string expanded;
    };
    const Family families[] = {
        {"OpenAPI responses shared by 200 operations", shared_responses_document(200, true),
         shared_responses_document(200, false)},
        {"Insomnia headers shared by 150 requests", shared_headers_collection(150, true), shared_headers_collection(150, false)},
    };
    InProcess app;
    const fs::path ws = workspace(app);
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        // Small documents that stand for large ones.
        EXPECT_LT(family.shared.size(), 40'000u);
        // Confirms that sharing really saves most of the text. Without this check, a generator
        // that wrote the full block every time would still pass the comparisons below.
        EXPECT_GT(family.expanded.size(), 15 * family.shared.size());
        // The JSON form is made from the expanded text, so all three sources describe the same
        // document and any difference in the files comes from the import.
        const auto as_json = kv::import::json_from_yaml(family.expanded);
        ASSERT_TRUE(as_json) << as_json.error();
        // In the order of the loop below: the shared form, the expanded form, then the JSON form.
        // Each import gets its own folder, and since the stored paths are relative the folder
        // names do not disturb the comparison.
        std::vector<std::vector<std::pair<std::string, std::string>>> imported;
        for (const std::string& source : {family.shared, family.expanded, as_json->dump()}) {
            auto reply = app.call("import_source", {{"source", source}, {"root", ws.string()}});
            ASSERT_TRUE(reply.ok) << reply.value.dump();
            imported.push_back(folder_contents(reply.value.at("root").get<std::string>()));
        }
        // Guards against three imports that are equal because they are all nearly empty. The
        // Insomnia family gives 150 request files and collection.yaml, 151 in all.
        EXPECT_GT(imported[0].size(), 150u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole folders of file
        // contents.
        EXPECT_TRUE(imported[0] == imported[1]) << "the shared form differs from the expanded one";
        EXPECT_TRUE(imported[1] == imported[2]) << "the YAML form differs from the JSON one";
    }
    // The members of an example body in the document's order.
    const fs::path first = ws / "shared/get0.yaml";
    const std::string request = read_file(first);
    // These values belong to status 200, the first of the nine responses: o200 and Zeta 200. The
    // expected text stops after "Alpha: ", so the way the long string is written is left open.
    EXPECT_NE(request.find("  body:\n    Owner:\n      ID: o200\n      DisplayName: owner\n    Grants:\n    - Grantee:\n"
                           "        Type: user\n        ID: g\n      Permission: FULL\n    Zeta: 200\n    Alpha: "),
              std::string::npos)
        << request;

    // A text replayed past the bound: refused with the reader's reason, and nothing is written.
    const auto before = import_commands_entries(ws);
    // The anchored text is 1 << 20 bytes, or 1 MiB, and the 200 aliases below replay it to about
    // 200 MiB, past the limit of 128 MiB. The source itself stays little more than 1 MiB, so its
    // own size is not what gets it refused.
    std::string bomb = "openapi: 3.0.0\ninfo: {title: Bomb}\nx: &a '" + std::string(std::size_t{1} << 20, 'x') + "'\npaths:\n  /a: {get: {}}\ny: [";
    for (int i = 0; i < 200; ++i) bomb += i ? ", *a" : "*a";
    bomb += "]\n";
    auto refused = app.call("import_source", {{"source", bomb}, {"root", ws.string()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.at("code"), "import_error");
    EXPECT_EQ(refused.value.at("message"), "cannot read the YAML document");
    // The list of aliases is the sixth line of the text built above, so the line is fixed. The
    // column is left open, because it depends on the alias at which the count passes the limit.
    EXPECT_TRUE(refused.value.at("detail").get<std::string>().starts_with("aliases expand past 128 MiB of text at line 6 column "))
        << refused.value.dump();
    EXPECT_EQ(import_commands_entries(ws), before);
}

TEST(ImportCommands, BodiesKeepTheOrderOfTheDocument) {
    struct Case {
        const char* format;
        std::string source;
        std::string file_text;  // part of the one request file written
    };
    // Both levels are out of alphabetical order, zeta before alpha and b before a, so sorting at
    // either level would show.
    const std::string body = R"({"zeta":1,"alpha":{"b":2,"a":1}})";
    // Wrapping the text in a json string and dumping it adds the quotes and escapes, so it can be
    // placed in a document as a string value.
    const std::string body_text = json(body).dump();  // the same as a JSON string
    const std::string yaml_body = "body:\n  zeta: 1\n  alpha:\n    b: 2\n    a: 1\n";
    const std::string yaml_variables = "  variables:\n    zeta: 1\n    alpha:\n      b: 2\n      a: 1\n";
    // This head, and the Insomnia one below, stop right after the "body" key. Each case adds its
    // own body and then the brackets that close the document, so those endings must match the
    // nesting opened here.
    const std::string postman =
        R"({"info": {"name": "P", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
            "item": [{"name": "Q", "request": {"method": "POST", "url": "http://h.test/q", "body": )";
    const std::string insomnia =
        R"({"_type": "export", "__export_format": 4, "resources": [{"_id": "w", "_type": "workspace", "name": "I"},
            {"_id": "r", "_type": "request", "parentId": "w", "name": "Q", "method": "POST", "url": "http://h.test/q", "body": )";
    const std::string openapi_json =
        R"({"openapi": "3.0.0", "info": {"title": "O"}, "paths": {"/q": {"post": {"summary": "Q",
            "requestBody": {"content": {"application/json": {"example": )" + body + "}}}}}}}";
    // Raw bodies come out as the same text in quotes, with no parsing seen in the file. GraphQL
    // variables and OpenAPI examples are written as YAML mappings, which is where a reader could
    // lose the order.
    const Case cases[] = {
        {"Postman raw", postman + R"({"mode": "raw", "raw": )" + body_text + "}}}]}", "body: '" + body + "'\n"},
        {"Postman GraphQL object", postman + R"({"mode": "graphql", "graphql": {"query": "{ me }", "variables": )" + body + "}}}}]}",
         yaml_variables},
        {"Postman GraphQL text", postman + R"({"mode": "graphql", "graphql": {"query": "{ me }", "variables": )" + body_text +
                                     "}}}}]}",
         yaml_variables},
        {"Insomnia raw", insomnia + R"({"mimeType": "application/json", "text": )" + body_text + "}}]}", "body: '" + body + "'\n"},
        {"Insomnia GraphQL", insomnia + R"({"mimeType": "application/graphql", "text": )" +
                                 json(R"({"query": "{ me }", "variables": )" + body + "}").dump() + "}}]}",
         yaml_variables},
        {"OpenAPI JSON example", openapi_json, yaml_body},
        {"OpenAPI YAML example",
         "openapi: 3.0.0\ninfo:\n  title: O\npaths:\n  /q:\n    post:\n      summary: Q\n      requestBody:\n        content:\n"
         "          application/json:\n            example:\n              zeta: 1\n              alpha:\n                b: 2\n"
         "                a: 1\n",
         yaml_body},
    };
    InProcess app;
    const fs::path ws = workspace(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        auto reply = app.call("import_source", {{"source", c.source}, {"root", ws.string()}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        const fs::path folder = reply.value.at("root").get<std::string>();
        std::string requests;
        // The search covers the request files together, so the test does not depend on how they
        // are named. collection.yaml is left out, so a match cannot come from there.
        for (const std::string& name : files_below(folder)) {
            if (name != "collection.yaml") requests += read_file(folder / name);
        }
        EXPECT_NE(requests.find(c.file_text), std::string::npos) << requests;
    }
}
