// Import by address and the OpenAPI re-sync against a loopback server that serves fixed
// documents, error statuses and a changed document for the second sync.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/detect.hpp"
#include "import/imported_collection.hpp"
#include "import/openapi_sync.hpp"
#include "model/collection.hpp"
#include "model/request_file_lock.hpp"
#include "model/request_files.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

const std::string pets_v1 = R"(openapi: 3.0.3
info:
  title: Pets
paths:
  /pets:
    get:
      operationId: listPets
      tags: [pets]
    post:
      operationId: createPet
      tags: [pets]
)";

// The same document a release later: one operation more, and one under a new parameter name.
const std::string pets_v2 = pets_v1 + R"(  /pets/{petId}:
    get:
      operationId: showPet
      tags: [pets]
    delete:
      operationId: listPets
      tags: [pets]
)";

const std::string swagger = R"({"swagger": "2.0", "info": {"title": "Old"}, "host": "old.example",
  "paths": {"/a": {"get": {"operationId": "getA"}}}})";

const std::string postman = R"({"info": {"name": "P", "schema":
  "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}, "item": []})";

const std::string native = R"({"format": "kelvanore.collection", "version": 1, "meta": {"name": "Native"},
  "requests": [], "environments": []})";

// Serves documents by target; the documents can be changed while it runs, and the answers held
// back until the test lets them go.
class Documents {
public:
    Documents()
        : server_([this](const kv::test::TestRequest& request) {
              std::unique_lock lock(mutex_);
              ++waiting_;
              changed_.notify_all();
              changed_.wait(lock, [&] { return !held_; });
              --waiting_;
              auto it = documents_.find(request.target);
              if (it == documents_.end()) return kv::test::TestResponse{404, {}, "missing"};
              return kv::test::TestResponse{200, {{"Content-Type", "text/plain"}}, it->second};
          }) {}
    void set(const std::string& target, std::string text) {
        std::lock_guard lock(mutex_);
        documents_[target] = std::move(text);
    }
    // From now on every answer waits for release(); wait_for_request() returns once one does.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void wait_for_request() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::string url(const std::string& target) const { return server_.url(target); }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    std::map<std::string, std::string> documents_;
    kv::test::TestServer server_;
};

fs::path canonical_workspace(InProcess& app) {
    const fs::path ws = app.home() / "ws";
    fs::create_directories(ws);
    return fs::canonical(ws);
}

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> sync_folder_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
    return files;
}

std::vector<std::string> import_url_request_paths(const json& collection) {
    std::vector<std::string> paths;
    for (const json& entry : collection.at("requests")) paths.push_back(entry.at("path"));
    return paths;
}

}  // namespace

TEST(ImportUrl, KeepsTheAddressOfOpenApiAndSwaggerDocumentsOnly) {
    Documents docs;
    docs.set("/pets.yaml?v=1", pets_v1);
    docs.set("/swagger.json", swagger);
    docs.set("/postman.json", postman);
    docs.set("/native.json", native);
    docs.set("/blank.yaml", "openapi: 3.0.0\ninfo:\n  title: '  '\npaths: {}\n");
    InProcess app;
    const fs::path ws = canonical_workspace(app);
    struct Case {
        std::string target;
        std::string folder;
        bool keeps_address;
    };
    const std::vector<Case> cases = {
        {"/pets.yaml?v=1", "pets", true},
        {"/swagger.json", "old", true},
        {"/postman.json", "p", false},
        {"/native.json", "native", false},
        // A blank title still imports, and keeps its address for the re-sync.
        {"/blank.yaml", "imported-collection", true},
    };
    for (const Case& c : cases) {
        auto reply = app.call("import_url", {{"url", docs.url(c.target)}, {"root", ws.string()}});
        ASSERT_TRUE(reply.ok) << c.target << " " << reply.value.dump();
        EXPECT_EQ(reply.value.at("root"), (ws / c.folder).string());
        const json& meta = reply.value.at("meta");
        if (c.keeps_address) {
            EXPECT_EQ(meta.value("openapi_url", ""), docs.url(c.target)) << c.target;
            EXPECT_NE(read_file(ws / c.folder / "collection.yaml").find("openapi_url: " + docs.url(c.target)),
                      std::string::npos);
        } else {
            EXPECT_FALSE(meta.contains("openapi_url")) << c.target;
        }
    }
    auto missing = app.call("import_url", {{"url", docs.url("/nothing")}, {"root", ws.string()}});
    EXPECT_EQ(missing.value, app_error("download_failed", docs.url("/nothing") + " answered 404 Not Found"));
    auto unknown = app.call("import_url", {{"url", docs.url("/pets.yaml?v=1")}, {"root", "relative"}});
    EXPECT_EQ(unknown.value, app_error("invalid_path", "path must be absolute"));
}

TEST(ImportUrl, SyncAddsOnlyNewRoutesThenNothing) {
    Documents docs;
    docs.set("/pets.yaml", pets_v1);
    InProcess app;
    const fs::path ws = canonical_workspace(app);
    auto imported = app.call("import_url", {{"url", docs.url("/pets.yaml")}, {"root", ws.string()}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    const fs::path folder = ws / "pets";
    EXPECT_EQ(import_url_request_paths(imported.value), (std::vector<std::string>{"pets/createpet.yaml", "pets/listpets.yaml"}));
    // The user moves one request; an unrelated one takes the file name a new operation would get.
    fs::rename(folder / "pets" / "listpets.yaml", folder / "mine.yaml");
    write_file(folder / "pets" / "showpet.yaml", "name: Mine\nmethod: GET\nurl: /other\n");

    auto unchanged = app.call("collection_sync_openapi", {{"root", folder.string()}});
    ASSERT_TRUE(unchanged.ok) << unchanged.value.dump();
    EXPECT_EQ(unchanged.value.at("added"), json::array());

    docs.set("/pets.yaml", pets_v2);
    auto synced = app.call("collection_sync_openapi", {{"root", folder.string()}});
    ASSERT_TRUE(synced.ok) << synced.value.dump();
    EXPECT_EQ(synced.value.at("added"), (json{"listPets", "showPet"}));
    EXPECT_EQ(import_url_request_paths(synced.value.at("collection")),
              (std::vector<std::string>{"mine.yaml", "pets/createpet.yaml", "pets/listpets-2.yaml",
                                        "pets/showpet-2.yaml", "pets/showpet.yaml"}));
    EXPECT_EQ(synced.value.at("collection").at("root"), folder.string());

    auto again = app.call("collection_sync_openapi", {{"root", folder.string()}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value.at("added"), json::array());
    EXPECT_EQ(again.value.at("collection"), synced.value.at("collection"));

    docs.set("/pets.yaml", "<html>moved</html>");
    auto broken = app.call("collection_sync_openapi", {{"root", folder.string()}});
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.value.at("code"), "import_error");
}

// The sync downloads, then adds op0 ... op5 under the tag "a". While its download is held back,
// the user saves a request of their own at a/op3.yaml, renames another onto a/op4.yaml, and a
// second copy of the program saves one at a/op5.yaml: each stays as its writer left it, and the
// sync's request takes the next numbered name of the folder.
TEST(ImportUrl, SyncNeverReplacesAFileSavedWhileItDownloads) {
    Documents docs;
    const std::string v1 = "openapi: 3.0.3\ninfo: {title: Api}\npaths:\n  /base:\n    get: {operationId: base, tags: [a]}\n";
    std::string v2 = v1;
    for (int i = 0; i < 6; ++i) {
        v2 += "  /op" + std::to_string(i) + ":\n    get: {operationId: op" + std::to_string(i) + ", tags: [a]}\n";
    }
    docs.set("/api.yaml", v1);
    InProcess app;
    const fs::path ws = canonical_workspace(app);
    ASSERT_TRUE(app.call("import_url", {{"url", docs.url("/api.yaml")}, {"root", ws.string()}}).ok);
    const fs::path folder = ws / "api";
    const auto mine = [](const std::string& name, const std::string& url) {
        return json{{"name", name}, {"method", "GET"}, {"url", url}, {"headers", json::object()}, {"auth", nullptr},
                    {"params", json::object()}, {"body", nullptr}, {"examples", json::array()}};
    };
    ASSERT_TRUE(app.call("request_save", {{"root", folder.string()}, {"requestPath", "a/x.yaml"},
                                          {"request", mine("X", "/x-mine")}}).ok);

    docs.set("/api.yaml", v2);
    docs.hold();
    auto sync = std::async(std::launch::async, [&] { return app.call("collection_sync_openapi", {{"root", folder.string()}}); });
    docs.wait_for_request();
    ASSERT_TRUE(app.call("request_save", {{"root", folder.string()}, {"requestPath", "a/op3.yaml"},
                                          {"request", mine("Mine", "/mine")}}).ok);
    auto renamed = app.call("request_rename", {{"root", folder.string()}, {"requestPath", "a/x.yaml"}, {"name", "op4"}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value.at("path"), "a/op4.yaml");
    kv::test::Sandbox second;
    auto other = second.invoke("request_save", json{{"root", folder.string()}, {"requestPath", "a/op5.yaml"},
                                                    {"request", mine("Theirs", "/theirs")}}.dump());
    ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
    const std::map<std::string, std::string> saved = {{"a/op3.yaml", read_file(folder / "a" / "op3.yaml")},
                                                      {"a/op4.yaml", read_file(folder / "a" / "op4.yaml")},
                                                      {"a/op5.yaml", read_file(folder / "a" / "op5.yaml")}};
    docs.release();
    kv::test::Reply synced = sync.get();
    ASSERT_TRUE(synced.ok) << synced.value.dump();
    EXPECT_EQ(synced.value.at("added"), (json{"op0", "op1", "op2", "op3", "op4", "op5"}));
    const auto files = sync_folder_files(folder);
    for (const auto& [path, bytes] : saved) EXPECT_EQ(files.at(path), bytes) << path;
    std::map<std::string, std::string> urls;
    for (const json& entry : synced.value.at("collection").at("requests")) {
        urls[entry.at("path")] = entry.at("request").at("url");
    }
    EXPECT_EQ(urls, (std::map<std::string, std::string>{
                        {"a/base.yaml", "{{baseUrl}}/base"}, {"a/op0.yaml", "{{baseUrl}}/op0"},
                        {"a/op1.yaml", "{{baseUrl}}/op1"}, {"a/op2.yaml", "{{baseUrl}}/op2"},
                        {"a/op3.yaml", "/mine"}, {"a/op3-2.yaml", "{{baseUrl}}/op3"},
                        {"a/op4.yaml", "/x-mine"}, {"a/op4-2.yaml", "{{baseUrl}}/op4"},
                        {"a/op5.yaml", "/theirs"}, {"a/op5-2.yaml", "{{baseUrl}}/op5"}}));
    // Nothing else is left in the collection: no temporary of the sync's.
    EXPECT_EQ(files.size(), urls.size() + 1) << "collection.yaml and the requests only";
}

TEST(ImportUrl, SyncWithoutAnAddressFailsBeforeAnyDownload) {
    Documents docs;
    InProcess app;
    const fs::path ws = canonical_workspace(app);
    write_file(ws / "c" / "collection.yaml", "name: C\n");
    auto reply = app.call("collection_sync_openapi", {{"root", (ws / "c").string()}});
    EXPECT_EQ(reply.value, app_error("openapi_url_missing", "this collection was not imported from an OpenAPI URL"));
    EXPECT_EQ(docs.requests(), 0u);
    write_file(ws / "c" / "collection.yaml", "name: C\nopenapi_url: " + docs.url("/gone") + "\n");
    auto gone = app.call("collection_sync_openapi", {{"root", (ws / "c").string()}});
    EXPECT_EQ(gone.value, app_error("download_failed", docs.url("/gone") + " answered 404 Not Found"));
}

TEST(OpenApiSync, MergeComparesRouteShapesAndFindsFreePaths) {
    using kv::model::Method;
    auto req = [](Method method, std::string url) {
        kv::model::Request r;
        r.name = url;
        r.method = method;
        r.url = std::move(url);
        return r;
    };
    const std::vector<kv::model::RequestEntry> existing = {
        {"renamed.yaml", req(Method::get, "https://api.example/users/{{id}}")},
        {"users/list-users.yaml", req(Method::get, "/unrelated")},
        {"users/get-user.yaml", req(Method::post, "{{baseUrl}}/v1/users")},
    };
    kv::import::ImportedCollection imported;
    imported.requests = {
        {"users/get-user.yaml", req(Method::get, "{{baseUrl}}/users/{userId}/")},  // same shape: kept out
        {"users/list-users.yaml", req(Method::get, "{{baseUrl}}/users")},          // path taken: -2
        {"users/get-user.yaml", req(Method::put, "{{baseUrl}}/users/{{id}}")},     // other method: -2
        {"users/get-user.yaml", req(Method::post, "{{baseUrl}}/users")},           // prefix differs: -3
        {"users/get-user.yaml", req(Method::delete_, "{{baseUrl}}/users/{{a}}")},  // -4
        {"users/get-user.yaml", req(Method::delete_, "{{baseUrl}}/users/{{b}}")},  // not compared with the new: -5
        {"noext", req(Method::head, "/h")},                                         // free as it is
        {"noext", req(Method::options, "/o")},                                      // "noext-2.yaml"
    };
    std::vector<std::string> paths;
    for (const auto& added : kv::import::merge_openapi_sync(existing, imported)) paths.push_back(added.path.string());
    EXPECT_EQ(paths, (std::vector<std::string>{"users/list-users-2.yaml", "users/get-user-2.yaml", "users/get-user-3.yaml",
                                               "users/get-user-4.yaml", "users/get-user-5.yaml", "noext",
                                               "noext-2.yaml"}));
}

namespace {

// An OpenAPI document of `paths` paths with two operations each: the GETs share a dozen
// operation ids (so their file names are numbered), the POSTs are named by their summary, and
// every operation goes into one of three tag folders.
std::string many_operations_document(int paths) {
    json doc = {{"openapi", "3.0.3"}, {"info", {{"title", "Shop"}}}, {"servers", {{{"url", "https://api.example/v1"}}}}};
    json& items = doc["paths"];
    const char* tags[] = {"shop", "stock", "misc"};
    for (int i = 0; i < paths; ++i) {
        const std::string tag = tags[i % 3];
        items["/items" + std::to_string(i) + "/{id}"] = {
            {"get", {{"operationId", "getItem" + std::to_string(i % 12)}, {"tags", {tag}}}},
            {"post", {{"summary", "Add to item " + std::to_string(i)}, {"tags", {tag}},
                      {"requestBody", {{"content", {{"application/json", {{"example", {{"n", i}}}}}}}}}}}};
    }
    return doc.dump();
}

}  // namespace

// Saving each added request as the document is converted writes the same files, gives the same
// names in the same order and the same errors as importing the whole document, merging it and
// then saving the added requests.
TEST(OpenApiSync, SavingWhileConvertingWritesWhatTheWholeMergeWrote) {
    const std::string many = many_operations_document(150);
    const std::string many_yaml = [&] {
        // The same document as YAML, behind two byte order marks (the importer drops both).
        std::string yaml = "\xEF\xBB\xBF\xEF\xBB\xBFopenapi: 3.0.3\ninfo: {title: Shop}\npaths:\n";
        for (int i = 0; i < 40; ++i) {
            yaml += "  /items" + std::to_string(i) + "/{id}:\n    get: {operationId: getItem" + std::to_string(i % 5) +
                    ", tags: [shop]}\n    put: {tags: [stock]}\n";
        }
        return yaml;
    }();
    struct Case {
        std::string label;
        std::string text;
        bool blocked;  // a file named "stock" stands where that folder would be made
        bool fails;
    };
    const std::vector<Case> cases = {
        {"many operations", many, false, false},
        {"yaml behind marks", many_yaml, false, false},
        {"a save fails half way", many, true, true},
        {"no document", "<html>moved</html>", false, true},
        {"no paths", "openapi: 3.0.0\ninfo: {title: X}\n", false, true},
        {"only webhooks", "openapi: 3.1.0\ninfo: {title: W}\nwebhooks: {ping: {post: {}}}\n", false, false},
    };
    const kv::test::TempFolder temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path whole = temp.path() / (c.label + " whole");
        const fs::path streamed = temp.path() / (c.label + " streamed");
        for (const fs::path& folder : {whole, streamed}) {
            write_file(folder / "collection.yaml", "name: Shop\nopenapi_url: http://127.0.0.1:1/shop.json\n");
            // A route the collection has (kept out) and a path taken by another request (numbered).
            write_file(folder / "mine.yaml", "name: Mine\nmethod: GET\nurl: https://other.example/v1/items7/{{x}}\n");
            write_file(folder / "shop" / "getitem0.yaml", "name: Other\nmethod: GET\nurl: /elsewhere\n");
            if (c.blocked) write_file(folder / "stock", "not a folder\n");
        }
        kv::model::RequestFileLock lock;
        // The whole document imported, merged, then each added request saved.
        std::vector<std::string> whole_names;
        std::optional<kv::base::AppError> whole_error;
        auto loaded = kv::model::load_collection(whole);
        ASSERT_TRUE(loaded) << loaded.error().message;
        if (auto imported = kv::import::import_text(kv::import::ImportFormat::openapi, c.text); !imported) {
            whole_error = imported.error();
        } else {
            for (auto& entry : kv::import::merge_openapi_sync(loaded->requests, *imported)) {
                const std::string name = entry.request.name;
                if (auto saved = kv::model::save_request_unchecked(lock, whole, entry.path, std::move(entry.request)); !saved) {
                    whole_error = saved.error();
                    break;
                }
                whole_names.push_back(name);
            }
        }
        auto target = kv::import::load_openapi_sync_target(streamed);
        ASSERT_TRUE(target) << target.error().message;
        EXPECT_EQ(target->openapi_url, "http://127.0.0.1:1/shop.json");
        auto streamed_names = kv::import::save_openapi_sync(lock, *target, c.text);
        EXPECT_EQ(whole_error.has_value(), c.fails);
        if (whole_error) {
            ASSERT_FALSE(streamed_names);
            // A failed save names its file: the same file in the other folder.
            const auto in_whole = [&](std::string text) {
                for (std::size_t at; (at = text.find(streamed.string())) != std::string::npos;) {
                    text.replace(at, streamed.string().size(), whole.string());
                }
                return text;
            };
            EXPECT_EQ(streamed_names.error().code, whole_error->code);
            EXPECT_EQ(in_whole(streamed_names.error().message), whole_error->message);
            EXPECT_EQ(streamed_names.error().detail.transform(in_whole), whole_error->detail);
        } else {
            ASSERT_TRUE(streamed_names) << streamed_names.error().message;
            EXPECT_EQ(*streamed_names, whole_names);
        }
        EXPECT_EQ(sync_folder_files(streamed), sync_folder_files(whole));
        if (c.label == "many operations") {
            // One route kept out, and numbered names both for the ids shared and the path taken.
            EXPECT_EQ(whole_names.size(), 299u);
            EXPECT_TRUE(sync_folder_files(whole).contains("shop/getitem0-2.yaml"));
        }
        if (c.blocked) {
            EXPECT_FALSE(whole_names.empty());
        }
    }
}

// A sync of many operations raced by saves and renames onto the paths it is about to create: of
// this process under the same lock, and of a second copy of the program. Every save and rename
// that answered ok holds its bytes afterwards; every request of the sync stands once, apart from
// those a later save replaced at their own path; no temporary is left.
TEST(OpenApiSync, ManyOperationsNeverReplaceSavesAndRenamesRacingThem) {
    const int operations = 3000;
    json doc = {{"openapi", "3.0.3"}, {"info", {{"title", "Race"}}}};
    for (int i = 0; i < operations; ++i) {
        doc["paths"]["/op" + std::to_string(i)] = {{"get", {{"operationId", "op" + std::to_string(i)}, {"tags", {"a"}}}}};
    }
    const kv::test::TempFolder temp;
    const fs::path root = fs::canonical(temp.path());
    write_file(root / "collection.yaml", "name: Race\nopenapi_url: http://127.0.0.1:1/race.json\n");
    const int renames = 30;
    for (int k = 0; k < renames; ++k) {
        write_file(root / "a" / ("user-" + std::to_string(k) + ".yaml"),
                   "name: User " + std::to_string(k) + "\nmethod: POST\nurl: /user-" + std::to_string(k) + "\n");
    }
    kv::model::RequestFileLock lock;
    // Loaded before anyone writes: the sync picks its paths from the collection as it was.
    auto target = kv::import::load_openapi_sync_target(root);
    ASSERT_TRUE(target) << target.error().message;

    std::mutex mutex;
    std::condition_variable progress;
    std::map<std::string, std::string> written;  // by the racing writers: path to bytes
    std::set<std::string> user_paths;             // every path a writer wrote, renamed onto or from
    int same_process = 0;
    int other_process = 0;
    int writers_ended = 0;
    std::atomic<bool> done{false};
    const auto ended = [&] {
        std::lock_guard guard(mutex);
        ++writers_ended;
        progress.notify_all();
    };
    const auto note = [&](const std::string& path, int& count) {
        std::lock_guard guard(mutex);
        written[path] = read_file(root / path);
        user_paths.insert(path);
        ++count;
        progress.notify_all();
    };
    // Saves at the paths the sync reaches last first, and renames onto such paths, under this
    // process's lock; operations 0, 3, 6, ... from the end are saved, 1, 4, 7, ... renamed onto.
    std::thread here([&] {
        for (int i = operations - 3, k = 0; i >= 0 && !done; i -= 3) {
            kv::model::Request mine;
            mine.name = "Saved " + std::to_string(i);
            mine.url = "/saved-" + std::to_string(i);
            const std::string path = "a/op" + std::to_string(i) + ".yaml";
            if (kv::model::save_request_unchecked(lock, root, path, mine)) note(path, same_process);
            if (k < renames && i % 2 == 0) {
                const std::string from = "a/user-" + std::to_string(k++) + ".yaml";
                auto to = kv::model::rename_request(lock, root, from, "op" + std::to_string(i + 1));
                if (to) {
                    note(to->generic_string(), same_process);
                    std::lock_guard guard(mutex);
                    user_paths.insert(from);
                    EXPECT_FALSE(fs::exists(root / from)) << from;
                }
            }
        }
        ended();
    });
    // A second copy of the program saves at operations 2, 5, 8, ... from the end.
    const kv::test::Sandbox second;
    std::thread there([&] {
        for (int i = operations - 1; i >= 0 && !done; i -= 3) {
            const std::string path = "a/op" + std::to_string(i) + ".yaml";
            json request = {{"name", "Theirs " + std::to_string(i)}, {"method", "GET"}, {"url", "/theirs-" + std::to_string(i)},
                            {"headers", json::object()}, {"auth", nullptr}, {"params", json::object()},
                            {"body", nullptr}, {"examples", json::array()}};
            auto saved = second.invoke("request_save", json{{"root", root.string()}, {"requestPath", path},
                                                            {"request", request}}.dump());
            if (saved.exit_code == 0) note(path, other_process);
        }
        ended();
    });
    {
        // The sync starts once both writers have saved a few files it has not reached.
        std::unique_lock guard(mutex);
        progress.wait(guard, [&] { return (same_process >= 5 && other_process >= 1) || writers_ended > 0; });
        EXPECT_GE(same_process, 5);
        EXPECT_GE(other_process, 1);
    }
    auto added = kv::import::save_openapi_sync(lock, *target, doc.dump());
    done = true;
    here.join();
    there.join();
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->size(), static_cast<std::size_t>(operations));

    const auto files = sync_folder_files(root);
    for (const auto& [path, bytes] : written) {
        ASSERT_TRUE(files.contains(path)) << path;
        EXPECT_EQ(files.at(path), bytes) << path;
    }
    std::map<std::string, int> standing;  // the sync's requests by their operation
    for (const auto& [path, bytes] : files) {
        EXPECT_NE(fs::path(path).filename().string().front(), '.') << "left over: " << path;
        const auto at = bytes.find("url: '{{baseUrl}}/op");
        if (at != std::string::npos) ++standing[bytes.substr(at + 18, bytes.find('\'', at + 18) - at - 18)];
    }
    for (int i = 0; i < operations; ++i) {
        const std::string op = "op" + std::to_string(i);
        const int count = standing.contains(op) ? standing.at(op) : 0;
        if (user_paths.contains("a/" + op + ".yaml")) {
            EXPECT_LE(count, 1) << op;
        } else {
            EXPECT_EQ(count, 1) << op;
        }
    }
    auto loaded = kv::model::load_collection(root);
    ASSERT_TRUE(loaded) << loaded.error().message;
}
