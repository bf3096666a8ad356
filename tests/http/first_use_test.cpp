// libcurl, libsecret, ICU and OpenSSL are loaded by their first use, not at start: seen from the
// dynamic loader's trace (LD_DEBUG=files) of the program itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_servers.hpp"
#include "support/program.hpp"

namespace {

using nlohmann::json;

// The first two tests run the program with this environment. The loader writes its trace to
// stderr, so they look for it in r.err, while replies are read from r.out.
const kv::test::Environment traced{{"LD_DEBUG", "files"}, {"KELVANORE_TEST_COMMANDS", "1"}};

// Whether the loader's trace shows the library mapped (as a dependency or opened later).
bool loaded(const std::string& trace, const std::string& soname) {
    // The closing " [0];" makes the match cover the whole soname: "libcurl.so" does not match
    // "file=libcurl.so.4 [0];". The version must therefore be part of the name passed in.
    return trace.find("file=" + soname + " [0];") != std::string::npos;
}

std::vector<json> reply_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    // Each line must be one JSON document. An empty or malformed line makes parse throw, which
    // fails the test; the newline after the last reply adds no extra element.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(LibrariesAtFirstUse, SettingsGetMapsNoneOfThem) {
    kv::test::Sandbox box;
    const auto r = box.invoke("settings_get", "", traced);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out).contains("collectionsRoot")) << r.out;
    // libc is mapped in any run, so its absence means no trace arrived. Without this check the
    // EXPECT_FALSE lines below would hold on an empty trace.
    ASSERT_TRUE(loaded(r.err, "libc.so.6")) << "the loader's trace is missing";
    EXPECT_FALSE(loaded(r.err, "libcurl.so.4"));
    EXPECT_FALSE(loaded(r.err, "libsecret-1.so.0"));
    // The versioned names here must follow the ones the program opens, as a name it never uses is
    // also absent from the trace.
    EXPECT_FALSE(loaded(r.err, "libicuuc.so.72"));
    EXPECT_FALSE(loaded(r.err, "libcrypto.so.3"));
    EXPECT_FALSE(loaded(r.err, "libssl.so.3"));
}

TEST(LibrariesAtFirstUse, ASendAfterStartLoadsLibcurlAndAnswers) {
    kv::test::TestServer server([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "first", {}}; });
    kv::test::Sandbox box;
    const std::string input = json{{"id", 1}, {"cmd", "settings_get"}, {"args", json::object()}}.dump() + "\n" +
                              json{{"id", 2}, {"cmd", "test_fetch_url_text"}, {"args", {{"url", server.url("/")}}}}.dump() +
                              "\n";
    const auto r = box.bridge(input, traced);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> lines = reply_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Replies are matched by id rather than position, so the two commands may finish in either
    // order.
    for (const json& line : lines) {
        if (line["id"] == 1) {
            EXPECT_TRUE(line["ok"].contains("collectionsRoot")) << line;
        } else {
            EXPECT_EQ(line, (json{{"id", 2}, {"ok", "first"}}));
        }
    }
    EXPECT_TRUE(loaded(r.err, "libcurl.so.4"));
    // loaded() also accepts a library mapped as a dependency, which the loader reports as "needed
    // by". This text, with its two spaces, appears only for one opened at run time.
    EXPECT_NE(r.err.find("file=libcurl.so.4 [0];  dynamically loaded by"), std::string::npos)
        << "opened by the send, not at start";
}

// A library that cannot be loaded (here a broken file found first on the search path) fails the
// commands that need it with an error that names it; every other command works.
TEST(LibrariesAtFirstUse, AnUnloadableLibraryFailsOnlyTheCommandsThatNeedIt) {
    kv::test::Sandbox box;
    const std::filesystem::path libraries = box.root() / "broken-libraries";
    kv::test::write_file(libraries / "libcurl.so.4", "not a library");
    kv::test::write_file(libraries / "libsecret-1.so.0", "not a library");
    kv::test::write_file(libraries / "libicuuc.so.72", "not a library");
    const kv::test::Environment broken{{"LD_LIBRARY_PATH", libraries.string()}, {"KELVANORE_TEST_COMMANDS", "1"}};
    const std::filesystem::path collection = box.root() / "col";
    kv::test::write_file(collection / "collection.yaml", "name: C\n");
    const auto send = [&](const std::string& url) {
        return json{{"root", collection.string()},
                    {"request", {{"name", "r"}, {"method", "GET"}, {"url", url}}},
                    {"globals", json::object()},
                    {"runtime", json::object()},
                    {"sendId", "s"}};
    };
    const json no_client{{"code", "http_config_error"}, {"message", "cannot build HTTP client; check the network and TLS settings"}};

    // Were one of the broken libraries a startup dependency, the program would not start and even
    // this command would fail.
    const auto settings = box.invoke("settings_get", "", broken);
    ASSERT_EQ(settings.exit_code, 0) << settings.err;
    EXPECT_TRUE(json::parse(settings.out).contains("collectionsRoot")) << settings.out;

    struct Case {
        const char* command;
        json args;
        json error;  // without the detail
        std::string detail_start;
    };
    // Nothing has to listen on port 1, since the expected errors arise before a connection. In the
    // last case libcurl is broken too, yet the detail must name ICU, so the host is converted
    // before the client is built.
    const std::vector<Case> cases{
        {"test_fetch_url_text", {{"url", "http://127.0.0.1:1/"}},
         {{"code", "download_failed"}, {"message", "cannot build HTTP client"}},
         "cannot build HTTP client; check the network and TLS settings: cannot load libcurl.so.4: "},
        {"secret_set", {{"key", "k"}, {"value", "v"}},
         {{"code", "keychain_error"}, {"message", "cannot build keychain entry"}},
         "cannot load libsecret-1.so.0: "},
        {"request_send", send("http://127.0.0.1:1/"), no_client, "cannot load libcurl.so.4: "},
        {"request_send", send("https://127.0.0.1:1/"), no_client, "cannot load libcurl.so.4: "},
        // A domain that is not plain ASCII needs ICU.
        {"request_send", send("http://b\u00fccher.test/"),
         {{"code", "invalid_url"}, {"message", "request URL is invalid"}}, "cannot load libicuuc.so.72: "},
    };
    for (const Case& c : cases) {
        const auto r = box.invoke(c.command, c.args.dump(), broken);
        EXPECT_EQ(r.exit_code, 1) << c.command << ": " << r.err;
        json reply = json::parse(r.out);
        // The detail is checked by its start only, because its tail carries the reason for the
        // failed load. A missing detail becomes an empty string and fails that check.
        const std::string detail = reply.value("detail", "");
        // With the detail gone, the rest is compared whole, so an unexpected extra field fails the
        // case.
        reply.erase("detail");
        EXPECT_EQ(reply, c.error) << c.command;
        EXPECT_TRUE(detail.starts_with(c.detail_start)) << c.command << ": " << detail;
    }
}

}  // namespace
