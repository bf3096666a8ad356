#include "import/curl.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "import/imported_collection.hpp"

namespace {

using kv::import::import_curl;
using kv::import::split_curl_words;
using Words = std::vector<std::string>;
using kv::model::BodyMode;
using kv::model::Method;
using kv::model::StringMap;

Words words(std::string_view text) {
    auto r = split_curl_words(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? kv::import::expand_option_words(*r) : Words{};
}

kv::model::Request one(std::string_view command) {
    auto r = import_curl(command);
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().message);
    if (!r || r->requests.size() != 1) {
        ADD_FAILURE() << command << " did not give one request";
        return {};
    }
    return r->requests[0].request;
}

std::optional<std::string> body_text(const kv::model::Request& r) {
    if (!r.body) return std::nullopt;
    return r.body->as<std::string>();
}

TEST(CurlWords, Splitting) {
    struct Case { const char* text; Words words; };
    const Case cases[] = {
        {"curl -sSL https://h", {"curl", "-s", "-S", "-L", "https://h"}},
        {"curl -XPOST -d@file x", {"curl", "-X", "POST", "-d", "@file", "x"}},
        {"curl -sX PUT x", {"curl", "-s", "-X", "PUT", "x"}},
        {"curl -H -abc --data -abc", {"curl", "-H", "-abc", "--data", "-abc"}},
        {"curl ab'cd'\"ef\"", {"curl", "abcdef"}},
        {"curl a\\ b c\\\nd", {"curl", "a b", "cd"}},
        {"curl a\r\nb", {"curl", "a", "b"}},
        {"curl \u00a0x\u3000y", {"curl", "x", "y"}},
        // Empty quoted arguments are words.
        {"curl -d '' x", {"curl", "-d", "", "x"}},
        {"curl -d \"\" x", {"curl", "-d", "", "x"}},
        {"curl a''b", {"curl", "ab"}},
        // Inside double quotes a backslash escapes only $ ` " \ and a line feed.
        {"curl \"a\\nb\"", {"curl", "a\\nb"}},
        {"curl \"\\$\\`\\\"\\\\\"", {"curl", "$`\"\\"}},
        {"curl \"a\\\nb\"", {"curl", "ab"}},
        {"curl 'a\\nb'", {"curl", "a\\nb"}},
        {"curl a\\nb", {"curl", "anb"}},
        {"curl $'a\\tb\\x41\\xg\\'q'", {"curl", "a\tbA\\xg'q"}},
        {"curl $'\\x7e'", {"curl", "~"}},
        {"curl a$b", {"curl", "a$b"}},
        // The command prompt's form gives the POSIX words; without its marks carets stay.
        {"curl ^\"https://h/x^\" ^\n  -H ^\"A: b^\"", {"curl", "https://h/x", "-H", "A: b"}},
        {"curl https://h/a^b", {"curl", "https://h/a^b"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
    for (const char* open : {"curl 'a", "curl \"a", "curl $'a"}) {
        auto r = split_curl_words(open);
        ASSERT_FALSE(r.has_value()) << open;
        EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", "unterminated quote in curl command"));
    }
}

// The words bash gives the first command of `text`: the command is run with a shell function
// named curl that writes its name and its arguments, each ended by a NUL, and stops the shell.
Words shell_words(const std::string& text) {
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("kv-curl-words-" + std::to_string(getpid()) + ".sh");
    std::ofstream(script, std::ios::binary) << text;
    const std::string command = "BASE='$BASE' bash -c 'curl() { printf \"%s\\0\" curl \"$@\"; exit 0; }; . \"$1\"' _ '" +
                                script.string() + "'";
    Words out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string all;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) all.append(buffer, n);
        pclose(pipe);
        for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
            out.push_back(all.substr(at, end - at));
        }
    }
    std::filesystem::remove(script);
    return out;
}

// White space before the command and shell comments are left out as bash leaves them out.
TEST(CurlWords, LeadingWhiteSpaceAndCommentsAsTheShellReadsThem) {
    struct Case { const char* text; Words words; bool more; };
    const Case cases[] = {
        {"\ncurl https://h.test/a", {"curl", "https://h.test/a"}, false},
        {"\n\t curl -sS 'https://api.test/items?x=1'", {"curl", "-sS", "https://api.test/items?x=1"}, false},
        {"  \n\ncurl x\n", {"curl", "x"}, false},
        {"curl -X POST \"$BASE/x\"  # creates the record", {"curl", "-X", "POST", "$BASE/x"}, false},
        {"curl x\t# a tab before; echo no", {"curl", "x"}, false},
        {"# the first line is a comment\ncurl x", {"curl", "x"}, false},
        {"curl a#b '#c' \\#d \"#e\" ''#f $'#g'", {"curl", "a#b", "#c", "#d", "#e", "#f", "#g"}, false},
        {"curl a \\\n#b c", {"curl", "a"}, false},
        {"curl a\\\n#b c", {"curl", "a#b", "c"}, false},
        {"curl x \\\n  -H 'A: b'  # auth \\\n", {"curl", "x", "-H", "A: b"}, false},
        // A backslash at the end of a comment continues nothing: the next line is a command.
        {"curl a # c \\\ncurl b", {"curl", "a"}, true},
    };
    for (const auto& c : cases) {
        bool more = false;
        auto split = split_curl_words(c.text, &more);
        ASSERT_TRUE(split.has_value()) << c.text;
        EXPECT_EQ(*split, c.words) << c.text;
        EXPECT_EQ(more, c.more) << c.text;
        EXPECT_EQ(shell_words(c.text), c.words) << "bash reads " << c.text << " otherwise";
    }

    auto col = import_curl("curl -X POST \"$BASE/x\"  # creates the record");
    ASSERT_TRUE(col.has_value()) << col.error().message;
    ASSERT_EQ(col->requests.size(), 1u);
    EXPECT_EQ(col->requests[0].request.name, "POST $BASE/x");
    EXPECT_EQ(one("\n\t curl -sS 'https://api.test/items?x=1'").url, "https://api.test/items?x=1");
}

TEST(CurlImport, MethodBodyAndParams) {
    struct Case {
        const char* command;
        Method method;
        BodyMode mode;
        std::optional<std::string> body;
        StringMap params;
    };
    const Case cases[] = {
        {"curl -sSL https://h", Method::get, BodyMode::auto_, std::nullopt, {}},
        {"curl -XPOST https://h", Method::post, BodyMode::auto_, std::nullopt, {}},
        {"curl -X post https://h", Method::post, BodyMode::auto_, std::nullopt, {}},
        {"curl --request PATCH https://h", Method::patch, BodyMode::auto_, std::nullopt, {}},
        {"curl -d a=1 -d b=2 https://h", Method::post, BodyMode::raw, "a=1&b=2", {}},
        {"curl -G -d a=1 -d b=2 https://h", Method::get, BodyMode::auto_, std::nullopt, {{"a", "1"}, {"b", "2"}}},
        {"curl -G -d 'a=1&&b' https://h", Method::get, BodyMode::auto_, std::nullopt, {{"", ""}, {"a", "1"}, {"b", ""}}},
        {"curl --data-urlencode 'q=a b' https://h", Method::post, BodyMode::raw, "q=a+b", {}},
        {"curl --data-urlencode '=a&b' https://h", Method::post, BodyMode::raw, "a%26b", {}},
        {"curl --data-urlencode 'a b' https://h", Method::post, BodyMode::raw, "a+b", {}},
        {"curl -X POST -d '' https://h/x", Method::post, BodyMode::raw, "", {}},
        {"curl -d '' https://h/x", Method::post, BodyMode::raw, "", {}},
        {"curl -d \"{\\\"a\\\":\\\"x\\ny\\\"}\" https://h", Method::post, BodyMode::raw, "{\"a\":\"x\\ny\"}", {}},
        // A body from a file keeps curl's method; the notes name the file.
        {"curl -d @body.json https://h", Method::post, BodyMode::auto_, std::nullopt, {}},
        {"curl --data-binary @body.bin https://h", Method::post, BodyMode::auto_, std::nullopt, {}},
        {"curl localhost:9200/_search", Method::get, BodyMode::auto_, std::nullopt, {}},
        {"curl -T file.bin https://h", Method::put, BodyMode::auto_, std::nullopt, {}},
        {"curl -I -T file.bin https://h", Method::head, BodyMode::auto_, std::nullopt, {}},
        {"curl -F a=1 https://h", Method::post, BodyMode::formdata, std::nullopt, {}},
        {"curl -G -F a=1 https://h", Method::get, BodyMode::formdata, std::nullopt, {}},
        {"curl --url-query +a=1=2 --url-query b https://h", Method::get, BodyMode::auto_, std::nullopt,
         {{"a", "1=2"}, {"b", ""}}},
    };
    for (const auto& c : cases) {
        const auto r = one(c.command);
        EXPECT_EQ(r.method, c.method) << c.command;
        EXPECT_EQ(r.body_mode, c.mode) << c.command;
        EXPECT_EQ(body_text(r), c.body) << c.command;
        EXPECT_EQ(r.params, c.params) << c.command;
    }
}

TEST(CurlImport, HeadersAuthAndCookies) {
    struct Case { const char* command; StringMap headers; };
    const Case cases[] = {
        {"curl -H 'X-Empty;' -H 'X-Gone:' -H @file -H ' A :  b ' x", {{"A", "b"}, {"X-Empty", ""}}},
        // Header names are compared without regard to letter case, as curl compares them.
        {"curl -H 'content-type: text/plain' --json '{}' x", {{"Accept", "application/json"}, {"content-type", "text/plain"}}},
        {"curl -d a x", {{"Content-Type", "application/x-www-form-urlencoded"}}},
        {"curl -d a -H 'Content-Type:' x", {}},
        {"curl -H 'X-A: 1' -H 'X-A: 2' -H 'X-B;' x", {{"X-A", "1, 2"}, {"X-B", ""}}},
        {"curl -b a=1 -b b=2 -H 'Cookie: c=3' x", {{"Cookie", "c=3; a=1; b=2"}}},
        {"curl -b a=1 x", {{"Cookie", "a=1"}}},
        {"curl -A 'Agent 1' -e ' http://r/ ;auto' x", {{"Referer", "http://r/"}, {"User-Agent", "Agent 1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.command).headers, c.headers) << c.command;

    EXPECT_EQ(one("curl -u user:pa:ss x").auth, kv::model::Auth(kv::model::BasicAuth{"user", "pa:ss"}));
    EXPECT_EQ(one("curl -u user x").auth, kv::model::Auth(kv::model::BasicAuth{"user", ""}));
    EXPECT_EQ(one("curl -u a:b --oauth2-bearer tok x").auth, kv::model::Auth(kv::model::BearerAuth{"tok"}));
}

TEST(CurlImport, FormParts) {
    auto r = one("curl -F 'file=@photo.png;type=image/png' -F ' n = \"v\" ;x=1' --form-string 's=@raw;type=a' -F "
                 "'t=<notes.txt' https://h");
    ASSERT_EQ(r.form_data.size(), 4u);
    EXPECT_EQ(r.form_data[0], (kv::model::FormDataPart{"file", "photo.png", kv::model::FormDataKind::file, "image/png"}));
    EXPECT_EQ(r.form_data[1], (kv::model::FormDataPart{"n", "v", kv::model::FormDataKind::text, std::nullopt}));
    EXPECT_EQ(r.form_data[2], (kv::model::FormDataPart{"s", "@raw;type=a", kv::model::FormDataKind::text, std::nullopt}));
    EXPECT_EQ(r.form_data[3], (kv::model::FormDataPart{"t", "notes.txt", kv::model::FormDataKind::file, std::nullopt}));
    EXPECT_EQ(r.notes, "");

    // A request's part has no file name of its own: a file name curl would send is noted as lost.
    struct Named { const char* form; std::string notes; };
    const Named named[] = {
        {"file=@photo.png;filename=renamed.png;type=image/png",
         "the file name 'renamed.png' of form part 'file' is not kept: the part is sent with the file name 'photo.png'"},
        {"d=hello;filename=y.txt", "the file name 'y.txt' of form part 'd' is not kept: the part is sent without a file name"},
        // curl itself sends no file name for these.
        {"t=<notes.txt;filename=x.txt", ""},
        {"f=@dir/photo.png;filename=photo.png", ""},
    };
    for (const Named& n : named) {
        r = one(std::string("curl -F '") + n.form + "' https://h");
        EXPECT_EQ(r.notes, n.notes) << n.form;
    }
    EXPECT_EQ(r.form_data, (std::vector<kv::model::FormDataPart>{{"f", "dir/photo.png", kv::model::FormDataKind::file, std::nullopt}}));

    // File parts that name files outside the import are kept, with one note line each.
    r = one("curl -F a=@/etc/passwd -F b=@../../.ssh/id_rsa -F c=@ok/file.bin -F d=@x/../y https://h");
    ASSERT_EQ(r.form_data.size(), 4u);
    EXPECT_EQ(r.form_data[0].value, "/etc/passwd");
    EXPECT_EQ(r.notes,
              "File part 'a' points outside the imported collection (/etc/passwd); check it before sending.\n"
              "File part 'b' points outside the imported collection (../../.ssh/id_rsa); check it before sending.\n"
              "File part 'd' points outside the imported collection (x/../y); check it before sending.");
}

TEST(CurlImport, NamesPathsSegmentsAndWarnings) {
    auto col = import_curl("curl https://h/a https://h/a -b jar.txt --next -d x https://h/b");
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->name, "curl-import");
    ASSERT_EQ(col->requests.size(), 3u);
    EXPECT_EQ(col->requests[0].request.name, "GET https://h/a");
    EXPECT_EQ(col->requests[0].path.generic_string(), "get-https---h-a.yaml");
    EXPECT_EQ(col->requests[1].path.generic_string(), "get-https---h-a-2.yaml");
    EXPECT_EQ(col->requests[0].request.notes, "cookie file 'jar.txt' was not imported");
    EXPECT_EQ(col->requests[2].request.name, "POST https://h/b");
    EXPECT_EQ(col->requests[2].request.notes, "");

    EXPECT_EQ(one("curl -d @body.json -T f.bin https://h").notes,
              "data from file '@body.json' is not supported; paste its content\n"
              "upload of 'f.bin' (-T) is not supported; body left empty");
    EXPECT_EQ(one("curl --data-urlencode @q.txt --data-urlencode a=@b https://h").notes,
              "data from file '@q.txt' is not supported; paste its content");
    EXPECT_EQ(one("curl --data-raw @x --compressed --no-buffer --no-compressed -# -k https://h").notes, "");
}

TEST(CurlImport, Failures) {
    struct Case { const char* command; const char* message; };
    const Case cases[] = {
        {"", "curl command must start with 'curl'"},
        {"wget x", "curl command must start with 'curl'"},
        {"CURL x", "curl command must start with 'curl'"},
        {"curl", "curl command without URL"},
        {"curl x --next", "curl command without URL"},
        {"curl x -H", "flag '-H' requires a value"},
        {"curl -d --next x", "flag '-d' requires a value"},
        {"curl --data=x y", "unsupported curl flag '--data=x'"},
        {"curl -- x", "unsupported curl flag '--'"},
        {"curl --bogus x", "unsupported curl flag '--bogus'"},
        {"curl -W x", "unsupported curl flag '-W'"},
        {"curl -H broken x", "invalid header 'broken' (expected 'Name: value')"},
        {"curl -X FOO x", "unsupported method 'FOO'"},
        {"curl 'x", "unterminated quote in curl command"},
    };
    for (const auto& c : cases) {
        auto r = import_curl(c.command);
        ASSERT_FALSE(r.has_value()) << c.command;
        EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", c.message)) << c.command;
    }
}

}  // namespace
