// The native collection and workspace exports and their imports, through the real command
// table in process, on temporary folders; the readers and the destination check directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/native_export.hpp"
#include "model/collection.hpp"
#include "model/request_path.hpp"
#include "support/git_folder_paths.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"
#include "support/staged_folders.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

// Every entry below a folder (files and folders), relative, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    // Directory iteration has no fixed order, so the names are sorted before lists are compared.
    // The order is by byte: a hyphen comes before a slash, so api-2/collection.yaml stands before
    // api/collection.yaml in the lists below.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(e.path(), folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The commands reply with canonical paths. Where the temporary folder is itself reached through a
// link, a path that was not made canonical would differ from the reply.
fs::path make_folder(const fs::path& path) {
    fs::create_directories(path);
    return fs::canonical(path);
}

// A collection with every omission rule of the export in it: the meta has empty notes, no mock,
// no address and a blank script; one request sets every optional part, the other none.
void write_shop(const fs::path& folder) {
    write_file(folder / "collection.yaml",
               "name: Shop\n"
               "variables:\n"
               "  base: https://shop.example\n"
               "  token:\n"
               "    keychain: shop-token\n"
               "auth: null\n"
               "script:\n"
               "  pre_request: '   '\n");
    write_file(folder / "users" / "list.yaml", "name: List users\nmethod: GET\nurl: '{{base}}/users'\n");
    write_file(folder / "create.yaml",
               "name: Create user\n"
               "notes: Adds one.\n"
               "method: POST\n"
               "url: '{{base}}/users'\n"
               "headers:\n"
               "  Content-Type: application/json\n"
               "auth:\n"
               "  type: bearer\n"
               "  token: '{{token}}'\n"
               "params:\n"
               "  dry: '1'\n"
               "body:\n"
               "  name: Ada\n"
               "body_mode: raw\n"
               "form_data:\n"
               "- name: f\n"
               "  value: /tmp/x\n"
               "  kind: file\n"
               "examples:\n"
               "- name: Created\n"
               "  status: 201\n"
               "  body:\n"
               "    id: 1\n"
               "capture:\n"
               "  userId: $.id\n"
               "script:\n"
               "  post_response: test()\n"
               "mock: passthrough\n");
    write_file(folder / "environments" / "dev.yaml", "name: Dev\nvariables:\n  base: http://localhost:3000\n");
}

// The exact bytes, without a line break at the end. The blank script and the empty notes of the
// meta are left out, while headers, auth, params, body and examples are written even when empty,
// as the second request shows. The token is exported as its keychain reference, not as a value.
// Requests are ordered by path, so create.yaml comes before users/list.yaml although it was
// written later.
const std::string shop_export = R"json({
  "format": "kelvanore.collection",
  "version": 1,
  "meta": {
    "name": "Shop",
    "variables": {
      "base": "https://shop.example",
      "token": {
        "keychain": "shop-token"
      }
    },
    "auth": null
  },
  "requests": [
    {
      "path": "create.yaml",
      "request": {
        "name": "Create user",
        "notes": "Adds one.",
        "method": "POST",
        "url": "{{base}}/users",
        "headers": {
          "Content-Type": "application/json"
        },
        "auth": {
          "type": "bearer",
          "token": "{{token}}"
        },
        "params": {
          "dry": "1"
        },
        "body": {
          "name": "Ada"
        },
        "body_mode": "raw",
        "form_data": [
          {
            "name": "f",
            "value": "/tmp/x",
            "kind": "file"
          }
        ],
        "examples": [
          {
            "name": "Created",
            "status": 201,
            "headers": {},
            "body": {
              "id": 1
            },
            "when": null
          }
        ],
        "capture": {
          "userId": "$.id"
        },
        "script": {
          "post_response": "test()"
        },
        "mock": "passthrough"
      }
    },
    {
      "path": "users/list.yaml",
      "request": {
        "name": "List users",
        "method": "GET",
        "url": "{{base}}/users",
        "headers": {},
        "auth": null,
        "params": {},
        "body": null,
        "examples": []
      }
    }
  ],
  "environments": [
    {
      "name": "Dev",
      "variables": {
        "base": "http://localhost:3000"
      }
    }
  ]
})json";

// A minimal export text with the given requests and environments (JSON arrays) and meta name.
std::string export_text(const std::string& requests, const std::string& environments = "[]",
                        const std::string& name = "Api", const std::string& version = "1") {
    // The version is inserted as raw JSON, so a case can pass a number or a quoted string. The
    // name goes between quotes and must already be valid inside a JSON string.
    return R"({"format": "kelvanore.collection", "version": )" + version + R"(, "meta": {"name": ")" + name +
           R"("}, "requests": )" + requests + R"(, "environments": )" + environments + "}";
}

std::string entry(const std::string& path) {
    // The path is inserted without escaping. A literal with four backslashes puts two into the
    // JSON, which the parser reads as one, so the importer sees a\b.yaml.
    return R"({"path": ")" + path + R"(", "request": {"name": "r", "method": "GET", "url": "/x"}})";
}

}  // namespace

TEST(NativeExport, CollectionFileMatchesTheFormByteForByteAndAgainOnASecondExport) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    write_shop(ws / "shop");
    // Blanks around the destination, and a parent reached through "..": the reply is canonical.
    const std::string destination = "  " + (ws / "shop" / ".." / "out.json").string() + " \n";
    auto reply = app.call("collection_export", {{"root", (ws / "shop").string()}, {"destination", destination}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The reply is the cleaned path as a plain string: blanks trimmed and the step through shop
    // and back resolved.
    EXPECT_EQ(reply.value, (ws / "out.json").string());
    EXPECT_EQ(read_file(ws / "out.json"), shop_export);

    // An existing file at the destination is replaced completely; leftovers of the older text
    // would break the byte comparison.
    write_file(ws / "out.json", "an older file");
    auto again = app.call("collection_export", {{"root", (ws / "shop").string()}, {"destination", destination}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(read_file(ws / "out.json"), shop_export);
}

TEST(NativeExport, ExportImportedAgainRecreatesTheCollectionUnderTheNextFreeName) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    write_shop(ws / "shop");
    const std::string file = (ws / "shop.json").string();
    ASSERT_TRUE(app.call("collection_export", {{"root", (ws / "shop").string()}, {"destination", file}}).ok);

    auto imported = app.call("import_file", {{"sourcePath", file}, {"root", ws.string()}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    // The folder name comes from the collection's name, not from the file. Shop gives shop, which
    // the original holds, so the import takes shop-2.
    EXPECT_EQ(imported.value.at("root"), (ws / "shop-2").string());
    ASSERT_TRUE(app.call("collection_export", {{"root", (ws / "shop-2").string()}, {"destination", file}}).ok);
    // Exporting the copy must give the same bytes, which shows that import keeps everything an
    // export holds, including the keychain reference and the order of keys.
    EXPECT_EQ(read_file(file), shop_export);

    // Pasted text comes in by another command but must produce the same files. With shop and
    // shop-2 taken, the folder is shop-3.
    auto pasted = app.call("import_source", {{"source", shop_export}, {"root", ws.string()}});
    ASSERT_TRUE(pasted.ok) << pasted.value.dump();
    EXPECT_EQ(tree(ws / "shop-3"), tree(ws / "shop-2"));
    for (const std::string& name : tree(ws / "shop-2")) {
        // The tree lists folders too, and only files have contents to compare.
        if (fs::is_regular_file(ws / "shop-2" / name)) {
            EXPECT_EQ(read_file(ws / "shop-3" / name), read_file(ws / "shop-2" / name)) << name;
        }
    }
}

TEST(NativeExport, EntryPathsReadBackslashesAsSlashesAndMayNestThirtyTwoFolders) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    std::string deep;
    // 32 levels is the deepest path accepted; the next test refuses 33.
    for (int i = 0; i < 32; ++i) deep += "d/";
    auto reply = app.call("import_source",
                          {{"source", export_text("[" + entry("a\\\\b.yaml") + "," + entry(deep + "x.yaml") + "]")},
                           {"root", ws.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // Where a backslash is an ordinary character in file names, an unconverted path would create
    // one file called a\b.yaml directly in the collection folder.
    EXPECT_TRUE(fs::is_regular_file(ws / "api" / "a" / "b.yaml"));
    EXPECT_TRUE(fs::is_regular_file(ws / "api" / deep / "x.yaml"));
}

TEST(NativeExport, RefusedCollectionExportsLeaveNothingBehind) {
    std::string too_deep;
    for (int i = 0; i < 33; ++i) too_deep += "d/";
    too_deep += "x.yaml";
    struct Case {
        std::string text;
        json error;
    };
    // The version must first fit an unsigned 16-bit number, at most 65535, so 70000 and a quoted 1
    // are errors of form, while 2 reads well and is refused as unsupported. A member of the wrong
    // type is reported before a missing one: null requests win over the absent meta. Duplicates
    // are found on the resolved path, but the message shows the second path as it was spelled.
    const std::vector<Case> cases = {
        {export_text("[]", "[]", "Api", "2"), app_error("import_error", "unsupported Kelvanore export version 2")},
        {export_text("[]", "[]", "Api", "\"1\""),
         app_error("import_error", "invalid Kelvanore collection export", "invalid type: string \"1\", expected u16")},
        {export_text("[]", "[]", "Api", "70000"),
         app_error("import_error", "invalid Kelvanore collection export",
                   "invalid value: integer `70000`, expected u16")},
        {R"({"format": "kelvanore.collection", "version": 1, "meta": {"name": "Api"}, "requests": []})",
         app_error("import_error", "invalid Kelvanore collection export", "missing field `environments`")},
        {R"({"format": "kelvanore.collection", "version": 1, "requests": null, "environments": []})",
         app_error("import_error", "invalid Kelvanore collection export",
                   "invalid type: null, expected a sequence")},
        {export_text("[]", "[]", "   "), app_error("invalid_collection", "collection name is required")},
        {export_text("[" + entry("users/list.yaml") + "," + entry("users/list.yaml") + "]"),
         app_error("import_error", "duplicate request path 'users/list.yaml'")},
        // Two spellings of one file would overwrite each other.
        {export_text("[" + entry("a/b.yaml") + "," + entry("a\\\\b.yaml") + "]"),
         app_error("import_error", "duplicate request path 'a\\b.yaml'")},
        {export_text("[" + entry("a/b.yaml") + "," + entry("a/./b.yaml") + "]"),
         app_error("import_error", "duplicate request path 'a/./b.yaml'")},
        {export_text("[" + entry("a//b.yaml") + "," + entry("a/b.yaml") + "]"),
         app_error("import_error", "duplicate request path 'a/b.yaml'")},
        // A collection that deep could never be opened again.
        {export_text("[" + entry(too_deep) + "]"),
         app_error("path_too_deep", "request nesting exceeds 32 levels at " + too_deep)},
        {export_text("[" + entry("../x.yaml") + "]"),
         app_error("invalid_path", "request path must be relative and stay inside the collection: ../x.yaml")},
        {export_text("[]", R"([{"name": "Dev"}, {"name": "dev"}])"),
         app_error("environment_exists", "environment 'dev' already exists")},
    };
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    // The cases share one workspace folder, so something left by one case would also show in the
    // next.
    for (const Case& c : cases) {
        auto reply = app.call("import_source", {{"source", c.text}, {"root", ws.string()}});
        EXPECT_FALSE(reply.ok) << c.text;
        EXPECT_EQ(reply.value, c.error) << c.text;
        // The environment clash is the telling case: write_imported_collection, called on its own,
        // leaves the meta and the first environment on disk at this error, but the import command
        // must leave the workspace empty.
        EXPECT_TRUE(fs::is_empty(ws)) << c.text;
    }
    // Not native: a workspace export, and a text after the value, go to detection.
    for (const std::string& text : {std::string(R"({"format": "kelvanore.workspace", "version": 1})"),
                                   export_text("[]") + " x"}) {
        auto reply = app.call("import_source", {{"source", text}, {"root", ws.string()}});
        EXPECT_EQ(reply.value.at("code"), "unknown_format") << text;
    }
}

TEST(NativeExport, ReadersVisitKeysInByteOrderAndNameTheFirstMissingKey) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Members are visited in byte order, so meta comes before version: with 5 for meta and -1 for
    // version, the error is about meta. A missing key is reported only after the present ones have
    // been read, which is why a bad meta wins over an absent version. The format text and the
    // version number are not judged here, so x and 2 read. An array is accepted as the five fields
    // in order, and four or six elements are refused.
    const std::vector<Case> collection_cases = {
        {R"({"meta": {"name": "a"}, "requests": [], "environments": [], "version": 2, "format": "x", "extra": 1})", ""},
        {R"({"requests": [], "environments": [], "version": 1})", "missing field `format`"},
        {R"({"format": "x", "version": 1, "environments": []})", "missing field `meta`"},
        {R"({"format": "x", "meta": 5})", "invalid type: integer `5`, expected struct CollectionMeta"},
        {R"({"format": "x", "version": -1, "meta": 5})", "invalid type: integer `5`, expected struct CollectionMeta"},
        {R"({"format": "x", "version": 1.5, "meta": {"name": "a"}, "requests": [], "environments": []})",
         "invalid type: floating point `1.5`, expected u16"},
        {R"(["x", 1, {"name": "a"}, [], []])", ""},
        {R"(["x", 1, {"name": "a"}, []])", "invalid length 4, expected struct NativeCollectionExport with 5 elements"},
        {R"(["x", 1, {"name": "a"}, [], [], 0])", "invalid length 6, expected fewer elements in array"},
    };
    for (const Case& c : collection_cases) {
        // The ordered type keeps the members as the text has them. A reader that followed that
        // order would report the version of -1 before the bad meta and fail its case.
        auto read = kv::import::native_collection_export_from_value(nlohmann::ordered_json::parse(c.text));
        EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
    }
    // The collections inside must be complete, but their format and version are not judged:
    // version 7 passes, and the second element fails the whole read because it has no meta.
    const std::vector<Case> workspace_cases = {
        {R"({"format": "kelvanore.collection", "version": 1, "name": "w", "collections": []})", ""},
        {R"({"format": "x", "version": 1, "name": "w", "collections": [{"format": "y", "version": 7,
            "meta": {"name": "a"}, "requests": [], "environments": []}, {"format": "y", "version": 1,
            "requests": [], "environments": []}]})",
         "missing field `meta`"},
        {R"({"format": "x", "version": 1, "name": null, "collections": []})",
         "invalid type: null, expected a string"},
        {R"("text")", "invalid type: string \"text\", expected struct NativeWorkspaceExport"},
    };
    for (const Case& c : workspace_cases) {
        auto read = kv::import::native_workspace_export_from_value(nlohmann::ordered_json::parse(c.text));
        EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
    }
}

TEST(NativeExport, DestinationIsReadPartByPart) {
    kv::test::InProcess app;  // only for a fresh temporary folder
    const fs::path base = make_folder(app.home() / "d");
    write_file(base / "file", "x");
    const std::string b = base.string();
    struct Case {
        std::string destination;
        std::string result;  // the path, or the error's message
    };
    // Blanks around the path, a slash at the end and single dots are dropped. A path that ends in
    // the root or in two dots names no file. The folder must exist already, and a missing parent
    // is told apart from a parent that is a plain file.
    const std::vector<Case> cases = {
        {b + "/out.json", b + "/out.json"},
        {"\t" + b + "/out.json  ", b + "/out.json"},
        {b + "/x/", b + "/x"},
        {b + "/out.json/.", b + "/out.json"},
        {b + "/./sub/../out.json", b + "/out.json"},
        {"out.json", "export destination must be absolute"},
        {"/", "export file name is required"},
        {"/..", "export file name is required"},
        {b + "/..", "export file name is required"},
        {b + "/missing/out.json", "cannot access " + b + "/missing"},
        {b + "/file/out.json", "export folder does not exist"},
    };
    // The case that goes through sub and back steps through a real folder.
    fs::create_directories(base / "sub");
    for (const Case& c : cases) {
        auto path = kv::import::validate_export_destination(c.destination);
        EXPECT_EQ(path ? path->string() : path.error().message, c.result) << c.destination;
    }
}

// No export writes into a collection folder, where its file would be read as one of the
// collection's (an OpenAPI document or a .yaml export fails the load): the collection folder
// itself, a folder below it, one reached through a link, another collection of the workspace, and
// an import's staging folder are refused by every export with the import's own refusal, and
// nothing is written. The workspace folder and a link at the file itself are no such place: the
// link is replaced, the file it led to stays as it was.
TEST(NativeExport, NoExportWritesIntoACollectionFolder) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    const fs::path shop = ws / "shop";
    write_shop(shop);
    fs::create_directories(shop / "docs");
    write_file(ws / "other" / "collection.yaml", "name: Other\n");
    const fs::path staging = ws / ".import-Ab12Cd";
    kv::test::mark_staging_folder(staging, true);
    // The link lies outside the workspace, so its spelling alone doesn't show that it leads into
    // the collection.
    fs::create_symlink(shop / "docs", app.home() / "docs-link");
    // Kept to show at the end that writing to a link leaves the request it points to unchanged.
    const std::string request = read_file(shop / "create.yaml");

    struct Export {
        const char* command;
        json args;  // without the destination
    };
    // The collection, workspace and documentation exports are separate commands, and each must
    // refuse the same places with the same error.
    const std::vector<Export> exports = {
        {"collection_export", {{"root", shop.string()}}},
        {"workspace_export", {{"root", ws.string()}}},
        {"collection_export_docs", {{"root", shop.string()}, {"format", "openapi"}}},
        {"collection_export_docs", {{"root", shop.string()}, {"format", "markdown"}}},
    };
    // The message names the resolved folder, not the path as it was given: for docs-link it is the
    // docs folder inside the collection.
    auto inside = [](const fs::path& folder, const fs::path& collection) {
        return app_error("invalid_path", folder.string() + " lies in the collection folder " + collection.string() +
                                             "; choose a folder outside it");
    };
    struct Refused {
        fs::path destination;
        json error;
    };
    const std::vector<Refused> refused = {
        {shop / "backup.yaml", inside(shop, shop)},
        {shop / "docs" / "api.yaml", inside(shop / "docs", shop)},
        {shop / "environments" / "api.yaml", inside(shop / "environments", shop)},
        {app.home() / "docs-link" / "api.yaml", inside(shop / "docs", shop)},
        {ws / "other" / "api.yaml", inside(ws / "other", ws / "other")},
        {staging / "api.yaml", app_error("invalid_path", staging.string() + " is an import's staging folder")},
    };
    const auto before = tree(app.home());
    for (const Export& e : exports) {
        for (const Refused& r : refused) {
            // Works on a copy, so a destination set for one case doesn't carry over to the next.
            json args = e.args;
            args["destination"] = r.destination.string();
            auto reply = app.call(e.command, args);
            EXPECT_FALSE(reply.ok) << e.command << " " << r.destination;
            EXPECT_EQ(reply.value, r.error) << e.command << " " << r.destination;
        }
    }
    // One comparison covers all 24 refused calls, four exports by six destinations. It takes in
    // the whole home folder, so a stray temporary file would show as well.
    EXPECT_EQ(tree(app.home()), before);

    // The link points at a request of the collection but lies outside it, and its own place is
    // what counts. The first export replaces the link, so the three after it overwrite a regular
    // file.
    fs::create_symlink(shop / "create.yaml", app.home() / "out.yaml");
    for (const Export& e : exports) {
        for (const fs::path& destination : {ws / "api.yaml", app.home() / "out.yaml"}) {
            json args = e.args;
            args["destination"] = destination.string();
            auto reply = app.call(e.command, args);
            EXPECT_TRUE(reply.ok) << e.command << " " << destination << " " << reply.value;
            // The status is read without following links; a link still in place would fail here
            // even though it leads to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination))) << destination;
        }
    }
    EXPECT_EQ(read_file(shop / "create.yaml"), request);
    // Both collections must still load, which they would not with a foreign document among their
    // request files.
    for (const fs::path& collection : {shop, ws / "other"}) {
        auto opened = app.call("collection_open", {{"root", collection.string()}});
        EXPECT_TRUE(opened.ok) << opened.value;
    }
}

// No request lies in a folder that git takes for its own ".git" folder, whichever road the path
// comes by: a collection export or a workspace export that holds one is refused whole and leaves
// nothing, the page cannot save one, the loader does not read one, and a Bruno folder's ".git"
// and its other spellings give none. The near neighbours of such paths pass every road.
TEST(NativeExport, RequestPathsInAGitFolderAreRefusedOnEveryRoad) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    const fs::path files = make_folder(app.home() / "files");
    const fs::path collections = make_folder(app.collections());
    const fs::path col = ws / "col";
    write_file(col / "collection.yaml", "name: Col\n");
    const json request = {{"name", "r"}, {"method", "GET"}, {"url", "/x"}};
    // Builds an export around one fixed valid request, so the paths are the only thing that can
    // cause a refusal.
    auto collection_export = [&](const std::vector<std::string>& paths) {
        json requests = json::array();
        for (const std::string& path : paths) requests.push_back({{"path", path}, {"request", request}});
        return json{{"format", "kelvanore.collection"}, {"version", 1}, {"meta", {{"name", "Api"}}},
                    {"requests", requests}, {"environments", json::array()}};
    };
    // Asks the loader, not the disk, so a file that exists but isn't taken as a request is absent
    // from the result.
    auto listed = [&](const fs::path& root) {
        std::vector<std::string> paths;
        auto opened = app.call("collection_open", {{"root", root.string()}});
        EXPECT_TRUE(opened.ok) << opened.value;
        for (const json& e : opened.value.at("requests")) paths.push_back(e.at("path"));
        return paths;
    };
    const std::string settings_before = read_file(app.settings_file());
    for (const std::string& path : kv::test::git_folder_request_paths) {
        // The message shows the path with forward slashes, so only the expected text is converted;
        // the commands get the original spelling.
        std::string shown = path;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        const json error = app_error("invalid_path", "request path must not lie in a .git folder: " + shown);
        // A harmless request comes first in the export, so the refusal has to cover the whole
        // import and not just the bad entry.
        auto native = app.call("import_source", {{"source", collection_export({"a.yaml", path}).dump()}, {"root", ws.string()}});
        EXPECT_EQ(native.value, error) << path;
        write_file(files / "ws.json", json{{"format", "kelvanore.workspace"}, {"version", 1}, {"name", "W"},
                                           {"collections", json::array({collection_export({path})})}}
                                          .dump());
        // The collection now sits one level deeper, inside a workspace export, and the same error
        // must come through.
        auto workspace = app.call("workspace_import", {{"sourcePath", (files / "ws.json").string()}});
        EXPECT_EQ(workspace.value, error) << path;
        auto saved = app.call("request_save", {{"root", col.string()}, {"requestPath", path}, {"request", request}});
        EXPECT_EQ(saved.value, error) << path;
        // Made by hand, such a file is no request of the collection.
        write_file(col / path, "not: [a request\n");
    }
    // Only the files made by hand are here, and no api folder came from the refused imports. The
    // last entry is a single file name that contains backslashes, directly in col, because the
    // file system here doesn't split at them.
    EXPECT_EQ(tree(ws), (std::vector<std::string>{"col", "col/.git", "col/.git/hooks",
                                                  "col/.git/hooks/pre-commit.yaml", "col/collection.yaml", "col/orders",
                                                  "col/orders/.GIT", "col/orders/.GIT/x.yaml", "col/orders/.Git.",
                                                  "col/orders/.Git./x.yaml", "col/orders/.git. ", "col/orders/.git. /x.yaml",
                                                  "col/orders/.git:hidden", "col/orders/.git:hidden/x.yaml",
                                                  "col/orders/GIT~1", "col/orders/GIT~1/x.yaml", "col/orders/git~1.",
                                                  "col/orders/git~1./x.yaml", "col/orders\\.git\\x.yaml"}));
    // The workspace import puts its folders in another place, so that one is checked separately,
    // and the settings must not have gained a workspace.
    EXPECT_TRUE(fs::is_empty(collections));
    EXPECT_EQ(read_file(app.settings_file()), settings_before);
    // The collection must still open, with no requests, although a hand-made file now stands at
    // each refused path.
    EXPECT_EQ(listed(col), std::vector<std::string>{});

    // The neighbours come in by every road.
    std::vector<std::string> near = kv::test::near_git_folder_request_paths;
    // The loader lists requests in path order, so the expected list is sorted once for both
    // comparisons below.
    std::sort(near.begin(), near.end());
    auto native = app.call("import_source", {{"source", collection_export(near).dump()}, {"root", ws.string()}});
    ASSERT_TRUE(native.ok) << native.value;
    EXPECT_EQ(listed(ws / "api"), near);
    // Saving starts from a collection that still holds the hand-made files of the refused paths.
    // They must neither hinder the saves nor appear in the list afterwards.
    for (const std::string& path : near) {
        auto saved = app.call("request_save", {{"root", col.string()}, {"requestPath", path}, {"request", request}});
        EXPECT_TRUE(saved.ok) << path << saved.value;
    }
    EXPECT_EQ(listed(col), near);

    // A Bruno folder: hidden folders are never entered, and names become slugs.
    const fs::path bruno = app.home() / "bru";
    const std::string bru = "meta {\n  name: R\n}\n\nget {\n  url: https://h/r\n}\n";
    write_file(bruno / "bruno.json", R"({"version": "1", "name": "Pets", "type": "collection"})");
    for (const char* file : {".git/hooks/pre-commit.bru", ".GIT/x.bru", "GIT~1/x.bru", "git~1/y.bru", "orders/r.bru"}) {
        write_file(bruno / file, bru);
    }
    // This file gives the orders folder the name .git, which replaces the directory's own name.
    // The slug turns the dot into a hyphen, so the request lands in a folder that git doesn't take
    // for its own.
    write_file(bruno / "orders/folder.bru", "meta {\n  name: .git\n}\n");
    auto from_bruno = app.call("import_file", {{"sourcePath", (bruno / "bruno.json").string()}, {"root", ws.string()}});
    ASSERT_TRUE(from_bruno.ok) << from_bruno.value;
    std::vector<std::string> bruno_paths;
    for (const json& e : from_bruno.value.at("requests")) bruno_paths.push_back(e.at("path"));
    // GIT~1 and git~1 give the same slug, git-1. Their two requests are both called R, so the
    // second gets a number. In byte order r-2.yaml comes before r.yaml, since a hyphen sorts
    // before a dot.
    EXPECT_EQ(bruno_paths, (std::vector<std::string>{"-git/r.yaml", "git-1/r-2.yaml", "git-1/r.yaml"}));
}

TEST(NativeExport, FailedWriteLeavesTheDestinationAsItWas) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    write_shop(ws / "shop");
    // A folder where the file should go: the rename fails and nothing is left beside it.
    fs::create_directories(ws / "out" / "keep");
    auto reply = app.call("collection_export", {{"root", (ws / "shop").string()}, {"destination", (ws / "out").string()}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.at("code"), "io_error");
    EXPECT_EQ(reply.value.at("message"), "cannot access " + (ws / "out").string());
    // The full listing would show a temporary file left beside out as well as a lost keep folder
    // inside it.
    EXPECT_EQ(tree(ws), (std::vector<std::string>{"out", "out/keep", "shop", "shop/collection.yaml", "shop/create.yaml",
                                                  "shop/environments", "shop/environments/dev.yaml", "shop/users",
                                                  "shop/users/list.yaml"}));
}

TEST(NativeExport, WorkspaceFileHoldsTheCollectionFoldersInPathOrder) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    // Folder order and name order disagree on purpose of the check: Zed lies in a-col and Alpha in
    // b-col, so the expected file can only come from sorting by path.
    write_file(ws / "b-col" / "collection.yaml", "name: Alpha\n");
    write_file(ws / "a-col" / "collection.yaml", "name: Zed\n");
    // None of these are exported: a plain file, a folder without a collection.yaml, and a
    // collection that lies one level too deep. Only folders directly in the workspace count.
    write_file(ws / "notes.txt", "not a collection");
    write_file(ws / "plain" / "x.yaml", "name: r\nmethod: GET\nurl: /\n");
    write_file(ws / "group" / "inner" / "collection.yaml", "name: Nested\n");
    write_file(ws / ".import-Qw3rTy" / "collection.yaml", "name: Half\n");  // what a killed import left
    kv::test::mark_staging_folder(ws / ".import-Qw3rTy");
    const std::string file = (app.home() / "ws.json").string();
    const std::string collection_part =
        "    {\n"
        "      \"format\": \"kelvanore.collection\",\n"
        "      \"version\": 1,\n"
        "      \"meta\": {\n"
        "        \"name\": \"{}\",\n"
        "        \"variables\": {},\n"
        "        \"auth\": null\n"
        "      },\n"
        "      \"requests\": [],\n"
        "      \"environments\": []\n"
        "    }";
    auto part = [&](const std::string& name) {
        std::string out = collection_part;
        // The search includes the closing quote because the template also contains an empty
        // variables object. Only the two braces are replaced, so the quote stays in place.
        out.replace(out.find("{}\""), 2, name);
        return out;
    };
    auto expected = [&](const std::string& name) {
        return "{\n  \"format\": \"kelvanore.workspace\",\n  \"version\": 1,\n  \"name\": \"" + name +
               "\",\n  \"collections\": [\n" + part("Zed") + ",\n" + part("Alpha") + "\n  ]\n}";
    };

    auto reply = app.call("workspace_export", {{"root", ws.string()}, {"destination", file}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The workspace isn't registered yet, so its name is taken from the folder.
    EXPECT_EQ(read_file(file), expected("ws"));

    // Once added, the registered name is used instead. The slash at the end of the root in the
    // next call must not prevent the match.
    ASSERT_TRUE(app.call("workspace_add", {{"name", "Team APIs"}, {"root", ws.string()}}).ok);
    ASSERT_TRUE(app.call("workspace_export", {{"root", ws.string() + "/"}, {"destination", file}}).ok);
    EXPECT_EQ(read_file(file), expected("Team APIs"));

    // One unreadable collection fails the whole export, and nothing is written.
    write_file(ws / "b-col" / "bad.yaml", "name: [\n");
    // The file from the earlier export has to go first, or its absence at the end would prove
    // nothing.
    fs::remove(file);
    auto failed = app.call("workspace_export", {{"root", ws.string()}, {"destination", file}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value.at("code"), "export_error");
    // The message names the collection folder and the detail names the broken file. What follows
    // the colon is the parser's own wording and isn't fixed here.
    EXPECT_EQ(failed.value.at("message"), "cannot export collection " + (ws / "b-col").string());
    EXPECT_TRUE(failed.value.at("detail").get<std::string>().starts_with(
        "invalid YAML in " + (ws / "b-col" / "bad.yaml").string() + ": "))
        << failed.value.dump();
    EXPECT_FALSE(fs::exists(file));
}

TEST(NativeExport, WorkspaceImportAddsAndSelectsTheWorkspaceOnceItsFolderIsComplete) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    // Both collections are called API, so the import has to number the second folder. The names
    // one and two are not part of the export and don't come back.
    write_file(ws / "one" / "collection.yaml", "name: API\n");
    write_file(ws / "one" / "get.yaml", "name: Get\nmethod: GET\nurl: /get\n");
    write_file(ws / "two" / "collection.yaml", "name: API\n");
    ASSERT_TRUE(app.call("workspace_add", {{"name", "Team APIs"}, {"root", ws.string()}}).ok);
    const fs::path file = app.home() / "ws.json";
    ASSERT_TRUE(app.call("workspace_export", {{"root", ws.string()}, {"destination", file.string()}}).ok);

    const fs::path collections = fs::canonical(app.collections());
    // The folder that the name Team APIs leads to is taken, even though it is empty, so the import
    // must use team-apis-2.
    fs::create_directories(collections / "team-apis");
    auto reply = app.call("workspace_import", {{"sourcePath", file.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const std::string root = (collections / "team-apis-2").string();
    // The new workspace is added at the end of the list and keeps its full name; only the folder
    // uses the slug and number.
    EXPECT_EQ(reply.value.at("workspaces").back(), (json{{"name", "Team APIs"}, {"root", root}}));
    EXPECT_EQ(reply.value.at("activeWorkspaceRoot"), root);
    // The reply is the settings as saved, so the page and the file agree after the import.
    EXPECT_EQ(json::parse(read_file(app.settings_file())), reply.value);
    // The collections keep their order from the export: the one from folder one became api and
    // still has its request, the other became api-2.
    EXPECT_EQ(tree(root), (std::vector<std::string>{"api", "api-2", "api-2/collection.yaml", "api/collection.yaml", "api/get.yaml"}));
}

TEST(NativeExport, RefusedWorkspaceImportsChangeNeitherDiskNorSettings) {
    InProcess app;
    const fs::path files = make_folder(app.home() / "files");
    const std::string good_collection =
        R"({"format": "other", "version": 7, "meta": {"name": "A"}, "requests": [], "environments": []})";
    struct Case {
        std::string text;
        json error;
    };
    // The cut text is 33 characters long, which is the column the parser reports. In the last case
    // the first collection is valid and only the second has a blank name, so the first must not
    // remain on disk. A collection export is pointed to its own command instead of being imported
    // here.
    const std::vector<Case> cases = {
        {export_text("[]"),
         app_error("import_error", "not a Kelvanore workspace export (use Import collection file for collections)")},
        {R"({"format": "kelvanore.workspace", "version": 2, "name": "w", "collections": []})",
         app_error("import_error", "unsupported Kelvanore export version 2")},
        {R"({"format": "kelvanore.workspace", "version": 1, "name": "w"})",
         app_error("import_error", "invalid Kelvanore workspace export", "missing field `collections`")},
        {"{\"format\": \"kelvanore.workspace\",",
         app_error("import_error", "invalid Kelvanore workspace export",
                   "EOF while parsing an object at line 1 column 33")},
        {R"({"format": "kelvanore.workspace", "version": 1, "name": "w", "collections": [)" + good_collection +
             R"(, {"format": "x", "version": 1, "meta": {"name": " "}, "requests": [], "environments": []}]})",
         app_error("invalid_collection", "collection name is required")},
    };
    const fs::path collections = fs::canonical(app.collections());
    const auto before_tree = tree(collections);
    // Compared as text, so even a rewrite of the settings with the same content in another form
    // would show.
    const std::string before_settings = read_file(app.settings_file());
    for (const Case& c : cases) {
        write_file(files / "in.json", c.text);
        auto reply = app.call("workspace_import", {{"sourcePath", (files / "in.json").string()}});
        EXPECT_FALSE(reply.ok) << c.text;
        EXPECT_EQ(reply.value, c.error) << c.text;
        EXPECT_EQ(tree(collections), before_tree) << c.text;
        EXPECT_EQ(read_file(app.settings_file()), before_settings) << c.text;
    }
    // A collection element with a format and version of its own imports like any other; a
    // relative collections folder is refused before anything is written.
    write_file(files / "in.json", R"({"format": "kelvanore.workspace", "version": 1, "name": "", "collections": [)" +
                                      good_collection + "]}");
    // Changes the setting in memory only. The lock is a temporary that ends with the statement, so
    // it isn't held while the command below runs.
    app.state().settings->lock()->collections_root = "relative/folder";
    auto relative = app.call("workspace_import", {{"sourcePath", (files / "in.json").string()}});
    EXPECT_EQ(relative.value, app_error("invalid_path", "path must be absolute"));
    app.state().settings->lock()->collections_root = collections.string();
    auto imported = app.call("workspace_import", {{"sourcePath", (files / "in.json").string()}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    // The empty name is kept as the workspace's name, while its folder falls back to a fixed one.
    EXPECT_EQ(imported.value.at("workspaces").back(),
              (json{{"name", ""}, {"root", (collections / "imported-workspace").string()}}));
    EXPECT_TRUE(fs::is_regular_file(collections / "imported-workspace" / "a" / "collection.yaml"));
}

TEST(NativeExport, BodyNestedTooDeepForAnExportFileIsRefusedBeforeWriting) {
    InProcess app;
    const fs::path ws = make_folder(app.home() / "ws");
    write_file(ws / "c" / "collection.yaml", "name: C\n");
    // Readable as a request file, yet four levels more inside an export than its reader takes.
    write_file(ws / "c" / "deep.yaml",
               "name: r\nmethod: GET\nurl: /\nbody: " + std::string(125, '[') + std::string(125, ']') + "\n");
    const std::string file = (ws / "c.json").string();
    auto reply = app.call("collection_export", {{"root", (ws / "c").string()}, {"destination", file}});
    // The export puts four levels around a body: the document, the request list, the entry and the
    // request. With 125 nested lists that makes 129 levels, which is refused.
    EXPECT_EQ(reply.value, app_error("export_error", "cannot serialize collection export", "recursion limit exceeded"));
    // The depth is checked before the destination is touched, so not even a partial file appears.
    EXPECT_FALSE(fs::exists(file));
    // One level less reads back.
    write_file(ws / "c" / "deep.yaml",
               "name: r\nmethod: GET\nurl: /\nbody: " + std::string(124, '[') + std::string(124, ']') + "\n");
    ASSERT_TRUE(app.call("collection_export", {{"root", (ws / "c").string()}, {"destination", file}}).ok);
    // 124 lists make 128 levels, and the file must also import. The limits of writer and reader
    // have to agree: a looser export would write files that no import accepts.
    EXPECT_TRUE(app.call("import_file", {{"sourcePath", file}, {"root", ws.string()}}).ok);
}
