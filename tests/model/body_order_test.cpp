// A request's structured body keeps its keys in the order they were written, through the real
// bridge (request lines written as text): in the request file, in the collection read back, in
// the bytes sent, in a native export and in the collections imported from it, in the
// documentation export, and in a body a pre-request script writes. GraphQL variables as well.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/bridge_session.hpp"
#include "support/http_servers.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string request_text(const std::string& url, const std::string& body, const std::string& mode = "",
                         const std::string& pre_request = "") {
    std::string text = R"({"name":"Order","method":"POST","url":)" + json(url).dump() + R"(,"body":)" + body;
    if (!mode.empty()) text += R"(,"body_mode":)" + json(mode).dump();
    if (!pre_request.empty()) text += R"(,"script":{"pre_request":)" + json(pre_request).dump() + "}";
    return text + "}";
}

struct Body {
    std::string mode;   // the body mode, empty for the default
    std::string given;  // as the request line holds it
    std::string sent;   // compact, as the reply holds it
    std::string yaml;   // in the request file
    std::string wire;   // what the server receives
};

const std::string ordered_variables = R"({"zeta":1,"alpha":{"b":2,"a":1}})";
const std::string graphql_wire = R"({"query":"{ me }","variables":{"zeta":1,"alpha":{"b":2,"a":1}}})";

const Body bodies[] = {
    // keys out of byte order at both levels: a sorting reader gives {"alpha":{"a":1,"b":2},"zeta":1}
    {"", R"({"zeta":1,"alpha":{"b":2,"a":1}})", R"({"zeta":1,"alpha":{"b":2,"a":1}})",
     "body:\n  zeta: 1\n  alpha:\n    b: 2\n    a: 1\n", R"({"zeta":1,"alpha":{"b":2,"a":1}})"},
    // a repeated key keeps its first place and its last value
    {"", R"({"b":1,"a":[{"y":0,"x":1}],"b":3})", R"({"b":3,"a":[{"y":0,"x":1}]})",
     "body:\n  b: 3\n  a:\n  - 'y': 0\n    x: 1\n", R"({"b":3,"a":[{"y":0,"x":1}]})"},
    // GraphQL variables as an object and as a text
    {"graphql", graphql_wire, graphql_wire, "    zeta: 1\n    alpha:\n      b: 2\n      a: 1\n", graphql_wire},
    {"graphql", R"({"query":"{ me }","variables":)" + json(ordered_variables).dump() + "}",
     R"({"query":"{ me }","variables":)" + json(ordered_variables).dump() + "}",
     "variables: '" + ordered_variables + "'\n", graphql_wire},
};

// The text of the file `name` somewhere below `folder`, or empty.
std::string text_of_file_below(const fs::path& folder, const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file() && e.path().filename() == name) return kv::test::read_file(e.path());
    }
    return {};
}

}  // namespace

TEST(BodyKeyOrder, KeptOnDiskInTheReplyOnTheWireAndInAnExport) {
    kv::test::TestServer echo([](const kv::test::TestRequest& r) {
        return kv::test::TestResponse{200, {{"Content-Type", "application/json"}}, r.body};
    });
    kv::test::BridgeClient b;
    ASSERT_TRUE(b.call("onboarding_use_default", json::object()).contains("ok"));
    const std::string workspace = b.call("settings_get", json::object())["ok"]["activeWorkspaceRoot"];
    const json created = b.call("collection_create", {{"root", workspace}, {"name", "Shop"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const std::string root = created["ok"]["root"];
    const std::string root_text = json(root).dump();

    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        const Body& c = bodies[i];
        SCOPED_TRACE(c.given);
        const std::string path = "order-" + std::to_string(i) + ".yaml";
        const std::string request = request_text(echo.url("/orders"), c.given, c.mode);
        const std::string saved = b.call_text(
            "request_save", R"({"root":)" + root_text + R"(,"requestPath":")" + path + R"(","request":)" + request + "}");
        ASSERT_NE(saved.find(R"("ok":)"), std::string::npos) << saved;
        EXPECT_NE(saved.find(R"("body":)" + c.sent), std::string::npos) << saved;

        const std::string file = kv::test::read_file(fs::path(root) / path);
        EXPECT_NE(file.find(c.yaml), std::string::npos) << file;

        const std::string opened = b.call_text("collection_open", R"({"root":)" + root_text + "}");
        EXPECT_NE(opened.find(R"("body":)" + c.sent), std::string::npos) << opened;

        const std::size_t before = echo.requests().size();
        const std::string sent = b.call_text(
            "request_send", R"({"root":)" + root_text + R"(,"request":)" + request +
                                R"(,"globals":{},"runtime":{},"sendId":"s"})");
        ASSERT_NE(sent.find(R"("ok":)"), std::string::npos) << sent;
        ASSERT_EQ(echo.requests().size(), before + 1);
        EXPECT_EQ(echo.requests().back().body, c.wire);
    }

    const fs::path exported = b.box().home() / "shop.json";
    const json written = b.call("collection_export", {{"root", root}, {"destination", exported.string()}});
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    const std::string export_text = kv::test::read_file(exported);
    EXPECT_LT(export_text.find("\"zeta\": 1"), export_text.find("\"alpha\": {")) << export_text;
    EXPECT_LT(export_text.find("\"b\": 2"), export_text.find("\"a\": 1")) << export_text;

    // The export imported back, as a collection and inside a workspace export, writes the files
    // it was made from.
    const json imported = b.call("import_source", {{"source", export_text}, {"root", workspace}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    const fs::path workspace_file = b.box().home() / "all.json";
    const json workspace_written =
        b.call("workspace_export", {{"root", workspace}, {"destination", workspace_file.string()}});
    ASSERT_TRUE(workspace_written.contains("ok")) << workspace_written.dump();
    const json workspace_imported = b.call("workspace_import", {{"sourcePath", workspace_file.string()}});
    ASSERT_TRUE(workspace_imported.contains("ok")) << workspace_imported.dump();
    const fs::path imported_roots[] = {imported["ok"]["root"].get<std::string>(),
                                       workspace_imported["ok"]["activeWorkspaceRoot"].get<std::string>()};
    for (const fs::path& imported_root : imported_roots) {
        for (std::size_t i = 0; i < std::size(bodies); ++i) {
            SCOPED_TRACE(imported_root.string() + " " + bodies[i].given);
            const std::string file = text_of_file_below(imported_root, "order-" + std::to_string(i) + ".yaml");
            EXPECT_NE(file.find(bodies[i].yaml), std::string::npos) << file;
        }
    }

    const fs::path docs = b.box().home() / "shop.md";
    const json documented = b.call("collection_export_docs",
                                   {{"root", root}, {"destination", docs.string()}, {"format", "markdown"}});
    ASSERT_TRUE(documented.contains("ok")) << documented.dump();
    const std::string docs_text = kv::test::read_file(docs);
    EXPECT_NE(docs_text.find("{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": 2,\n    \"a\": 1\n  }\n}"), std::string::npos)
        << docs_text;
}

// A body that a pre-request script sets is sent with its members in the script's order, whichever
// setter wrote it.
TEST(BodyKeyOrder, ABodySetByAScriptIsSentInTheScriptsOrder) {
    kv::test::TestServer echo([](const kv::test::TestRequest& r) {
        return kv::test::TestResponse{200, {{"Content-Type", "application/json"}}, r.body};
    });
    kv::test::BridgeClient b;
    ASSERT_TRUE(b.call("onboarding_use_default", json::object()).contains("ok"));
    const std::string workspace = b.call("settings_get", json::object())["ok"]["activeWorkspaceRoot"];
    const json created = b.call("collection_create", {{"root", workspace}, {"name", "Scripted"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const std::string root_text = json(created["ok"]["root"]).dump();

    struct Scripted {
        std::string mode;
        std::string script;
        std::string wire;
    };
    const std::string value = "{zeta: 1, alpha: {b: 2, a: 1}}";
    const Scripted cases[] = {
        {"", "pm.request.body.raw = JSON.stringify(" + value + ")", ordered_variables},
        {"", "pm.request.body.update(" + value + ")", ordered_variables},
        {"", "pm.request.body = " + value, ordered_variables},
        {"", "req.setBody(" + value + ")", ordered_variables},
        {"graphql", "pm.request.body.raw = JSON.stringify({query: '{ me }', variables: " + value + "})", graphql_wire},
    };
    for (const Scripted& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string request = request_text(echo.url("/scripted"), R"({"query":"{ me }","variables":{"x":0}})",
                                                 c.mode, c.script);
        const std::size_t before = echo.requests().size();
        const std::string sent = b.call_text(
            "request_send", R"({"root":)" + root_text + R"(,"request":)" + request +
                                R"(,"globals":{},"runtime":{},"sendId":"s"})");
        ASSERT_NE(sent.find(R"("ok":)"), std::string::npos) << sent;
        ASSERT_EQ(echo.requests().size(), before + 1) << sent;
        EXPECT_EQ(echo.requests().back().body, c.wire);
    }
}

// The records around a body are read as before, whatever order the line gives their keys: of two
// bad values the one whose key sorts first is reported.
TEST(BodyKeyOrder, RecordsStillVisitTheirKeysInByteOrder) {
    kv::test::BridgeClient b;
    const std::string reply = b.call_text(
        "request_save", R"({"root":"/nowhere","requestPath":"a.yaml","request":{"url":5,"name":7,"method":"GET"}})");
    EXPECT_NE(reply.find("invalid type: integer `7`, expected a string"), std::string::npos) << reply;
}
