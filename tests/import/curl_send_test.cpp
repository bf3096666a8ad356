// cURL command lines against the real curl: each line is run by /bin/sh with the curl program of
// the machine and imported with request_import, and both requests go to one loopback server. What
// arrives must agree on method, target, headers and body bytes; curl's own User-Agent and Accept
// defaults and the headers of the transfer itself (Host, Content-Length, Expect) are left out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::InProcess;
using kv::test::TestRequest;
using kv::test::TestResponse;
using kv::test::TestServer;

namespace {

struct Case {
    std::string line;       // "{url}" is the server's address without a trailing "/", "{host}" without the scheme
    bool body_from_file;    // curl reads the body from a file: the import notes it and sends none
};

// Each line must contain "curl " with the space, because the test adds quiet options at that spot.
// File names are relative to the collection folder, where curl is started. In lines with several
// commands the first must be a curl line that sends one request, since that is the one compared.
const std::vector<Case> cases = {
    {"curl {url}/a -d 'a=1' -d 'b=2'", false},
    {"curl {url}/a --data-raw '{\"x\": 1}'", false},
    {"curl {url}/a --data-binary 'x y'", false},
    {"curl {url}/a --data-ascii 'k=v'", false},
    {"curl {url}/a --data-urlencode 'q=a b&c' --data-urlencode '=x y' --data-urlencode 'z w'", false},
    {"curl {url}/a --json '{\"a\": 1}'", false},
    {"curl {url}/a --json '{\"a\": 1}' -H 'content-type: text/plain'", false},
    {"curl {url}/a --json '{\"a\":' --json '1}'", false},
    {"curl {url}/a -d a --json b -d c --data-urlencode 'd e' --json f", false},
    {"curl -XPOST {url}/a -H 'Content-Type: application/json' -d '{\"a\": 1}'", false},
    {"curl {url}/a -d x -H 'Content-Type:'", false},
    {"curl -X PUT {url}/a -d 'x'", false},
    {"curl {url}/a -H 'X-A: 1' -H 'X-A: 2' -H 'X-E;' -H 'X-Gone:'", false},
    {"curl {url}/a -H 'Accept:'", false},
    {"curl {url}/a -F 'file=@\"photo.png\"' -F 'n=v'", false},
    {"curl {url}/a -F 'file=@photo.png;type=text/plain' -F 'q=\"quoted v\"'", false},
    {"curl '{url}/a?x=1' -G -d 'b=2'", false},
    {"curl {url}/a -u 'user:pw'", false},
    {"curl {url}/a -A 'agent/1' -e 'http://ref.example/'", false},
    {"curl {url}/a -I", false},
    {"curl {host}/_search -d '{}'", false},
    {"curl {url}/a; echo done", false},
    {"curl {url}/a | cat", false},
    {"curl {url}/a && curl {url}/b", false},
    {"curl {url}/a\ncurl {url}/b", false},
    {"\n\t curl {url}/a -d 'a=1'", false},
    {"curl -X POST {url}/a -H 'A: b'  # creates the record; echo no", false},
    {"curl {url}/a -d @photo.png", true},
    {"curl {url}/a --data-binary @photo.png", true},
    {"curl {url}/a -T photo.png", true},
};

// The search goes on after the inserted text, so a replacement that contains the searched text,
// such as "curl " by "curl -s -o /dev/null ", ends and is not replaced again. The searched text
// must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The headers that tell what was sent: names in lower case, repeated ones joined with ", " in
// order (the same field to a server), without the transfer's own ones and curl's defaults.
std::map<std::string, std::string> compared_headers(const TestRequest& r) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : r.headers) {
        const std::string low = kv::base::ascii_lower(name);
        if (low == "host" || low == "content-length" || low == "expect" || low == "user-agent") continue;
        // Only the default value is left out; the "application/json" that --json asks for stays in
        // the comparison.
        if (low == "accept" && value == "*/*") continue;
        // try_emplace keeps the first value and tells whether the name was new. X-A sent as 1 and
        // then 2 becomes "1, 2", which equals one header already joined by the importer. Cookies
        // are joined with "; ", the separator inside a Cookie header.
        auto [it, inserted] = out.try_emplace(low, value);
        if (!inserted) it->second += (low == "cookie" ? "; " : ", ") + value;
    }
    return out;
}

// A multipart body with its boundary replaced by a fixed word.
std::string comparable_body(const TestRequest& r) {
    // Each sender makes up its own boundary, so two equal forms differ in their raw bytes. The
    // text after "boundary=" (9 characters) up to the end of the header is taken as the boundary
    // and replaced wherever it stands in the body. A body without one is returned as it is.
    const std::string type = r.header("Content-Type");
    const std::size_t at = type.find("boundary=");
    if (at == std::string::npos) return r.body;
    return replace_all(r.body, type.substr(at + 9), "BOUNDARY");
}

std::string comparable_type(const TestRequest& r) {
    const std::string type = r.header("Content-Type");
    const std::size_t at = type.find("; boundary=");
    return at == std::string::npos ? type : type.substr(0, at);
}

}  // namespace

TEST(CurlLinesSendWhatCurlSends, Table) {
    // A machine without curl makes the test fail instead of passing with nothing compared.
    ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1"), 0) << "the curl program is missing";
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
    InProcess app;
    // Both sides use this folder: curl is started in it, and request_send gets it as root, so
    // photo.png means the same file to both.
    const fs::path folder = app.root() / "col";
    kv::test::write_file(folder / "collection.yaml", "name: C\n");
    kv::test::write_file(folder / "photo.png", "photo\n");
    std::string url = server.url("/");
    // Takes off the final "/", because the lines bring their own path, as in "{url}/a".
    url.pop_back();
    const std::string host = url.substr(std::string("http://").size());

    for (const Case& c : cases) {
        const std::string line = replace_all(replace_all(c.line, "{url}", url), "{host}", host);
        SCOPED_TRACE(line);
        // The server keeps the requests of all rows in one list, so the length before the run is
        // the index of this row's first request.
        const std::size_t before = server.requests().size();
        // The quiet options are put into the curl call itself because a line may end in a comment,
        // which would swallow the redirection added at the end. A line that begins with a line
        // feed still works, since the shell allows one after "&&".
        const std::string command = "cd '" + folder.string() + "' && " +
                                    replace_all(line, "curl ", "curl -s -o /dev/null ") + " >/dev/null 2>&1";
        // The exit status is not looked at; whether the line worked shows in the request that
        // reached the server.
        std::system(command.c_str());
        const std::vector<TestRequest> by_curl = server.requests();
        ASSERT_GT(by_curl.size(), before) << "curl sent nothing";
        // A line with two curl commands sends two requests, and the import takes the first, so the
        // first is what counts here.
        const TestRequest expected = by_curl[before];

        auto imported = app.call("request_import", {{"source", line}});
        ASSERT_TRUE(imported.ok) << imported.value.dump();
        ASSERT_EQ(imported.value.size(), 1u) << imported.value.dump();
        const json request = imported.value[0].at("request");
        // system() has waited for the shell to end, so curl's requests are all listed by now and
        // the next one comes from the application.
        const std::size_t mark = server.requests().size();
        auto sent = app.call("request_send", {{"root", folder.string()}, {"request", request}, {"globals", json::object()},
                                              {"runtime", json::object()}, {"sendId", "s"}});
        ASSERT_TRUE(sent.ok) << sent.value.dump();
        const std::vector<TestRequest> all = server.requests();
        ASSERT_EQ(all.size(), mark + 1);
        const TestRequest& actual = all[mark];

        EXPECT_EQ(actual.method, expected.method);
        EXPECT_EQ(actual.target, expected.target);
        std::map<std::string, std::string> want = compared_headers(expected);
        std::map<std::string, std::string> got = compared_headers(actual);
        // The type of a form holds the random boundary, so it is taken out of both maps and
        // compared without that boundary below.
        want.erase("content-type");
        got.erase("content-type");
        EXPECT_EQ(got, want);
        EXPECT_EQ(comparable_type(actual), comparable_type(expected));
        // The import leaves the body empty for these lines, so the bodies cannot agree; the notes
        // have to name the file instead. Method, target and headers were still compared above.
        if (c.body_from_file) {
            EXPECT_NE(request.at("notes").get<std::string>().find("photo.png"), std::string::npos) << request.dump();
        } else {
            EXPECT_EQ(comparable_body(actual), comparable_body(expected));
        }
        // Works out from the text whether a row holds further commands, in which case the notes
        // must say so. The comment is cut off first, because its "; echo no" is no command. The
        // search for a line feed starts at the word curl, so line feeds before the command do not
        // count.
        const std::string command_text = c.line.substr(0, c.line.find('#'));
        if (command_text.find("; ") != std::string::npos || command_text.find('|') != std::string::npos ||
            command_text.find("&&") != std::string::npos ||
            command_text.find('\n', command_text.find("curl")) != std::string::npos) {
            EXPECT_NE(request.at("notes").get<std::string>().find("more than one command"), std::string::npos);
        }
    }
}

namespace {

// Every header that reaches the server but the transfer's own ones, curl's default User-Agent and
// the Accept */* that both send; names in lower case, repeated ones joined as one field.
std::map<std::string, std::string> sent_headers(const TestRequest& r) {
    std::map<std::string, std::string> out = compared_headers(r);
    for (const auto& [name, value] : r.headers) {
        // Puts back the User-Agent that compared_headers leaves out, unless it is curl's default.
        // An agent given with -A or -H is thus compared, and a request that adds an agent of its
        // own where curl sends none fails.
        if (kv::base::ascii_lower(name) == "user-agent" && !value.starts_with("curl/")) out["user-agent"] = value;
    }
    return out;
}

struct StrictCase {
    std::string line;   // "{url}" as above, "{dir}" the folder of the files named by the line
    std::string note;   // a text the imported request's notes hold, or empty for none
    bool curl_signs;    // curl computes an Authorization (NTLM, SigV4) that the request leaves out
};

}  // namespace

// Lines whose credentials, query, header files, form files, User-Agent or $'...' text the request
// must send as curl sends them, comparing every header but the transfer's own.
TEST(CurlLinesSendWhatCurlSends, CredentialsQueriesFilesAndAgents) {
    ASSERT_EQ(std::system("command -v curl >/dev/null 2>&1"), 0) << "the curl program is missing";
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
    InProcess app;
    const fs::path folder = app.root() / "col";
    kv::test::write_file(folder / "collection.yaml", "name: C\n");
    kv::test::write_file(folder / "hdrs.txt", "X-A: 1\r\nX-B:  two words\n\nX-E;\n");
    kv::test::write_file(folder / "upload.txt", "line 1\nline 2\n");
    std::string url = server.url("/");
    url.pop_back();
    // Shared by the rows whose credentials are left out; the loop also uses it to pick the rows
    // whose whole request must be free of the password.
    const std::string not_imported = "were not imported: curl sends them with";
    // With --digest curl's first request carries no Authorization, since it waits for the server's
    // challenge, and this server answers 200 at once. That is why a request without auth compares
    // equal in these rows, while the NTLM and SigV4 rows need their flag.
    const std::vector<StrictCase> cases = {
        {"curl {url}/a --digest -u admin:secret", not_imported, false},
        {"curl {url}/a -u admin:secret --negotiate", not_imported, false},
        {"curl {url}/a --anyauth -u admin:secret", not_imported, false},
        {"curl {url}/a --digest --basic -u admin:secret", not_imported, false},
        {"curl {url}/a --ntlm -u admin:secret", not_imported, true},
        {"curl {url}/a --aws-sigv4 aws:amz:us-east-1:s3 -u admin:secret", not_imported, true},
        {"curl {url}/a --oauth2-bearer tok -u admin:secret", "", false},
        {"curl {url}/a --digest --no-digest -u admin:secret", "", false},
        {"curl -G --data 'q=hello%20world' {url}/a", "", false},
        {"curl --url-query '+x=y%20z' --url-query 'n=a b~' {url}/a", "", false},
        {"curl -G -d 'x=~!' --data-urlencode 'n=a b' '{url}/a?z=1'", "", false},
        {"curl {url}/a -H @'{dir}/hdrs.txt' -H 'X-C: 3'", "", false},
        {"curl {url}/a -F 'msg=<{dir}/upload.txt' -F 'n=v'", "", false},
        {"curl {url}/a -A ''", "", false},
        {"curl {url}/a -H 'User-Agent: h' -A a", "", false},
        {"curl {url}/a --data-raw $'{\"a\":\"\\u0021\",\"b\":\"\\x41\\101\\cA\"}\\n'", "", false},
        {"curl {url}/a -b 'a=1' -b 'b=2; c=3'", "", false},
        {"curl {url}/a -b 'a=1' -H 'Cookie: c=3'", "curl does not send them beside the Cookie header", false},
        {"curl {url}/a -e ';auto'", "", false},
        // A URL's user information is sent as curl sends it and kept out of the URL and the name.
        {"curl 'http://admin:s%40cret@{host}/a'", "", false},
        {"curl --digest 'http://admin:secret@{host}/a'", not_imported, false},
        {"curl -u a:b 'http://admin:secret@{host}/a'", "", false},
    };
    for (const StrictCase& c : cases) {
        const std::string line = replace_all(replace_all(replace_all(c.line, "{url}", url), "{dir}", folder.string()), "{host}",
                                             url.substr(std::string("http://").size()));
        SCOPED_TRACE(line);
        const std::size_t before = server.requests().size();
        const std::string command = "cd '" + folder.string() + "' && " +
                                    replace_all(line, "curl ", "curl -s -o /dev/null ") + " >/dev/null 2>&1";
        // Run by bash because the $'...' row is not understood by every /bin/sh. The whole command
        // goes inside single quotes, so each quote in it is written as '\'': close the string, an
        // escaped quote, open it again.
        std::system(("bash -c '" + replace_all(command, "'", "'\\''") + "'").c_str());
        const std::vector<TestRequest> by_curl = server.requests();
        ASSERT_GT(by_curl.size(), before) << "curl sent nothing";
        TestRequest expected = by_curl[before];

        auto imported = app.call("request_import", {{"source", line}});
        ASSERT_TRUE(imported.ok) << imported.value.dump();
        ASSERT_EQ(imported.value.size(), 1u) << imported.value.dump();
        const json request = imported.value[0].at("request");
        const std::size_t mark = server.requests().size();
        auto sent = app.call("request_send", {{"root", folder.string()}, {"request", request}, {"globals", json::object()},
                                              {"runtime", json::object()}, {"sendId", "s"}});
        ASSERT_TRUE(sent.ok) << sent.value.dump();
        const std::vector<TestRequest> all = server.requests();
        ASSERT_EQ(all.size(), mark + 1);
        const TestRequest& actual = all[mark];

        std::map<std::string, std::string> want = sent_headers(expected);
        std::map<std::string, std::string> got = sent_headers(actual);
        want.erase("content-type");
        got.erase("content-type");
        EXPECT_EQ(comparable_type(actual), comparable_type(expected));
        if (c.curl_signs) {
            // Reading with [] adds an empty entry if curl sent no Authorization; it is erased on
            // the next line. The headers are removed from curl's side alone, so an Authorization
            // in the application's request still fails the comparison.
            EXPECT_FALSE(want["authorization"].starts_with("Basic")) << want["authorization"];
            want.erase("authorization");
            want.erase("x-amz-date");
        }
        EXPECT_EQ(actual.method, expected.method);
        EXPECT_EQ(actual.target, expected.target);
        EXPECT_EQ(got, want);
        EXPECT_EQ(comparable_body(actual), comparable_body(expected));
        const std::string notes = request.value("notes", std::string());
        // An empty note in the table demands empty notes, so an unneeded warning fails the row
        // too.
        if (c.note.empty()) EXPECT_EQ(notes, "");
        else EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        for (const char* field : {"url", "name"}) {
            // "cret" is searched instead of "secret" so that the password written s%40cret is
            // found as well, in its encoded and its decoded form.
            EXPECT_EQ(request.at(field).get<std::string>().find("cret"), std::string::npos) << request.dump();
        }
        if (c.note == not_imported) {
            // Applies to rows that drop the credentials; in the others the password rightly stands
            // in the request's auth.
            EXPECT_EQ(request.dump().find("secret"), std::string::npos) << request.dump();
        }
    }
}

// A line curl refuses to run is refused by the import too, and neither sends anything.
TEST(CurlLinesSendWhatCurlSends, HeadWithABodyIsRefused) {
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
    InProcess app;
    std::string url = server.url("/");
    url.pop_back();
    // The same options go to curl and to the import. They cover HEAD with a body, two kinds of
    // body, and an upload with HEAD, in both orders of the options.
    for (const std::string options : {"-I -d a=1", "--head --json '{}'", "-F a=1 -I", "-d a=1 -F b=2", "-T f.txt -d x",
                                      "-F a=1 --upload-file f.txt", "-I -G -T f.txt"}) {
        const std::string line = "curl " + options + " " + url + "/a";
        SCOPED_TRACE(line);
        // curl must end with an error status here; together with the empty request list at the end
        // this shows that it gave up before sending.
        EXPECT_NE(std::system(("curl -s -o /dev/null " + options + " " + url + "/a >/dev/null 2>&1").c_str()), 0);
        auto imported = app.call("request_import", {{"source", line}});
        ASSERT_FALSE(imported.ok) << imported.value.dump();
        EXPECT_NE(imported.value.dump().find("curl refuses"), std::string::npos) << imported.value.dump();
    }
    // Checked once after all rows, as no request of any row may have reached the server.
    EXPECT_TRUE(server.requests().empty());
}


// A URL with curl's globbing pattern stands for several addresses: the import makes one request
// for each, in curl's order, and each sends the target curl sends; -g sends the URL as written.
TEST(CurlLinesSendWhatCurlSends, GlobbedUrls) {
    TestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
    InProcess app;
    const fs::path folder = app.root() / "col";
    kv::test::write_file(folder / "collection.yaml", "name: C\n");
    std::string url = server.url("/");
    url.pop_back();
    // The first pattern stands for /a/x1, /a/x2, /b/x1 and /b/x2, and the second, with its step of
    // 2, for p08 and p10, each with c=a and c=b. The quotes keep the shell from reading the
    // brackets, braces and "?" itself.
    for (const std::string pattern :
         {"'{url}/{a,b}/x[1-2]'", "'{url}/p[08-10:2]?c=[a-b]'", "'{url}/x?ids[]=1'", "-g '{url}/x?ids[1]={a,b}'",
          "--url '{url}/{u,v}' {url}/w"}) {
        const std::string line = "curl " + replace_all(pattern, "{url}", url);
        SCOPED_TRACE(line);
        const std::size_t before = server.requests().size();
        // substr(5) cuts off "curl " so that the quiet options can go in front. One -o covers one
        // URL only, and the output of the others goes to the redirection.
        std::system(("curl -s -o /dev/null " + line.substr(5) + " >/dev/null 2>&1").c_str());
        std::vector<std::string> by_curl;
        for (std::size_t k = before; k < server.requests().size(); ++k) by_curl.push_back(server.requests()[k].target);
        ASSERT_FALSE(by_curl.empty()) << "curl sent nothing";

        auto imported = app.call("request_import", {{"source", line}});
        ASSERT_TRUE(imported.ok) << imported.value.dump();
        std::vector<std::string> ours;
        for (const json& entry : imported.value) {
            // The mark is taken anew for each imported request, so the target read below belongs
            // to the request just sent.
            const std::size_t mark = server.requests().size();
            auto sent = app.call("request_send", {{"root", folder.string()}, {"request", entry.at("request")},
                                                  {"globals", json::object()}, {"runtime", json::object()}, {"sendId", "s"}});
            ASSERT_TRUE(sent.ok) << sent.value.dump();
            ASSERT_EQ(server.requests().size(), mark + 1);
            ours.push_back(server.requests()[mark].target);
        }
        // Compares the lists with their order, so the right addresses in another order fail as
        // well.
        EXPECT_EQ(ours, by_curl);
    }
}
