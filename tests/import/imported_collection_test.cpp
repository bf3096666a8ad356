/*
 * Checks the helpers that turn imported data into a collection on disk: choosing a request's file
 * path, building a GraphQL body, reading a method name and writing the finished collection. The
 * path test passes one UsedPaths through successive calls, so its expectations depend on the paths
 * handed out earlier and the calls can't be reordered. The body test runs a table of independent
 * cases. The last test writes to a temporary folder and looks at what is left there after an
 * error.
 */
#include "import/imported_collection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv;
using import::UsedPaths;

TEST(UniqueRequestPath, NamesNumbersAndReservedStems) {
    UsedPaths used;
    EXPECT_EQ(import::unique_request_path(used, "", "List users"), fs::path("list-users.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "", "List users"), fs::path("list-users-2.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "", "list users"), fs::path("list-users-3.yaml"));
    // A number taken by another name, or by a path added directly, is passed over.
    EXPECT_EQ(import::unique_request_path(used, "", "List users 4"), fs::path("list-users-4.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "", "List users"), fs::path("list-users-5.yaml"));
    used.insert(fs::path("list-users-6.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "", "List users"), fs::path("list-users-7.yaml"));
    // The same stem starts again without a number in another folder, since whole paths are
    // compared and not file names alone.
    EXPECT_EQ(import::unique_request_path(used, "users", "List users"), fs::path("users/list-users.yaml"));
    // Nothing in the set holds this path, yet the plain name is refused: collection.yaml at the
    // top is the collection's own meta file, as the write test below shows. The first number is
    // therefore 1 here, not 2.
    EXPECT_EQ(import::unique_request_path(used, "", "collection"), fs::path("collection-1.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "", ""), fs::path("unnamed.yaml"));
    // Paths compare part by part.
    used.insert(fs::path("a/b.yaml"));
    EXPECT_EQ(import::unique_request_path(used, "a//", "b"), fs::path("a/b-2.yaml"));
}

TEST(UniqueRequestPath, KeepsOnlyThirtyTwoFolderLevels) {
    std::string folder;
    for (int i = 0; i < 40; ++i) folder += (i ? "/f" : "f") + std::to_string(i);
    UsedPaths used;
    const fs::path path = import::unique_request_path(used, folder, "deep");
    std::size_t parts = 0;
    for (const auto& part : path) { static_cast<void>(part); ++parts; }
    EXPECT_EQ(parts, 33u);  // 32 folders and the file
    // The outermost folders f0 to f31 stay and f32 to f39 are dropped; the request itself is kept,
    // not refused.
    EXPECT_EQ(path.parent_path().filename(), "f31");
    EXPECT_EQ(path.filename(), "deep.yaml");
}

TEST(GraphqlBody, VariablesCarriedOrLeftOut) {
    struct Case { const char* variables; const char* expected_variables; };  // null: no key
    // A string that holds JSON is parsed, so quoted text with an id of 1 becomes an object, while
    // text that doesn't parse stays a string. Blank text, null and an empty object leave the key
    // out, but an empty array, false and 3 are real values and are carried.
    const Case cases[] = {
        {R"("{\"id\": 1}")", R"({"id":1})"},
        {R"("not json")", R"("not json")"},
        {R"("  ")", nullptr},
        {R"({})", nullptr},
        {R"(null)", nullptr},
        {R"([])", R"([])"},
        {R"(false)", R"(false)"},
        {R"(3)", R"(3)"},
        {R"({"a":[1]})", R"({"a":[1]})"},
        // members in the order of the document or of the text
        {R"({"zeta":1,"alpha":{"b":2,"a":1}})", R"({"zeta":1,"alpha":{"b":2,"a":1}})"},
        {R"("{\"zeta\":1,\"alpha\":{\"b\":2,\"a\":1}}")", R"({"zeta":1,"alpha":{"b":2,"a":1}})"},
    };
    for (const auto& c : cases) {
        const auto variables = nlohmann::ordered_json::parse(c.variables);
        const base::Value body = import::graphql_body_from_parts("{ me }", &variables);
        const auto& map = body.as<base::ValueMap>();
        ASSERT_GE(map.size(), 1u) << c.variables;
        EXPECT_EQ(map[0].first, base::Value("query"));
        EXPECT_EQ(map[0].second, base::Value("{ me }"));
        if (c.expected_variables == nullptr) {
            EXPECT_EQ(map.size(), 1u) << c.variables;
        } else {
            ASSERT_EQ(map.size(), 2u) << c.variables;
            EXPECT_EQ(map[1].first, base::Value("variables"));
            EXPECT_EQ(map[1].second, base::value_from_json(nlohmann::ordered_json::parse(c.expected_variables))) << c.variables;
        }
    }
    EXPECT_EQ(import::graphql_body_from_parts("q", nullptr).as<base::ValueMap>().size(), 1u);
}

TEST(ParseImportMethod, TrimmedUpperCasedOrRefused) {
    EXPECT_EQ(import::parse_import_method(" get ").value(), model::Method::get);
    EXPECT_EQ(import::parse_import_method("patch").value(), model::Method::patch);
    auto bad = import::parse_import_method(" fetch ");
    ASSERT_FALSE(bad);
    // Matching ignores the blanks, but the message shows the upper-cased input with its blanks
    // still there.
    EXPECT_EQ(bad.error(), (base::AppError{"import_error", "unsupported method ' FETCH '", std::nullopt}));
}

TEST(WriteImportedCollection, WritesMetaRequestsAndEnvironments) {
    test::TempFolder tmp;
    import::ImportedCollection c;
    c.name = "";  // no name check here
    c.notes = "n";
    c.variables.emplace("x", std::string("1"));
    model::Request r;
    r.name = "Get";
    r.url = "https://h/x";
    c.requests.push_back({fs::path("a/get.yaml"), r});
    // Dev and dev are two list entries but lead to one file, environments/dev.yaml, so the second
    // must fail instead of overwriting the first.
    c.environments.push_back({"Dev", {}});
    c.environments.push_back({"dev", {}});
    model::RequestFileLock lock;
    auto written = import::write_imported_collection(lock, tmp / "new", c);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "environment_exists");
    // The error comes after other files are written and nothing is rolled back: the meta, the
    // request and the first environment remain. A caller that needs all or nothing has to see to
    // that itself.
    EXPECT_TRUE(fs::exists(tmp / "new/collection.yaml"));
    EXPECT_TRUE(fs::exists(tmp / "new/a/get.yaml"));
    EXPECT_TRUE(fs::exists(tmp / "new/environments/dev.yaml"));
    EXPECT_EQ(test::read_text(tmp / "new/collection.yaml"), "name: ''\nnotes: 'n'\nvariables:\n  x: '1'\nauth: null\n");
}

}  // namespace
