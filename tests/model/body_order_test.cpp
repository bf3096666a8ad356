// A request's structured body keeps its keys in the order they were written, through the real
// bridge (request lines written as text): in the request file, in the collection read back, in
// the bytes sent, and in a native export.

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

std::string request_text(const std::string& url, const std::string& body) {
    return R"({"name":"Order","method":"POST","url":)" + json(url).dump() + R"(,"body":)" + body + "}";
}

struct Body {
    std::string given;  // as the request line holds it
    std::string sent;   // compact, as the reply holds it and the wire carries it
    std::string yaml;   // in the request file
};

const Body bodies[] = {
    // keys out of byte order at both levels: a sorting reader gives {"alpha":{"a":1,"b":2},"zeta":1}
    {R"({"zeta":1,"alpha":{"b":2,"a":1}})", R"({"zeta":1,"alpha":{"b":2,"a":1}})",
     "body:\n  zeta: 1\n  alpha:\n    b: 2\n    a: 1\n"},
    // a repeated key keeps its first place and its last value
    {R"({"b":1,"a":[{"y":0,"x":1}],"b":3})", R"({"b":3,"a":[{"y":0,"x":1}]})",
     "body:\n  b: 3\n  a:\n  - y: 0\n    x: 1\n"},
};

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
        const std::string request = request_text(echo.url("/orders"), c.given);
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
        EXPECT_EQ(echo.requests().back().body, c.sent);
    }

    const fs::path exported = b.box().home() / "shop.json";
    const json written = b.call("collection_export", {{"root", root}, {"destination", exported.string()}});
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    const std::string export_text = kv::test::read_file(exported);
    EXPECT_LT(export_text.find("\"zeta\": 1"), export_text.find("\"alpha\": {")) << export_text;
    EXPECT_LT(export_text.find("\"b\": 2"), export_text.find("\"a\": 1")) << export_text;
}

// The records around a body are read as before, whatever order the line gives their keys: of two
// bad values the one whose key sorts first is reported.
TEST(BodyKeyOrder, RecordsStillVisitTheirKeysInByteOrder) {
    kv::test::BridgeClient b;
    const std::string reply = b.call_text(
        "request_save", R"({"root":"/nowhere","requestPath":"a.yaml","request":{"url":5,"name":7,"method":"GET"}})");
    EXPECT_NE(reply.find("invalid type: integer `7`, expected a string"), std::string::npos) << reply;
}
