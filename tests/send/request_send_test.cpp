// request_send, request_cancel and the TLS profile commands through the real command table and
// application state, against loopback servers that record what arrives.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "send/send_pipeline.hpp"
#include "script/script_hosts.hpp"
#include "support/busy_script_host.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"
#include "vars/memory_secret_store.hpp"

namespace {

using nlohmann::json;
using kv::test::TestRequest;
using kv::test::TestResponse;
using kv::test::TestServer;

// The whole error text expected for a request that cannot be built. Such a send still gets an ok
// reply, with status 0 and the error code "network", which sets it apart from the sends that fail
// outright with a code and a message.
constexpr std::string_view invalid_request =
    "request: The request URL or headers are invalid. Check the request configuration.";

// Gives every test its own application, collection folder and secret store. The tests call send
// and cancel, at times from threads of their own, and then compare the reply with what a loopback
// server recorded.
class Send : public ::testing::Test {
protected:
    // Runs before each test body, so the folder and its settings are in place when the first send
    // reads them.
    void SetUp() override {
        ::setenv("KELVANORE_SCRIPT_HOST", KELVANORE_SCRIPT_HOST, 1);
        folder = app.root() / "col";
        std::filesystem::create_directories(folder);
        // The smallest collection the tests start from; a test that needs variables or auth writes
        // over it before sending.
        write("collection.yaml", "name: C\n");
        app.state().send_secrets = std::make_shared<kv::vars::MemorySecretStore>();
    }
    // Makes the missing parent folders, then truncates and rewrites the file where it stands.
    // Binary mode keeps line ends and other bytes as given, and the temporary stream closes at the
    // end of its statement, so the text is in the file before the next send starts.
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    // Runs one request_send and blocks until its reply is there. A missing name or method is
    // filled in on this function's own copy, so the caller's json stays unchanged. The id defaults
    // to "s", which suits sends that follow each other; sends that overlap need ids of their own,
    // because a second one under the same id ends the first.
    kv::test::Reply send(json request, std::string id = "s", std::optional<std::string> environment = std::nullopt) {
        if (!request.contains("name")) request["name"] = "r";
        if (!request.contains("method")) request["method"] = "GET";
        json args = {{"root", folder.string()}, {"request", request}, {"globals", json::object()},
                     {"runtime", json::object()}, {"sendId", id}};
        // With nullopt the key is left out altogether, while an empty string is still passed on;
        // EnvironmentsAndInheritedAuth relies on that difference.
        if (environment) args["environment"] = *environment;
        return app.call("request_send", args);
    }
    // True when a send was registered under the id at that moment, false for an unknown id or one
    // whose send has ended. A reply that is not a boolean makes get<bool> throw, which fails the
    // test.
    bool cancel(const std::string& id) { return app.call("request_cancel", {{"sendId", id}}).value.get<bool>(); }

    kv::test::InProcess app;
    std::filesystem::path folder;
};

// Answers "ok" to everything and sends nothing of the request back; the tests look at what arrived
// through server.requests().
TestServer echo() {
    return TestServer([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
}

// Picks the headers whose lowercased name starts with the prefix and keeps their arrival order and
// their duplicates. The prefix itself is compared as given, so it has to be lowercase. The names
// come back lowercased, the values untouched.
std::vector<std::pair<std::string, std::string>> request_send_sent_headers(const TestRequest& r, std::string_view prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [n, v] : r.headers) {
        std::string low = n;
        // The cast to unsigned char is needed because tolower is undefined for the negative values
        // a plain char can hold.
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (low.starts_with(prefix)) out.emplace_back(low, v);
    }
    return out;
}

TEST_F(Send, QueryHeaderAndAuthOrderOnTheWire) {
    TestServer server = echo();
    const std::string base = server.url("/p");
    struct Case {
        json request;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // x- and authorization ones
    };
    // The URL's own query and the params are encoded differently: "?q=a b" with the param v="a b"
    // arrives as q=a%20b&v=a+b. A "?" with nothing after it disappears, a fragment is dropped
    // before the params are added, and an API key meant for the query follows the params. Basic
    // auth keeps its colon when the password is empty, so "u:" becomes dTo=.
    const std::vector<Case> cases = {
        {{{"url", base + "?"}}, "/p", {}},
        {{{"url", base + "?a=1"}, {"params", {{"b", "x y"}}}}, "/p?a=1&b=x+y", {}},
        {{{"url", base + "?q=a b"}, {"params", {{"v", "a b"}}}}, "/p?q=a%20b&v=a+b", {}},
        {{{"url", base + "#frag"}, {"params", {{"b", "2"}}}}, "/p?b=2", {}},
        {{{"url", base}, {"params", {{"a", "1"}}}, {"auth", {{"type", "apikey"}, {"key", "k"}, {"value", "v w"}, {"in", "query"}}}},
         "/p?a=1&k=v+w", {}},
        {{{"url", base}, {"headers", {{"X-B", "1"}, {"X-A", "2"}, {"x-a", "3"}}}},
         "/p", {{"x-a", "2"}, {"x-a", "3"}, {"x-b", "1"}}},
        {{{"url", base}, {"headers", {{"Authorization", "own"}}}, {"auth", {{"type", "bearer"}, {"token", "t"}}}},
         "/p", {{"authorization", "own"}, {"authorization", "Bearer t"}}},
        {{{"url", base}, {"auth", {{"type", "basic"}, {"username", "u"}, {"password", ""}}}},
         "/p", {{"authorization", "Basic dTo="}}},
        {{{"url", base}, {"auth", {{"type", "apikey"}, {"key", "X-Key"}, {"value", "v"}, {"in", "header"}}}},
         "/p", {{"x-key", "v"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto reply = send(cases[i].request);
        ASSERT_TRUE(reply.ok) << i << reply.value.dump();
        EXPECT_EQ(reply.value["status"], 200) << i;
        // The sends run one after another, so the last recorded request belongs to this case.
        const TestRequest got = server.requests().back();
        EXPECT_EQ(got.target, cases[i].target) << i;
        // The x- headers are put first and the authorization ones after them, so the comparison
        // checks the order within each group but not between the two groups.
        auto headers = request_send_sent_headers(got, "x-");
        for (auto& h : request_send_sent_headers(got, "authorization")) headers.push_back(h);
        // The json object holds its keys in byte order, X-A, X-B, x-a, yet the wire shows both x-a
        // headers before x-b: names that differ only in case stay together. An Authorization
        // header set by hand likewise stays, ahead of the one made from auth.
        EXPECT_EQ(headers, cases[i].headers) << i;
    }
}

TEST_F(Send, BodiesByModeOnTheWire) {
    TestServer server = echo();
    // The extension is in capitals on purpose: the multipart part below still has to get
    // image/png.
    write("files/photo.PNG", "PNGDATA");
    struct Case {
        json request;
        std::string body;             // exact, or a piece that must be in it for multipart
        std::string content_type;     // exact, or its start for multipart
    };
    // A string body without a mode goes out as it is and gets no content type, while other JSON is
    // written out as application/json unless the request names its own type, in whatever case. The
    // urlencoded mode encodes the text afresh, so the percent sign of "1%262" turns into
    // "1%25262". GraphQL sends query and variables, leaves out operationName, and drops variables
    // that are blank.
    const std::vector<Case> cases = {
        {{{"body", "{\"a\":1}"}}, "{\"a\":1}", ""},
        {{{"body_mode", "raw"}, {"body", {{"a", 1}}}}, "{\"a\":1}", "application/json"},
        {{{"body_mode", "raw"}, {"body", {{"a", 1}}}, {"headers", {{"content-type", "text/plain"}}}}, "{\"a\":1}", "text/plain"},
        {{{"body", 5}}, "5", "application/json"},
        {{{"body_mode", "urlencoded"}, {"body", "a=x y&b=1%262"}}, "a=x+y&b=1%25262", "application/x-www-form-urlencoded"},
        {{{"body_mode", "urlencoded"}}, "", "application/x-www-form-urlencoded"},
        {{{"body_mode", "graphql"}, {"body", {{"query", " { a } "}, {"variables", "{\"b\":1, \"a\":{\"d\":1,\"c\":2}}"}, {"operationName", "x"}}}},
         // the variables text's members in its order
         "{\"query\":\" { a } \",\"variables\":{\"b\":1,\"a\":{\"d\":1,\"c\":2}}}", "application/json"},
        {{{"body_mode", "graphql"}, {"body", {{"query", "q"}, {"variables", "  "}}}}, "{\"query\":\"q\"}", "application/json"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The table is const, so the URL and the method, which depend on the running server, go
        // into a copy.
        json request = cases[i].request;
        request["url"] = server.url("/b");
        request["method"] = "POST";
        auto reply = send(request);
        ASSERT_TRUE(reply.ok) << i << reply.value.dump();
        const TestRequest got = server.requests().back();
        EXPECT_EQ(got.body, cases[i].body) << i;
        EXPECT_EQ(got.header("content-type"), cases[i].content_type) << i;
    }

    // Without a body no method carries a body or a Content-Type.
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        auto reply = send({{"url", server.url("/none")}, {"method", method}});
        ASSERT_TRUE(reply.ok) << method << reply.value.dump();
        const TestRequest got = server.requests().back();
        EXPECT_EQ(got.method, method);
        EXPECT_EQ(got.body, "") << method;
        // Asks for the header's absence itself; comparing its value with an empty text could not
        // tell a missing header from one sent empty.
        EXPECT_FALSE(got.has_header("content-type")) << method << " " << got.header("content-type");
    }

    // Multipart: a relative file path counts from the collection folder; the request's own
    // content-type is left out.
    json request = {{"url", server.url("/m")}, {"method", "POST"}, {"body_mode", "formdata"},
                    {"headers", {{"Content-Type", "text/plain"}}},
                    {"form_data", json::array({{{"name", "t"}, {"value", "one"}, {"kind", "text"}},
                                              {{"name", "f"}, {"value", "files/photo.PNG"}, {"kind", "file"}},
                                              {{"name", "c"}, {"value", "x,y"}, {"kind", "text"}, {"content_type", "text/csv"}}})}};
    auto reply = send(request);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const TestRequest got = server.requests().back();
    EXPECT_TRUE(got.header("content-type").starts_with("multipart/form-data; boundary=")) << got.header("content-type");
    // Exactly one may arrive: the request's own text/plain must neither replace the multipart
    // type, which carries the boundary, nor travel beside it.
    EXPECT_EQ(request_send_sent_headers(got, "content-type").size(), 1u);
    // Looks for pieces rather than the whole body because the boundary is not known beforehand.
    // The blank line directly after the name shows that a text part without a content_type gets no
    // Content-Type line.
    EXPECT_NE(got.body.find("name=\"t\"\r\n\r\none\r\n"), std::string::npos) << got.body;
    // The file name sent is the last part of the path, without "files/", and the type comes from
    // the extension.
    EXPECT_NE(got.body.find("name=\"f\"; filename=\"photo.PNG\"\r\nContent-Type: image/png\r\n\r\nPNGDATA\r\n"),
              std::string::npos);
    EXPECT_NE(got.body.find("name=\"c\"\r\nContent-Type: text/csv\r\n\r\nx,y\r\n"), std::string::npos);
}

// Bytes this process has read from files so far.
std::uint64_t bytes_read_by_process() {
    // On Linux this file holds one "name: number" pair per line, which the loop reads two words at
    // a time. The rchar line counts what read calls of the whole process returned, so bytes served
    // from the page cache count as well.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    // Reached when the file cannot be opened or has no rchar line.
    return 0;
}

TEST_F(Send, MultipartFilesAreReadWhileSending) {
    TestServer server = echo();
    // The content holds a line end followed by two dashes, which looks like the start of a
    // delimiter line; it has to come through unchanged as file data.
    write("files/a.txt", "file bytes\r\n--not a boundary");
    write("files/empty.bin", "");
    const json parts = json::array({{{"name", "t"}, {"value", "one"}, {"kind", "text"}},
                                    {{"name", "a"}, {"value", "files/a.txt"}, {"kind", "file"}},
                                    {{"name", "e"}, {"value", "files/empty.bin"}, {"kind", "file"}, {"content_type", "x/y"}}});
    auto reply = send({{"url", server.url("/m")}, {"method", "POST"}, {"body_mode", "formdata"}, {"form_data", parts}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const TestRequest got = server.requests().back();
    const std::string type = got.header("content-type");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // The first "=" in the header is the one after "boundary", since the prefix checked just
    // before has no earlier one.
    const std::string b = type.substr(type.find('=') + 1);
    // The body is compared byte for byte. In the empty file's part the three line ends in a row
    // are the end of the Content-Type line, the blank line after the headers, and the line end
    // that belongs to the next delimiter, with no file bytes between the last two.
    const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\none\r\n" +
                                 "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.txt\"\r\n" +
                                 "Content-Type: text/plain\r\n\r\nfile bytes\r\n--not a boundary\r\n" +
                                 "--" + b + "\r\nContent-Disposition: form-data; name=\"e\"; filename=\"empty.bin\"\r\n" +
                                 "Content-Type: x/y\r\n\r\n\r\n" + "--" + b + "--\r\n";
    EXPECT_EQ(got.body, expected);
    // The length is announced in the head, so it has to be worked out from the sizes of the files
    // before their bytes are read.
    EXPECT_EQ(got.header("content-length"), std::to_string(expected.size()));

    // Only regular files: a device has no size and may never end.
    auto device = send({{"url", server.url("/m")}, {"method", "POST"}, {"body_mode", "formdata"},
                        {"form_data", json::array({{{"name", "dev"}, {"value", "/dev/null"}, {"kind", "file"}}})}});
    ASSERT_FALSE(device.ok) << device.value.dump();
    // Compares code, message and detail together, so the reason must be the kind of file and not a
    // failed open.
    EXPECT_EQ(device.value, kv::test::app_error("http_error", "cannot read multipart file for 'dev'", "not a regular file"));

    // A large file to a server that answers after the head and reads no body: the file is read
    // only as far as the connection took it, not whole before connecting.
    kv::test::RawServer early("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                              kv::test::RawServer::After::close);
    // Creates an empty file and then stretches it to 256 MiB (256 << 20 = 268,435,456 bytes), so
    // the test has no data of that size to write.
    std::ofstream(folder / "files/big.bin").close();
    std::filesystem::resize_file(folder / "files/big.bin", std::uint64_t{256} << 20);
    // Taken after the file is made and right before the send, so that the difference covers little
    // besides the send's own reading.
    const std::uint64_t before = bytes_read_by_process();
    // The reply is left unchecked: the server closes the connection while the body is still going
    // out, and what counts here is how much of the file was read.
    send({{"url", early.url()}, {"method", "POST"}, {"body_mode", "formdata"},
          {"form_data", json::array({{{"name", "big"}, {"value", "files/big.bin"}, {"kind", "file"}}})}});
    // 64 MiB is a quarter of the file. That leaves ample room for what the socket buffers take
    // before the early answer is noticed, yet a file read whole would exceed it four times over.
    EXPECT_LT(bytes_read_by_process() - before, std::uint64_t{64} << 20);
}

TEST_F(Send, BuildingAndBodyErrors) {
    TestServer server = echo();
    const std::string url = server.url("/");
    // Building errors: a reply with status 0 and nothing sent.
    const std::vector<json> building = {
        {{"url", url}, {"auth", {{"type", "bearer"}, {"token", "a\nb"}}}},
        {{"url", url}, {"headers", {{"X", "a\rb"}}}},
        {{"url", url}, {"headers", {{"X", std::string("a\0b", 3)}}}},
        {{"url", url}, {"headers", {{"Bad Name", "v"}}}},
        {{"url", "ftp://127.0.0.1/x"}},
        {{"url", "localhost:8080/x"}},
    };
    // Every entry has a URL that parses but cannot be sent as asked: line breaks or a NUL in a
    // header value, a space in a header name, a scheme other than HTTP. "localhost:8080/x" belongs
    // here because it parses with "localhost" as its scheme. The NUL entry gives its length of 3,
    // since a plain literal would end at the NUL.
    for (std::size_t i = 0; i < building.size(); ++i) {
        auto reply = send(building[i]);
        ASSERT_TRUE(reply.ok) << i << reply.value.dump();
        EXPECT_EQ(reply.value["status"], 0) << i;
        EXPECT_EQ(reply.value["error"], invalid_request) << i;
        EXPECT_EQ(reply.value["errorCode"], "network") << i;
    }
    // A URL that does not parse fails the choice of client, before anything is built.
    for (const char* url_text : {"not a url", "127.0.0.1:8080/x"}) {
        auto reply = send({{"url", url_text}});
        ASSERT_FALSE(reply.ok) << url_text;
        EXPECT_EQ(reply.value["code"], "invalid_url");
        EXPECT_EQ(reply.value["message"], "request URL is invalid");
    }
    // Covers both loops: a request that failed in either one must not have reached the server.
    EXPECT_EQ(server.requests().size(), 0u);

    struct BodyCase {
        json request;
        std::string message;
    };
    // The first entry has a URL that could not be sent either, yet the missing file is what gets
    // reported, so the body's files are opened before that URL error can show. An empty
    // content_type counts as given and is invalid, not as left out. A query of blanks counts as no
    // query.
    const std::vector<BodyCase> bodies = {
        {{{"url", "localhost:8080/x"}, {"body_mode", "formdata"}, {"form_data", json::array({{{"name", "up"}, {"value", "missing.bin"}, {"kind", "file"}}})}},
         "cannot read multipart file for 'up'"},
        {{{"body_mode", "formdata"}, {"form_data", json::array({{{"name", "p"}, {"value", "v"}, {"kind", "text"}, {"content_type", "nope"}}})}},
         "invalid multipart content type for 'p'"},
        {{{"body_mode", "formdata"}, {"form_data", json::array({{{"name", "p"}, {"value", "v"}, {"kind", "text"}, {"content_type", ""}}})}},
         "invalid multipart content type for 'p'"},
        {{{"body_mode", "graphql"}, {"body", {{"operationName", "x"}}}}, "GraphQL body of 'r' needs a query"},
        {{{"body_mode", "graphql"}, {"body", {{"query", "   "}}}}, "GraphQL body of 'r' needs a query"},
        {{{"body_mode", "graphql"}, {"body", {{"query", "q"}, {"variables", "{nope"}}}}, "GraphQL variables of 'r' are not valid JSON"},
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        json request = bodies[i].request;
        // Entries without a URL get one that works, so the body alone is left to fail the send.
        if (!request.contains("url")) request["url"] = url;
        auto reply = send(request);
        ASSERT_FALSE(reply.ok) << i << reply.value.dump();
        EXPECT_EQ(reply.value["code"], "http_error") << i;
        EXPECT_EQ(reply.value["message"], bodies[i].message) << i;
    }
    // The count is still zero, so a body error stops the send before anything goes on the wire.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Send, ResponsesRedirectsCookiesAndCutBodies) {
    // "/loop" redirects to itself, "/hop" sets a cookie and leads to "/h", which sets two more.
    // Any other target answers 404 with the Cookie header it received as the body, so that a later
    // send can show what the cookie jar holds.
    TestServer server([](const TestRequest& r) {
        if (r.target == "/loop") return TestResponse{302, {{"Location", "/loop"}}, ""};
        if (r.target == "/hop") return TestResponse{302, {{"Location", "/h"}, {"Set-Cookie", "hop=1; Path=/"}}, ""};
        if (r.target == "/h") return TestResponse{200, {{"Set-Cookie", "a=1; Path=/"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2; Path=/"}, {"X-U", "caf\xC3\xA9"}}, "\xFFok"};
        return TestResponse{404, {}, r.header("cookie")};
    });
    auto hop = send({{"url", server.url("/hop")}, {"capture", {{"ct", "header:content-type"}}}});
    ASSERT_TRUE(hop.ok);
    EXPECT_EQ(hop.value["status"], 200);
    // The server sends set-cookie, content-type, set-cookie, x-u. The reply puts headers of one
    // name together at the place of the first, so both cookies come before content-type. The
    // cookie of the redirect hop is not listed, and a value with bytes outside ASCII reads as
    // empty.
    const json grouped = json::array({{"set-cookie", "a=1; Path=/"}, {"set-cookie", "b=2; Path=/"},
                                      {"content-type", "text/plain"}, {"x-u", ""}});
    json headers = json::array();
    // Leaves out the headers a server adds by itself, whose values or presence are not what this
    // test is about.
    for (const json& h : hop.value["headers"]) {
        if (h[0] != "date" && h[0] != "content-length" && h[0] != "connection" && h[0] != "server") headers.push_back(h);
    }
    EXPECT_EQ(headers, grouped);
    // The byte FF is not valid UTF-8 and becomes the replacement character EF BF BD in the text.
    EXPECT_EQ(hop.value["body"], "\xEF\xBF\xBDok");
    // Counts the bytes as received, FF, "o" and "k", and not the five bytes of the repaired text.
    EXPECT_EQ(hop.value["bodySize"], 3);
    EXPECT_EQ(hop.value["captured"], json::array({{{"name", "ct"}, {"source", "header:content-type"}, {"value", "text/plain"}}}));

    // The cookies of the redirect hop and of the final response go with the next request.
    auto next = send({{"url", server.url("/echo")}});
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.value["status"], 404);
    // A 404 is an answer like any other: the status is passed on and no error is set.
    EXPECT_TRUE(next.value["error"].is_null());
    const std::string cookies = next.value["body"];
    // Looks for each cookie by itself, since their order in the header is not what matters here.
    for (const char* c : {"hop=1", "a=1", "b=2"}) EXPECT_NE(cookies.find(c), std::string::npos) << cookies;

    // These redirects have no end of their own, so the send has to give up on them. It then
    // replies with status 0 and an error, as for other failed exchanges, and not with the last
    // 302.
    auto loop = send({{"url", server.url("/loop")}});
    ASSERT_TRUE(loop.ok);
    EXPECT_EQ(loop.value["status"], 0);
    EXPECT_EQ(loop.value["error"], "request: The request could not be completed. Check the server, network and TLS/mTLS settings.");

    auto refused = send({{"url", "http://127.0.0.1:" + std::to_string(kv::test::closed_port()) + "/"}});
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.value["error"], "connect: The connection was refused. Check the API address, port and whether the server is running.");
    EXPECT_EQ(refused.value["bodySize"], 0);

    // Promises 100 bytes, sends the five of "short" and closes, so the head arrives whole and the
    // body does not.
    kv::test::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", kv::test::RawServer::After::close);
    auto broken = send({{"url", cut.url()}});
    // A response that breaks off after its head makes the whole reply an error, whereas the
    // refused connection above still got an ok reply with status 0.
    ASSERT_FALSE(broken.ok);
    EXPECT_EQ(broken.value["code"], "http_error");
    EXPECT_EQ(broken.value["message"], "cannot read response body of 'r'");
    // Only the start is fixed; the rest of the detail is left open.
    EXPECT_TRUE(std::string(broken.value["detail"]).starts_with("request: ")) << broken.value.dump();
}

TEST_F(Send, EnvironmentsAndInheritedAuth) {
    TestServer server = echo();
    write("collection.yaml", "name: C\nauth:\n  type: bearer\n  token: col\n");
    write("environments/Dev.yaml", "name: Dev\nvariables:\n  p: /dev\n");
    // An empty environment name is accepted and works as if none were chosen. The request has no
    // auth of its own, so the collection's bearer token is used.
    auto inherited = send({{"url", server.url("/x")}}, "s", "");
    ASSERT_TRUE(inherited.ok) << inherited.value.dump();
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer col");
    // Auth on the request takes the place of the collection's: the header is Basic with "u:p"
    // encoded as dTpw, and no longer the bearer token.
    auto own = send({{"url", server.url("/x")}, {"auth", {{"type", "basic"}, {"username", "u"}, {"password", "p"}}}});
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(server.requests().back().header("authorization"), "Basic dTpw");
    // The placeholder stands directly after the port, so its value "/dev" supplies the slash and
    // becomes the whole path.
    auto env = send({{"url", server.url("{{p}}")}}, "s", "Dev");
    ASSERT_TRUE(env.ok) << env.value.dump();
    EXPECT_EQ(server.requests().back().target, "/dev");
    // Environment names are matched with their case: "dev" does not find "Dev". The reply is an
    // error, while the undefined variable below gives an ok reply with status 0 and an error code.
    auto wrong_case = send({{"url", server.url("/x")}}, "s", "dev");
    ASSERT_FALSE(wrong_case.ok);
    EXPECT_EQ(wrong_case.value["code"], "environment_not_found");
    EXPECT_EQ(wrong_case.value["message"], "environment 'dev' does not exist");
    auto missing = send({{"url", server.url("{{nothing}}")}});
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing.value["status"], 0);
    EXPECT_EQ(missing.value["errorCode"], "var_not_found");
    // A failed load leaves nothing registered.
    auto bad_root = app.call("request_send", {{"root", "relative"}, {"request", {{"name", "r"}, {"url", "x"}}},
                                              {"globals", json::object()}, {"runtime", json::object()}, {"sendId", "z"}});
    EXPECT_FALSE(bad_root.ok);
    // The load failed on the relative root, so there must be no send left under "z" for a cancel
    // to find.
    EXPECT_FALSE(cancel("z"));
}

// A send reads collection.yaml and the environments afresh, and no request file: a request file
// that does not load (a bad one, a FIFO) holds up no send, and every edit made on disk, in place
// and at the same size, is seen by the very next send without waiting for any watcher.
TEST_F(Send, TakesTheCollectionSettingsAsOnDiskNowAndNoRequestFile) {
    TestServer server = echo();
    write("broken.yaml", "name: only\n");
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here,
    // so a send that tried to load this file would hang.
    ASSERT_EQ(::mkfifo((folder / "pipe.yaml").c_str(), 0600), 0);
    struct Step {
        std::string file;  // written in place before the send
        std::string text;
        std::string target;
        std::string authorization;
    };
    const std::string collection = "name: C\nvariables:\n  v: /{}\nauth:\n  type: bearer\n  token: {}\n";
    const std::string environment = "name: Dev\nvariables:\n  e: {}\n";
    // Fills the first "{}" with a and the second, if there is one, with b: with(collection, "two",
    // "one") gives the variable "/two" and the token "one". The text needs at least one "{}",
    // because replace throws when find comes back with npos.
    auto with = [](std::string text, const std::string& a, const std::string& b = "") {
        text.replace(text.find("{}"), 2, a);
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, b);
        return text;
    };
    // Each step changes one value and expects the others as they were. "one" and "two" have the
    // same length, so a rewritten file keeps its size and the change can be told from its content
    // but not from its length.
    const std::vector<Step> steps = {
        {"collection.yaml", with(collection, "one", "one"), "/one/e", "Bearer one"},
        {"environments/dev.yaml", with(environment, "one"), "/one/one", "Bearer one"},
        {"collection.yaml", with(collection, "two", "one"), "/two/one", "Bearer one"},
        {"collection.yaml", with(collection, "two", "two"), "/two/one", "Bearer two"},
        {"environments/dev.yaml", with(environment, "two"), "/two/two", "Bearer two"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        write(steps[i].file, steps[i].text);
        // The environment file is first written in step 1, so step 0 names no environment and puts
        // a plain "e" where the later steps have the placeholder. From then on "Dev" is the name
        // inside dev.yaml, not the name of the file.
        const bool has_environment = i > 0;
        auto reply = send({{"url", server.url("{{v}}/") + (has_environment ? "{{e}}" : "e")}}, "s",
                          has_environment ? std::optional<std::string>("Dev") : std::nullopt);
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        ASSERT_EQ(reply.value["status"], 200) << reply.value.dump();
        EXPECT_EQ(server.requests().back().target, steps[i].target);
        EXPECT_EQ(server.requests().back().header("authorization"), steps[i].authorization);
    }
    // The environments are still read whole: a bad one fails the send, naming it.
    write("environments/bad.yaml", "- 1\n");
    // The send names no environment and still fails, because the folder's environment files are
    // all read. A list where a mapping belongs is enough to make one invalid.
    auto bad = send({{"url", server.url("/x")}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["message"], "invalid YAML in " + (folder / "environments/bad.yaml").string());
}

TEST_F(Send, CancelOnceDuringExchangeAndScriptAndReRegistering) {
    // Takes the connection and gives no answer, so a send to it stays in its exchange until
    // something else ends it.
    kv::test::RawServer stall("", kv::test::RawServer::After::stall);
    TestServer server = echo();
    // A cancel for an id that was not registered is no error; it just reports that it found
    // nothing.
    EXPECT_FALSE(cancel("never"));

    auto first = std::async(std::launch::async, [&] { return send({{"url", stall.url()}}, "dup"); });
    // Waits until the first send is registered and in its exchange: a second send under the same
    // id ends the first one alone.
    while (stall.last_peer_close(), app.state().cancel_registry.lock()->sends.empty()) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return send({{"url", stall.url()}}, "dup"); });
    // This returns because the second send took over the id; the server would have left the first
    // one waiting.
    auto ended = first.get();
    ASSERT_FALSE(ended.ok);
    EXPECT_EQ(ended.value["code"], "cancelled");
    EXPECT_EQ(ended.value["message"], "request cancelled");
    while (!cancel("dup")) std::this_thread::yield();
    // The loop above repeats the cancel until it finds the second send, which may not have been
    // registered at the first try.
    auto cancelled = second.get();
    EXPECT_EQ(cancelled.value["code"], "cancelled");
    // By the time the reply is out, the registration is gone too, so a repeated cancel finds
    // nothing.
    EXPECT_FALSE(cancel("dup"));

    // During a pre-request script: the reply comes at once and nothing is sent. The script spins
    // until it is stopped: no loop of it reaches the iteration limit (each inner loop is a new
    // one), so only the cancel can end it.
    const std::size_t before = server.requests().size();
    // A host is started and its processor time noted before the script runs, so that what is used
    // beyond this mark shows a script at work and not a host starting up.
    kv::test::start_a_script_host();
    const auto idle = kv::test::script_host_cpu_ticks();
    auto scripted = std::async(std::launch::async, [&] {
        return send({{"url", server.url("/s")}, {"script", {{"pre_request", "for (;;) { for (let i = 0; i < 900000; i++) {} }"}}}},
                    "js");
    });
    // Once the script is at work in its host (a script that ended by itself would show here as a
    // cancel that finds no send).
    EXPECT_TRUE(kv::test::wait_for_busy_script_hosts(idle));
    EXPECT_TRUE(cancel("js"));
    auto during_script = scripted.get();
    EXPECT_EQ(during_script.value["code"], "cancelled");
    // The same count as before the scripted send: its request to "/s" must not go out after the
    // cancel.
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(cancel("js"));

    // After a finished send.
    ASSERT_TRUE(send({{"url", server.url("/")}}, "done").ok);
    EXPECT_FALSE(cancel("done"));
}

TEST_F(Send, RunawayScriptsHoldUpNoOtherSend) {
    TestServer server = echo();
    // Two sends whose pre-request scripts spin until they are stopped.
    const json spinning = {{"url", server.url("/spin")},
                           {"script", {{"pre_request", "for (;;) { for (let i = 0; i < 900000; i++) {} }"}}}};
    // Started and measured ahead of the two sends, so that the wait below compares against hosts
    // that were still idle.
    kv::test::start_a_script_host();
    const auto idle = kv::test::script_host_cpu_ticks();
    // The two ids have to differ, or the second send would end the first instead of spinning
    // beside it.
    auto first = std::async(std::launch::async, [&] { return send(spinning, "spin-1"); });
    auto second = std::async(std::launch::async, [&] { return send(spinning, "spin-2"); });
    // Each spins in a host of its own.
    EXPECT_TRUE(kv::test::wait_for_busy_script_hosts(idle, 2));

    // A send without scripts, and one with a short script, answer while those two still spin (they
    // spin until cancelled: the wait's bound only turns a send held up behind them into a failure).
    const std::vector<json> others = {{{"url", server.url("/plain")}, {"method", "POST"}},
                                      {{"url", server.url("/short")}, {"script", {{"pre_request", "console.log('hi');"}}}}};
    for (std::size_t i = 0; i < others.size(); ++i) {
        auto other = std::async(std::launch::async, [&, i] { return send(others[i], "other"); });
        // Waiting on the future with a bound is what turns a blocked send into a failed check;
        // calling get at once would just hang.
        ASSERT_EQ(other.wait_for(kv::test::generous_wait), std::future_status::ready) << i;
        auto reply = other.get();
        ASSERT_TRUE(reply.ok) << i << reply.value.dump();
        EXPECT_EQ(reply.value["status"], 200) << i << reply.value.dump();
    }
    // The two requests are "/plain" and "/short". Those of the spinning sends must be missing,
    // since their pre-request scripts have not ended.
    EXPECT_EQ(server.requests().size(), 2u);

    // The spinning scripts do not end by themselves, and a future from std::async waits for its
    // task when it is destroyed, so without these cancels the test could not finish.
    EXPECT_TRUE(cancel("spin-1"));
    EXPECT_TRUE(cancel("spin-2"));
    EXPECT_EQ(first.get().value["code"], "cancelled");
    EXPECT_EQ(second.get().value["code"], "cancelled");
}

TEST_F(Send, ScriptsAroundTheExchange) {
    TestServer server = echo();
    // An error thrown before the exchange gives an ok reply with status 0 and keeps the lines
    // logged up to the throw. Nothing is sent, as the count of zero below confirms.
    auto failing = send({{"url", server.url("/x")}, {"script", {{"pre_request", "console.log('before'); throw new Error('no');"}}}});
    ASSERT_TRUE(failing.ok) << failing.value.dump();
    EXPECT_EQ(failing.value["status"], 0);
    EXPECT_EQ(failing.value["errorCode"], "script_error");
    EXPECT_FALSE(failing.value["script"]["log"].empty());
    EXPECT_EQ(server.requests().size(), 0u);
    // After the exchange the script sees the response, and the pm.test it runs comes back in the
    // reply next to the status, which stays 200.
    auto tested = send({{"url", server.url("/x")},
                        {"script", {{"post_response", "pm.test('ok', () => { if (pm.response.code !== 200) throw new Error('x'); });"}}}});
    ASSERT_TRUE(tested.ok) << tested.value.dump();
    EXPECT_EQ(tested.value["status"], 200);
    // Has to stop the test on a mismatch, because the next line reads the first entry.
    ASSERT_EQ(tested.value["script"]["tests"].size(), 1u) << tested.value.dump();
    EXPECT_EQ(tested.value["script"]["tests"][0]["passed"], true) << tested.value.dump();
}

// A script host killed while it runs a send's script ends that side as a crashed job: the send
// fails with "internal_error" and the side's "script crashed" message; the next send works.
TEST_F(Send, AScriptHostKilledMidRunFailsTheSendAsACrash) {
    TestServer server = echo();
    const std::string spin = "for (;;) { for (let i = 0; i < 900000; i++) {} }";
    // The same kill is tried on either side of the exchange. With post_response the request has
    // already been answered when the script starts to spin, and the send still has to fail.
    const std::pair<std::string, std::string> sides[] = {{"pre_request", "pre-request script crashed"},
                                                         {"post_response", "post-response script crashed"}};
    for (const auto& [side, message] : sides) {
        auto sent = std::async(std::launch::async, [&] { return send({{"url", server.url("/c")}, {"script", {{side, spin}}}}); });
        // Every host is killed until the send answers: the one that runs its script among them.
        std::set<pid_t> killed;
        // A wait of zero only polls. The script does not end by itself, so the loop goes on until
        // a kill has hit the host that runs it, however late that host starts.
        while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            for (pid_t pid : kv::script::ScriptHosts::shared().host_pids()) {
                // The check on the pid matters: kill with 0 would signal the test's own process
                // group and with -1 every process it may signal. The pid is remembered only if the
                // signal was delivered.
                if (pid > 0 && ::kill(pid, SIGKILL) == 0) killed.insert(pid);
            }
            std::this_thread::yield();
        }
        // The last round may have killed a host started after the crash; the next send must not
        // find it idle and alive: wait until each killed host has ended (seen, not reaped).
        for (const pid_t pid : killed) {
            EXPECT_TRUE(kv::test::wait_until([pid] {
                siginfo_t info{};
                // WNOWAIT looks at an ended child without reaping it, which stays the task of the
                // host's owner. WNOHANG returns at once and leaves si_pid at 0 while the child
                // still runs. An error from waitid counts as ended as well, since a child that has
                // already been reaped can no longer be waited for.
                return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
            }));
        }
        auto crashed = sent.get();
        ASSERT_FALSE(crashed.ok) << side << crashed.value.dump();
        // A crash is an error reply with a code of its own, while a script that throws gives an ok
        // reply with "script_error".
        EXPECT_EQ(crashed.value["code"], "internal_error") << side;
        EXPECT_EQ(crashed.value["message"], message) << side;
        EXPECT_EQ(crashed.value["detail"], "the script engine stopped unexpectedly") << side;
        // Uses the same side again, so the script needs a host that works after the others were
        // killed.
        auto next = send({{"url", server.url("/n")}, {"script", {{side, "console.log('next')"}}}});
        ASSERT_TRUE(next.ok) << side << next.value.dump();
        EXPECT_EQ(next.value["script"]["log"][0]["text"], "next") << side;
    }
}

// The body a post-response script sees and the body its reply carries are the body's text, the
// same as a send without a script replies: for every byte class, invalid UTF-8, and a body of
// several megabytes, valid and not.
TEST_F(Send, APostResponseScriptSeesAndRepliesTheBodyTextOfEveryByteClass) {
    std::string every_byte;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    std::string long_text;
    while (long_text.size() < (2u << 20)) long_text += "{\"a\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\"}\n\t\x01\x7f";
    // Holds a cut-off sequence (E2 82), an overlong form (C0 AF), a lone FF and an encoded
    // surrogate (ED A0 80), then characters that JSON escapes or may escape. The literals are
    // split before "a" and "b" because a hex escape would take those letters as further digits.
    // The last body is valid for over two megabytes and goes wrong only in its final two bytes.
    const std::vector<std::string> bodies = {"", "plain", every_byte, "\xe2\x82" "a\xc0\xaf\xff\xed\xa0\x80" "b",
                                             "\"\\\b\f\n\r\t\x1f/\xe2\x80\xa8\xf0\x9f\x98\x80", long_text,
                                             long_text + "\xff\xc3"};
    // The server's handler reads this index through a reference. It moves on only between sends,
    // when no request is under way, so each answer carries the body of the current round.
    std::size_t at = 0;
    TestServer server([&](const TestRequest&) { return TestResponse{200, {}, bodies[at]}; });
    // Using the response text as the name of a test brings what the script saw back in the reply,
    // where it can be compared.
    const json script = {{"post_response", "pm.test(pm.response.text(), function () {});"}};
    for (; at < bodies.size(); ++at) {
        // The expected text is the body with its invalid UTF-8 replaced; both the plain and the
        // scripted reply are held against it.
        const std::string text = kv::base::lossy_utf8(bodies[at]);
        auto plain = send({{"url", server.url("/")}});
        auto scripted = send({{"url", server.url("/")}, {"script", script}});
        ASSERT_TRUE(plain.ok && scripted.ok) << at;
        EXPECT_EQ(plain.value["body"], text) << at;
        EXPECT_EQ(scripted.value["body"], text) << at;
        // The size is that of the bytes received. For a body with invalid UTF-8 it can differ from
        // the length of the text in the reply.
        EXPECT_EQ(scripted.value["bodySize"], bodies[at].size()) << at;
        // The message is cut to 300 characters because the name inside it can be megabytes long.
        ASSERT_EQ(scripted.value["script"]["tests"].size(), 1u) << scripted.value["script"].dump().substr(0, 300);
        EXPECT_EQ(scripted.value["script"]["tests"][0]["name"], text) << at;
    }
}

// Captures read the body and the headers alike whatever the body's size, with and without a
// script after the response: a body from 64 KB on takes a road of its own to the reply.
TEST_F(Send, CapturesOfSmallAndLargeBodiesWithAndWithoutAScript) {
    // body_of(2) gives {"items":[{"n":0},{"n":1}],"last":{"id":"z9","q":1}}. The "last" member
    // stands at the very end, so a capture of it has to get past all the items.
    const auto body_of = [](std::size_t items) {
        std::string body = R"({"items":[)";
        for (std::size_t i = 0; i < items; ++i) body += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
        return body + R"(],"last":{"id":"z9","q":1}})";
    };
    // With 20,000 items of up to 12 bytes, comma included, the large body comes to roughly 229,000
    // bytes, well past the 65,536 that the next line asks for.
    const std::string small = body_of(2), large = body_of(20'000);
    ASSERT_GT(large.size(), std::size_t{64} << 10);
    // The handler looks through this pointer when a request arrives; the loop changes it only
    // between sends.
    const std::string* body = &small;
    TestServer server([&](const TestRequest&) { return TestResponse{200, {{"X-Id", "h7"}}, *body}; });
    const json capture = {{"id", "$.last.id"}, {"h", "header:x-id"}, {"n", "$.items[1].n"}};
    for (const std::string* b : {&small, &large}) {
        body = b;
        for (const bool scripted : {false, true}) {
            json request = {{"url", server.url("/")}, {"capture", capture}};
            if (scripted) request["script"] = {{"post_response", "pm.test('t', function () {});"}};
            auto sent = send(request);
            ASSERT_TRUE(sent.ok) << sent.value.dump().substr(0, 300);
            EXPECT_EQ(sent.value["body"], *b);
            // The captures come back ordered by name, h, id, n, and not as written in the request,
            // since a json object sorts its keys. Each value is text: the number 1 at $.items[1].n
            // arrives as "1".
            EXPECT_EQ(sent.value["captured"],
                      json::array({{{"name", "h"}, {"source", "header:x-id"}, {"value", "h7"}},
                                   {{"name", "id"}, {"source", "$.last.id"}, {"value", "z9"}},
                                   {{"name", "n"}, {"source", "$.items[1].n"}, {"value", "1"}}}))
                << b->size() << " " << scripted;
        }
    }
}

TEST_F(Send, TlsProfilePresentsItsCertificate) {
    kv::test::TempFolder files;
    kv::test::TestPki pki(files.path());
    kv::test::TlsSetup tls{pki.server_cert_pem, pki.server_key_pem, pki.ca_pem};
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "secure"}; }, tls);
    // The URL uses the name "localhost" instead of an address because a TLS profile is chosen by
    // the domain of the request.
    const std::string url = server.url("/", "localhost");

    // No profile exists yet, so nothing makes the test's own CA trusted and the server's
    // certificate fails verification. That is an ok reply with an error text, like other failures
    // to connect.
    auto unknown = send({{"url", url}});
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value["error"], "connect: The TLS certificate could not be verified. Check the server certificate, trusted CA and mTLS profile.");

    // With the CA trusted but no client certificate, the server refuses the handshake.
    auto saved = app.call("tls_profile_save", {{"profile", {{"domain", " *.Example.COM "}, {"certificatePath", pki.other_client_cert.string()},
                                                            {"privateKeyPath", pki.other_client_key.string()}, {"rootCaPath", "   "}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    saved = app.call("tls_profile_save", {{"profile", {{"domain", "LOCALHOST"}, {"certificatePath", pki.client_cert.string()},
                                                      {"privateKeyPath", pki.client_key.string()}, {"rootCaPath", pki.ca.string()}}}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const json profiles = saved.value["tlsProfiles"];
    ASSERT_EQ(profiles.size(), 2u);
    // The domain was saved with blanks around it and in mixed case; it is kept trimmed and in
    // lower case.
    EXPECT_EQ(profiles[0]["domain"], "*.example.com");
    // A root CA path of blanks counts as none, and the reply may show that either by leaving the
    // key out or by a null.
    EXPECT_FALSE(profiles[0].contains("rootCaPath") && !profiles[0]["rootCaPath"].is_null());
    EXPECT_EQ(profiles[1]["domain"], "localhost");
    // The stored path is the canonical one, with links and relative parts resolved.
    EXPECT_EQ(profiles[1]["certificatePath"], std::filesystem::canonical(pki.client_cert).string());

    // The same URL as in the first send now works: the profile for "localhost" supplies both the
    // CA that verifies the server and the certificate the client presents.
    auto passed = send({{"url", url}});
    ASSERT_TRUE(passed.ok) << passed.value.dump();
    EXPECT_EQ(passed.value["status"], 200);
    EXPECT_EQ(passed.value["body"], "secure");

    // A domain may not carry a port.
    auto refused = app.call("tls_profile_save", {{"profile", {{"domain", "a.com:443"}, {"certificatePath", pki.client_cert.string()},
                                                              {"privateKeyPath", pki.client_key.string()}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "invalid_tls_domain");
    // Blanks alone mean no root CA, but a blank in front of a real path is not trimmed away, and
    // the save is refused.
    auto spaced = app.call("tls_profile_save", {{"profile", {{"domain", "b.com"}, {"certificatePath", pki.client_cert.string()},
                                                             {"privateKeyPath", pki.client_key.string()}, {"rootCaPath", " " + pki.ca.string()}}}});
    EXPECT_FALSE(spaced.ok);

    // A profile whose files are gone fails each send and caches nothing.
    const std::string key_copy = (files.path() / "k2.pem").string();
    // The key is copied so that removing it leaves the original in place. The save has to come
    // before the removal, as it is expected to succeed.
    std::filesystem::copy_file(pki.client_key, key_copy);
    saved = app.call("tls_profile_save", {{"profile", {{"domain", "localhost"}, {"certificatePath", pki.client_cert.string()},
                                                      {"privateKeyPath", key_copy}, {"rootCaPath", pki.ca.string()}}}});
    ASSERT_TRUE(saved.ok);
    std::filesystem::remove(key_copy);
    // The second round must fail exactly like the first, which shows that nothing was kept from
    // the failed attempt. It also shows that the client from the earlier successful send is not
    // used for the changed profile.
    for (int round = 0; round < 2; ++round) {
        auto gone = send({{"url", url}});
        ASSERT_FALSE(gone.ok);
        EXPECT_EQ(gone.value["message"], "cannot access " + key_copy);
    }

    // The domain is trimmed and lowercased here as it is on saving. Saving "localhost" twice
    // replaced the profile instead of adding one, so a single profile, the wildcard one, remains.
    auto deleted = app.call("tls_profile_delete", {{"domain", " LocalHost "}});
    ASSERT_TRUE(deleted.ok);
    ASSERT_EQ(deleted.value["tlsProfiles"].size(), 1u);
    // Deleting a domain that has no profile succeeds and leaves the list as it was.
    auto again = app.call("tls_profile_delete", {{"domain", "nothing.test"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["tlsProfiles"].size(), 1u);
    // Neither the failed sends nor the deleted profile may leave a client behind.
    EXPECT_TRUE(app.state().tls_client_cache.lock()->empty());
}

TEST(SendReply, KeyOrderDurationAndErrorForm) {
    kv::send::SendResponseDto r;
    r.status = 201;
    r.headers = {{"a", "1"}};
    r.body = "b";
    r.body_size = 1;
    // The duration is cut to whole milliseconds, not rounded: 1.999999999 seconds gives 1999 and
    // not 2000.
    r.duration_ms = kv::send::duration_ms(std::chrono::seconds(1) + std::chrono::nanoseconds(999'999'999));
    EXPECT_EQ(r.duration_ms, 1999u);
    // Compared as text because parsing would hide the order of the keys. Absent errors are written
    // as null, and empty lists are written out rather than left out.
    EXPECT_EQ(*kv::send::serialize_send_response(r),
              R"({"status":201,"headers":[["a","1"]],"body":"b","bodySize":1,"durationMs":1999,"error":null,)"
              R"("errorCode":null,"captured":[],"script":{"changes":[],"log":[],"tests":[]}})");
    // Message and detail are joined with ": " into the one error text, while the code keeps a
    // field of its own.
    auto failed = kv::send::response_from_error(kv::base::AppError{"var_not_found", "variable 'x' is not defined", "d"}, {});
    EXPECT_EQ(failed.error, "variable 'x' is not defined: d");
    EXPECT_EQ(failed.error_code, "var_not_found");
}

// The reply made in the buffer of the body's JSON form reads as the one written afresh: without
// that form, with a small one, with a large one whose spare room takes the rest, and with a
// report larger than that room.
TEST(SendReply, MadeInTheBodysBufferReadsAsWrittenAfresh) {
    struct Case {
        std::size_t body_bytes;
        bool escaped_ahead;
        std::size_t log_bytes;
    };
    // The bodies have 5 bytes or 3 MiB. The last case adds a log line of 1 MiB, so the rest of the
    // reply cannot fit into the room left over in the body's buffer.
    const Case cases[] = {{5, false, 0}, {5, true, 0}, {3u << 20, true, 10}, {3u << 20, true, 1u << 20}};
    for (const Case& c : cases) {
        kv::send::SendResponseDto r;
        r.status = 200;
        r.headers = {{"content-type", "application/json"}, {"x-n", std::string(300, 'h')}};
        r.body.assign(c.body_bytes, 'q');
        // Puts a quote or a line break at every 97th place, in turn: a quote at 0, a line break at
        // 97, a quote at 194. The escaped form is therefore longer than the body, and the two
        // cannot be mistaken for each other.
        for (std::size_t at = 0; at < r.body.size(); at += 97) r.body[at] = at % 2 == 0 ? '"' : '\n';
        if (c.escaped_ahead) kv::base::append_json_string(r.body_json, r.body);
        r.body_size = r.body.size();
        if (c.log_bytes > 0) r.script.log.push_back({"log", std::string(c.log_bytes, 'l')});
        const auto afresh = kv::send::serialize_send_response(r);
        ASSERT_TRUE(afresh);
        // Passing a temporary copy lets the serializer use up the buffer of body_json, while the
        // call above, given r itself, has to leave it whole. r is needed again for the comparison
        // below.
        const auto in_place = kv::send::serialize_send_response(kv::send::SendResponseDto(r));
        ASSERT_TRUE(in_place);
        // Compares inside EXPECT_TRUE so that a mismatch prints the three parameters and not
        // megabytes of text.
        EXPECT_TRUE(*in_place == *afresh) << c.body_bytes << " " << c.escaped_ahead << " " << c.log_bytes;
        EXPECT_TRUE(afresh->starts_with(R"({"status":200,"headers":[["content-type","application/json"],["x-n",")"));
        // Two replies could be equal and both wrong, so the text is also parsed and its body held
        // against the original.
        EXPECT_EQ(nlohmann::json::parse(*in_place)["body"], r.body);
    }
}

}  // namespace
