/*
 * Holds the curl importer to curl's and bash's own behaviour, from the splitting of a command line
 * into words up to finished requests and refusals. Most tests walk a table of command lines and
 * compare whole values, so a new case is usually one new row. Two small helpers take the result
 * out of its expected wrapper and report a failure without stopping the caller. Two of the
 * splitting tests also run their rows through a real bash, which checks the table itself as well
 * as the splitter. One test writes files to the temporary folder first, because the importer reads
 * some files that a command names.
 */
#include "import/curl.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "import/imported_collection.hpp"

namespace {

using kv::import::import_curl;
using kv::import::split_curl_words;
using Words = std::vector<std::string>;
using kv::model::BodyMode;
using kv::model::Method;
using kv::model::StringMap;

// Runs the splitter and then the option expansion, so the expected lists show options taken apart:
// "-sSL" comes back as "-s", "-S", "-L". When the split fails, the failure is recorded and an
// empty list returned, and the caller's own comparison then fails too.
Words words(std::string_view text) {
    auto r = split_curl_words(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? kv::import::expand_option_words(*r) : Words{};
}

// Imports a command that must give exactly one request. GoogleTest's ASSERT macros need a function
// returning void, so a failure is recorded here and an empty request returned; the caller goes on
// and compares against that. Commands with several URLs, a pattern or --next call import_curl
// themselves.
kv::model::Request one(std::string_view command) {
    auto r = import_curl(command);
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().message);
    if (!r || r->requests.size() != 1) {
        ADD_FAILURE() << command << " did not give one request";
        return {};
    }
    return r->requests[0].request;
}

// Keeps "no body" apart from "an empty body": nullopt for a plain GET, and "" for a command with
// -d ''.
std::optional<std::string> body_text(const kv::model::Request& r) {
    if (!r.body) return std::nullopt;
    return r.body->as<std::string>();
}

TEST(CurlWords, Splitting) {
    struct Case { const char* text; Words words; };
    // The option rows show where expansion stops: "-sX PUT" gives "-s", "-X", "PUT", but the word
    // after -H or --data is that option's value, so "-abc" there stays whole. Quoted and unquoted
    // pieces that touch make one word, as in ab'cd'"ef" giving abcdef.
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
        // PowerShell's form: a backtick at a line end continues the line.
        {"curl https://h `\n  -H 'A: b' `\r\n  --data-raw x`y", {"curl", "https://h", "-H", "A: b", "--data-raw", "x`y"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
    // The three quote forms, '...', "..." and $'...', end in the same error when they are left
    // open.
    for (const char* open : {"curl 'a", "curl \"a", "curl $'a"}) {
        auto r = split_curl_words(open);
        ASSERT_FALSE(r.has_value()) << open;
        EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", "unterminated quote in curl command"));
    }
}

// The words bash gives the first command of `text`: the command is run with a shell function
// named curl that writes its name and its arguments, each ended by a NUL, and stops the shell.
Words shell_words(const std::string& text) {
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's script. The text goes through a file so that it needs no quoting inside the
    // command built below.
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("kv-curl-words-" + std::to_string(getpid()) + ".sh");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // bash opens the file.
    std::ofstream(script, std::ios::binary) << text;
    // The script is sourced with "." because the curl function exists in this shell alone; "_"
    // fills $0 and the path becomes $1. BASE is set to the literal text $BASE, so "$BASE/x"
    // expands to itself and matches the importer, which keeps variables as written. The path
    // stands in single quotes and so must hold none itself.
    const std::string command = "BASE='$BASE' bash -c 'curl() { printf \"%s\\0\" curl \"$@\"; exit 0; }; . \"$1\"' _ '" +
                                script.string() + "'";
    Words out;
    // If the pipe cannot be opened, the list stays empty and the caller's comparison with the
    // expected words fails.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string all;
        char buffer[4096];
        // The bytes are appended by count, not as a C string, because the output holds a NUL after
        // each word.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) all.append(buffer, n);
        pclose(pipe);
        // Cuts at each NUL, so an empty argument survives as an empty word: "curl", NUL, NUL gives
        // "curl" and "". Text after the last NUL would be dropped, but the function ends every
        // word with one.
        for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
            out.push_back(all.substr(at, end - at));
        }
    }
    std::filesystem::remove(script);
    return out;
}

// White space before the command and shell comments are left out as bash leaves them out.
TEST(CurlWords, LeadingWhiteSpaceAndCommentsAsTheShellReadsThem) {
    // The words here are those of the bare split, with "-sS" still in one piece, since bash does
    // not take options apart either. The flag more tells that another command follows the first
    // one.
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
        // Set anew for each row, so that a true value from one row cannot carry over into the
        // next.
        bool more = false;
        auto split = split_curl_words(c.text, &more);
        ASSERT_TRUE(split.has_value()) << c.text;
        EXPECT_EQ(*split, c.words) << c.text;
        EXPECT_EQ(more, c.more) << c.text;
        // Runs the same text through bash, so a wrong expectation in the table fails here even if
        // the splitter agrees with it.
        EXPECT_EQ(shell_words(c.text), c.words) << "bash reads " << c.text << " otherwise";
    }

    // The same line through the whole import: the comment's words must not become further URLs, so
    // one request is expected, and the unexpanded $BASE stays in its name.
    auto col = import_curl("curl -X POST \"$BASE/x\"  # creates the record");
    ASSERT_TRUE(col.has_value()) << col.error().message;
    ASSERT_EQ(col->requests.size(), 1u);
    EXPECT_EQ(col->requests[0].request.name, "POST $BASE/x");
    EXPECT_EQ(one("\n\t curl -sS 'https://api.test/items?x=1'").url, "https://api.test/items?x=1");
}

// $'...' strings give the words bash gives them: every escape of its ANSI-C quoting.
TEST(CurlWords, AnsiCQuotingAsBashReadsIt) {
    struct Case { const char* text; Words words; };
    // Octal escapes take up to three digits: \0101 is \010 (a backspace) and then "1", and \777
    // keeps its low eight bits, 0xff. \x takes two digits, so \x4142 is "A" and then "42". A NUL
    // ends its own $'...' string but not the word: $'a\0b'c gives "ac". Unknown or incomplete
    // escapes such as \q and \xg keep their backslash.
    const Case cases[] = {
        {R"(curl $'{"a":"\u0021"}' $'\U0001F600' $'\u12345' $'\u00e9\xc3\xa9')",
         {"curl", "{\"a\":\"!\"}", "\U0001F600", "\u12345", "\u00e9\u00e9"}},
        {R"(curl $'\101\0101\1a\777' $'\x41\x4142\xg')", {"curl", "A\b1\001a\xff", "AA42\\xg"}},
        {R"(curl $'\cA\ca\c?\c[\c\\' $'\e\E\?\"\\\'' $'\q\z\%')",
         {"curl", "\001\001\177\033\034", "\033\033?\"\\'", "\\q\\z\\%"}},
        {R"(curl $'a\0b'c $'x\u0000y'z $'\x00q' $'\u' $'\U' $'\x' $'\c')", {"curl", "ac", "xz", "", "\\u", "\\U", "\\x", "\\c"}},
        {R"(curl $'\a\b\f\n\r\t\v')", {"curl", "\a\b\f\n\r\t\v"}},
    };
    for (const Case& c : cases) {
        // A copy, because the loop below rewrites the words. The comparison with bash has to come
        // before that, as bash hands back the raw byte 0xff.
        Words want = c.words;
        // bash passes an empty word; the words end at each NUL there, so it reads the same.
        EXPECT_EQ(shell_words(c.text), want) << "bash reads " << c.text << " otherwise";
        // Turns the expected raw bytes into the importer's text form: the byte 0xff becomes the
        // character U+00FF, which is two bytes in UTF-8. No other byte needs it in this table;
        // \xc3\xa9 is already valid UTF-8 and passes unchanged. A new row with a different stray
        // byte needs its own mapping here.
        for (std::string& w : want) {
            // Bytes that are no UTF-8 text stand for one character each in a request's text.
            std::string text;
            for (const char ch : w) {
                if (static_cast<unsigned char>(ch) == 0xff) text += "\u00ff";
                else text.push_back(ch);
            }
            w = std::move(text);
        }
        EXPECT_EQ(words(c.text), want) << c.text;
    }
    // A lone surrogate and a number above U+10FFFF are no Unicode characters, so each becomes one
    // U+FFFD. This case is not compared with bash.
    EXPECT_EQ(words(R"(curl $'\ud800\U00110000')"), (Words{"curl", "\uFFFD\uFFFD"}));
}

TEST(CurlImport, MethodBodyAndQuery) {
    struct Case {
        const char* command;
        Method method;
        // auto_ goes with a request that got no body, also when curl would read the body from a
        // file; raw goes with text from the data options and formdata with -F.
        BodyMode mode;
        // nullopt expects no body at all and "" expects a body that is empty, which is how -d ''
        // differs from a bare -X POST.
        std::optional<std::string> body;
        std::string url;  // the data of -G and --url-query go into the URL's query as curl sends them
    };
    const Case cases[] = {
        {"curl -sSL https://h", Method::get, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl -XPOST https://h", Method::post, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl -X post https://h", Method::post, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl --request PATCH https://h", Method::patch, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl -d a=1 -d b=2 https://h", Method::post, BodyMode::raw, "a=1&b=2", "https://h"},
        {"curl -G -d a=1 -d b=2 https://h", Method::get, BodyMode::auto_, std::nullopt, "https://h?a=1&b=2"},
        {"curl -G -d 'a=1&&b' https://h", Method::get, BodyMode::auto_, std::nullopt, "https://h?a=1&&b"},
        {"curl -G -d 'q=hello%20world' --data-urlencode 'n=a b' 'https://h/p?x=1#f'", Method::get, BodyMode::auto_,
         std::nullopt, "https://h/p?x=1&q=hello%20world&n=a+b#f"},
        {"curl -G -d a=1 'https://h/p?'", Method::get, BodyMode::auto_, std::nullopt, "https://h/p?a=1"},
        {"curl -I -G -d a=1 https://h", Method::head, BodyMode::auto_, std::nullopt, "https://h?a=1"},
        {"curl --data-urlencode 'q=a b' https://h", Method::post, BodyMode::raw, "q=a+b", "https://h"},
        {"curl --data-urlencode '=a&b' https://h", Method::post, BodyMode::raw, "a%26b", "https://h"},
        {"curl --data-urlencode 'a b' https://h", Method::post, BodyMode::raw, "a+b", "https://h"},
        // --json pieces are joined as curl joins them: a --json piece directly after the text
        // before it, every other piece after an "&".
        {"curl --json '{\"a\":' --json '1}' https://h", Method::post, BodyMode::raw, "{\"a\":1}", "https://h"},
        {"curl -d a --json b -d c --data-urlencode 'd e' --json f https://h", Method::post, BodyMode::raw, "ab&c&d+ef",
         "https://h"},
        {"curl -G --json a --json b -d c https://h", Method::get, BodyMode::auto_, std::nullopt, "https://h?ab&c"},
        {"curl -X POST -d '' https://h/x", Method::post, BodyMode::raw, "", "https://h/x"},
        {"curl -d '' https://h/x", Method::post, BodyMode::raw, "", "https://h/x"},
        {"curl -d \"{\\\"a\\\":\\\"x\\ny\\\"}\" https://h", Method::post, BodyMode::raw, "{\"a\":\"x\\ny\"}", "https://h"},
        // A body from a file keeps curl's method; the notes name the file.
        {"curl -d @body.json https://h", Method::post, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl --data-binary @body.bin https://h", Method::post, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl localhost:9200/_search", Method::get, BodyMode::auto_, std::nullopt, "http://localhost:9200/_search"},
        {"curl -T file.bin https://h", Method::put, BodyMode::auto_, std::nullopt, "https://h"},
        {"curl -F a=1 https://h", Method::post, BodyMode::formdata, std::nullopt, "https://h"},
        {"curl -G -F a=1 https://h", Method::get, BodyMode::formdata, std::nullopt, "https://h"},
        {"curl --url-query +a=1=2 --url-query b --url-query '+x=y%20z' --url-query 'n=a b' https://h", Method::get,
         BodyMode::auto_, std::nullopt, "https://h?a=1=2&b&x=y%20z&n=a+b"},
    };
    for (const auto& c : cases) {
        const auto r = one(c.command);
        EXPECT_EQ(r.method, c.method) << c.command;
        EXPECT_EQ(r.body_mode, c.mode) << c.command;
        EXPECT_EQ(body_text(r), c.body) << c.command;
        EXPECT_EQ(r.url, c.url) << c.command;
        // The query stays inside the URL text; the importer does not also list it as params, which
        // would give the same values two places.
        EXPECT_EQ(r.params, StringMap{}) << c.command;
    }
}

TEST(CurlImport, HeadersAuthAndCookies) {
    // The map is compared whole, so a header that the importer adds without reason fails a row
    // just as a missing one does.
    struct Case { const char* command; StringMap headers; };
    // The first row shows the header forms: 'X-Empty;' sends an empty value, 'X-Gone:' removes a
    // header, and spaces around the name and the value are trimmed. @file names a file that is not
    // expected in the working directory, so it adds nothing. The defaults that -d and --json bring
    // give way to a header of the same name, whether it sets a value or removes the header.
    const Case cases[] = {
        {"curl -H 'X-Empty;' -H 'X-Gone:' -H @file -H ' A :  b ' x", {{"A", "b"}, {"X-Empty", ""}}},
        // Header names are compared without regard to letter case, as curl compares them.
        {"curl -H 'content-type: text/plain' --json '{}' x", {{"Accept", "application/json"}, {"content-type", "text/plain"}}},
        {"curl -d a x", {{"Content-Type", "application/x-www-form-urlencoded"}}},
        {"curl -d a -H 'Content-Type:' x", {}},
        {"curl -H 'X-A: 1' -H 'X-A: 2' -H 'X-B;' x", {{"X-A", "1, 2"}, {"X-B", ""}}},
        // -b's cookies are joined with ";" as curl joins them, and not sent beside a Cookie header
        // that the command gives or removes.
        {"curl -b a=1 -b b=2 -H 'Cookie: c=3' x", {{"Cookie", "c=3"}}},
        {"curl -b a=1 -H 'cookie:' x", {}},
        {"curl -b a=1 -b 'b=2; c=3' x", {{"Cookie", "a=1;b=2; c=3"}}},
        {"curl -b a=1 x", {{"Cookie", "a=1"}}},
        {"curl -e ';auto' x", {}},
        {"curl -e a -e '' x", {}},
        {"curl -A 'Agent 1' -e ' http://r/ ;auto' x", {{"Referer", "http://r/"}, {"User-Agent", "Agent 1"}}},
        // -A '' sends no User-Agent; a header of that name wins over -A whatever the order.
        {"curl -A '' x", {}},
        {"curl -A a -A '' x", {}},
        {"curl -H 'user-agent: h' -A a x", {{"user-agent", "h"}}},
        {"curl -A a -H 'User-Agent:' x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.command).headers, c.headers) << c.command;
}

// curl sends -u's credentials at once only with Basic (named or by default), and a bearer token
// only when Bearer is its one method; with any other method they are left out and noted.
TEST(CurlImport, AuthByMethod) {
    using kv::model::Auth;
    using kv::model::BasicAuth;
    using kv::model::BearerAuth;
    // auth is compared exactly. A null note means that the notes must be empty; otherwise it is a
    // piece of text that they must contain.
    struct Case { const char* options; std::optional<Auth> auth; const char* note; };
    // The user name ends at the first colon, so "user:pa:ss" has the password "pa:ss". A
    // --no-digest takes the earlier --digest back and leaves Basic, while --digest with --basic
    // counts as several methods. A bearer token wins over -u in either order.
    const Case cases[] = {
        {"-u user:pa:ss", BasicAuth{"user", "pa:ss"}, nullptr},
        {"-u user", BasicAuth{"user", ""}, "curl asks for the password of user 'user' when it runs"},
        {"--basic -u u:p", BasicAuth{"u", "p"}, nullptr},
        {"--digest --no-digest -u u:p", BasicAuth{"u", "p"}, nullptr},
        {"-u a:b --oauth2-bearer tok", BearerAuth{"tok"}, nullptr},
        {"--oauth2-bearer tok -u a:b", BearerAuth{"tok"}, nullptr},
        {"--digest -u admin:secret", std::nullopt, "curl sends them with Digest authentication (--digest)"},
        {"-u admin:secret --ntlm", std::nullopt, "NTLM authentication (--ntlm)"},
        {"--negotiate -u admin:secret", std::nullopt, "Negotiate authentication (--negotiate)"},
        {"--anyauth -u admin:secret", std::nullopt, "several methods named"},
        {"--digest --basic -u admin:secret", std::nullopt, "several methods named"},
        {"--aws-sigv4 aws:amz:us-east-1:s3 -u admin:secret", std::nullopt, "AWS Signature Version 4"},
        {"--oauth2-bearer tok --basic", std::nullopt, "the bearer token were not imported"},
    };
    for (const Case& c : cases) {
        const auto r = one(std::string("curl ") + c.options + " https://h");
        EXPECT_EQ(r.auth, c.auth) << c.options;
        // Credentials belong in auth alone; they must not also turn up as a ready-made
        // Authorization header.
        EXPECT_EQ(r.headers, StringMap{}) << c.options;
        if (c.note == nullptr) {
            EXPECT_EQ(r.notes, "") << c.options;
        } else {
            EXPECT_NE(r.notes.find(c.note), std::string::npos) << c.options << ": " << r.notes;
            // The rows that drop a password all use "secret", so this search finds one that
            // slipped into the note.
            EXPECT_EQ(r.notes.find("secret"), std::string::npos) << r.notes;
        }
    }
    // The table looks for fragments; here one note is compared in full, so its wording and the
    // user name in it are fixed.
    EXPECT_EQ(one("curl --digest -u admin:secret https://h").notes,
              "the credentials of user 'admin' were not imported: curl sends them with Digest authentication "
              "(--digest), which a request here cannot do; the request has no auth");
}

TEST(CurlImport, FormParts) {
    // In the second part the spaces around the name, the quotes around the value and the unknown
    // ";x=1" all go, leaving n and v. --form-string takes its value literally, so "@raw;type=a"
    // names no file and sets no type.
    auto r = one("curl -F 'file=@photo.png;type=image/png' -F ' n = \"v\" ;x=1' --form-string 's=@raw;type=a' -F "
                 "'t=<notes.txt' https://h");
    // Fatal, because the lines below index the four parts.
    ASSERT_EQ(r.form_data.size(), 4u);
    EXPECT_EQ(r.form_data[0], (kv::model::FormDataPart{"file", "photo.png", kv::model::FormDataKind::file, "image/png"}));
    EXPECT_EQ(r.form_data[1], (kv::model::FormDataPart{"n", "v", kv::model::FormDataKind::text, std::nullopt}));
    EXPECT_EQ(r.form_data[2], (kv::model::FormDataPart{"s", "@raw;type=a", kv::model::FormDataKind::text, std::nullopt}));
    // A part read with "<" is a text part of the file's content; this file is missing.
    EXPECT_EQ(r.form_data[3], (kv::model::FormDataPart{"t", "", kv::model::FormDataKind::text, std::nullopt}));
    EXPECT_EQ(r.notes, "form part 't' was left empty: its content from file 'notes.txt' could not be read: "
                       "No such file or directory");

    // A request's part has no file name of its own: a file name curl would send is noted as lost.
    struct Named { const char* form; std::string notes; };
    // A note appears when the request would send another file name than curl. With dir/photo.png
    // and filename=photo.png both send the last part of the path, so nothing is lost and the notes
    // stay empty.
    const Named named[] = {
        {"file=@photo.png;filename=renamed.png;type=image/png",
         "the file name 'renamed.png' of form part 'file' is not kept: the part is sent with the file name 'photo.png'"},
        {"d=hello;filename=y.txt", "the file name 'y.txt' of form part 'd' is not kept: the part is sent without a file name"},
        // curl itself sends no file name for these.
        {"t=<notes.txt;filename=x.txt",
         "form part 't' was left empty: its content from file 'notes.txt' could not be read: No such file or directory"},
        {"f=@dir/photo.png;filename=photo.png", ""},
    };
    for (const Named& n : named) {
        r = one(std::string("curl -F '") + n.form + "' https://h");
        EXPECT_EQ(r.notes, n.notes) << n.form;
    }
    // r still holds the request of the last row above, so the row with dir/photo.png has to stay
    // last. The value keeps the folder although the name sent is photo.png.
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

// -H @file and -F 'name=<file' read the file at import, as curl reads it when it runs.
TEST(CurlImport, FilesNamedByTheCommandAreRead) {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Some commands below use the path without quotes, so it must hold no spaces or quote marks.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-curl-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Each line tries one rule: the "\r" before the line feed is dropped, the empty line is
    // skipped, X-B is trimmed and cut at the "\r" inside it, so "broken" is lost, "X-E;" gives an
    // empty value, and "Accept:" names a header to remove and so adds none.
    std::ofstream(dir / "hdrs.txt", std::ios::binary) << "X-A: 1\r\n\n  X-B:  two words \rbroken\nX-E;\nAccept:\n";
    std::ofstream(dir / "msg.txt", std::ios::binary) << "line 1\nline 2\n";
    // 0xff and 0xfe occur in no valid UTF-8 text, so this file can be read but cannot become a
    // text part.
    std::ofstream(dir / "bad.bin", std::ios::binary) << "\xff\xfe";
    const std::string d = dir.string();

    auto r = one("curl -H @" + d + "/hdrs.txt -H 'X-C: 3' https://h");
    // Headers from the file and from the command line land in one map, with no note when the file
    // could be read.
    EXPECT_EQ(r.headers, (StringMap{{"X-A", "1"}, {"X-B", "two words"}, {"X-C", "3"}, {"X-E", ""}}));
    EXPECT_EQ(r.notes, "");

    // The same file named in two ways: "<" puts its content, final line feed included, into a text
    // part that keeps its type, while "@" leaves a file part whose content is not read into the
    // request.
    r = one("curl -F 'msg=<" + d + "/msg.txt;type=text/x-log' -F 'n=@" + d + "/msg.txt' https://h");
    ASSERT_EQ(r.form_data.size(), 2u);
    EXPECT_EQ(r.form_data[0], (kv::model::FormDataPart{"msg", "line 1\nline 2\n", kv::model::FormDataKind::text, "text/x-log"}));
    EXPECT_EQ(r.form_data[1].kind, kv::model::FormDataKind::file);

    struct Unread { std::string option; std::string note; };
    const Unread unread[] = {
        {"-H @" + d + "/none.txt", "headers from file '" + d + "/none.txt' were not imported: No such file or directory"},
        {"-H @-", "headers from file '-' were not imported: standard input cannot be read at import"},
        {"-H @" + d, "headers from file '" + d + "' were not imported: Is a directory"},
        {"-F 'b=<" + d + "/bad.bin'",
         "form part 'b' was left empty: its content from file '" + d + "/bad.bin' could not be read: stream did not "
         "contain valid UTF-8"},
    };
    // Passing through one() shows that an unreadable file does not fail the import; the request is
    // made and the note gives the reason.
    for (const Unread& u : unread) EXPECT_EQ(one("curl " + u.option + " https://h").notes, u.note) << u.option;
    std::filesystem::remove_all(dir);
}

TEST(CurlImport, NamesPathsSegmentsAndWarnings) {
    // --next starts a new segment with options of its own. -b stands after the two URLs of the
    // first segment and still applies to both, whereas -d x reaches the third request alone and
    // makes it a POST.
    auto col = import_curl("curl https://h/a https://h/a -b jar.txt --next -d x https://h/b");
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->name, "curl-import");
    ASSERT_EQ(col->requests.size(), 3u);
    EXPECT_EQ(col->requests[0].request.name, "GET https://h/a");
    // The file name is the request's name in lower case with the space, ":" and "/" each turned
    // into "-", so "://" gives three dashes. The second request has the same name and gets "-2",
    // which keeps the two files apart.
    EXPECT_EQ(col->requests[0].path.generic_string(), "get-https---h-a.yaml");
    EXPECT_EQ(col->requests[1].path.generic_string(), "get-https---h-a-2.yaml");
    EXPECT_EQ(col->requests[0].request.notes, "cookie file 'jar.txt' was not imported");
    EXPECT_EQ(col->requests[2].request.name, "POST https://h/b");
    EXPECT_EQ(col->requests[2].request.notes, "");

    EXPECT_EQ(one("curl -d @body.json -b jar.txt https://h").notes,
              "data from file '@body.json' is not supported; paste its content\n"
              "cookie file 'jar.txt' was not imported");
    EXPECT_EQ(one("curl -T f.bin https://h").notes, "upload of 'f.bin' (-T) is not supported; body left empty");
    // '@q.txt' names a file, but in 'a=@b' the "=" comes first, so "@b" is plain text and gets no
    // note.
    EXPECT_EQ(one("curl --data-urlencode @q.txt --data-urlencode a=@b https://h").notes,
              "data from file '@q.txt' is not supported; paste its content");
    // None of these loses anything worth a note: --data-raw takes "@x" as text, and
    // --no-compressed takes the earlier --compressed back.
    EXPECT_EQ(one("curl --data-raw @x --compressed --no-buffer --no-compressed -# -sSL https://h").notes, "");
    // Options that change what curl sends, or where, are named in the notes, without their values.
    struct Dropped { const char* options; const char* note; };
    // An option is named as it was typed, taken out of its bundle: -sSkL is reported as '-k'. The
    // same spelling twice gives one line, but -k and --insecure give one each, and --no-insecure
    // cancels a -k before it.
    const Dropped dropped[] = {
        {"--compressed", "'--compressed' is not carried over: the request does not ask for a compressed response (Accept-Encoding)"},
        {"-k", "'-k' is not carried over: the server's certificate is checked"},
        {"-sSkL", "'-k' is not carried over: the server's certificate is checked"},
        {"-r 0-99", "'-r' is not carried over: the request sends no Range header"},
        {"-z 'Wed, 01 Jan 2020 00:00:00 GMT'",
         "'-z' is not carried over: the request sends no If-Modified-Since or If-Unmodified-Since header"},
        {"--tr-encoding", "'--tr-encoding' is not carried over: the request sends no TE header"},
        {"--request-target '*'", "'--request-target' is not carried over: the request's target is the path and query of its URL"},
        {"-0", "'-0' is not carried over: the request is sent over HTTP/1.1"},
        {"-x http://u:pw@proxy:3128", "'-x' is not carried over: the request does not go through that proxy"},
        {"--resolve h:443:10.0.0.1", "'--resolve' is not carried over: the request goes to the address of its URL's host"},
        {"-n", "'-n' is not carried over: no credentials are read from the .netrc file"},
        {"-K opts.txt", "'-K' is not carried over: the options in that file are not read"},
        {"-k --insecure -k", "'-k' is not carried over: the server's certificate is checked\n"
                             "'--insecure' is not carried over: the server's certificate is checked"},
        {"-k --no-insecure", ""},
    };
    for (const Dropped& d : dropped) {
        const std::string notes = one(std::string("curl ") + d.options + " https://h").notes;
        EXPECT_EQ(notes, d.note) << d.options;
        // The proxy row carries the password "pw" in its address, which must not be copied into
        // the note.
        EXPECT_EQ(notes.find("pw"), std::string::npos) << notes;
    }
}

// curl's globbing: one request per address, in curl's order, named by its address; -g and a
// {{placeholder}} keep the URL as written.
TEST(CurlImport, GlobbedUrls) {
    struct Case { const char* command; std::vector<std::string> urls; };
    // The last pattern changes fastest: [a-c:2][9-10] gives a9, a10, c9, c10, with the step of 2
    // passing over b. [008-010] keeps its leading zeros, and {a,,b} has an empty middle item. The
    // empty [] in a query and the IPv6 address in brackets are no patterns.
    const Case cases[] = {
        {"curl 'h/{a,,b}'", {"http://h/a", "http://h/", "http://h/b"}},
        {"curl 'h/[a-c:2][9-10]'", {"http://h/a9", "http://h/a10", "http://h/c9", "http://h/c10"}},
        {"curl 'h/[008-010]'", {"http://h/008", "http://h/009", "http://h/010"}},
        {"curl 'h/\\{a\\}?x[]=1'", {"http://h/{a}?x[]=1"}},
        {"curl 'http://[::1]:80/{a,b}'", {"http://[::1]:80/a", "http://[::1]:80/b"}},
        {"curl -g 'h/{a,b}[1-2]'", {"http://h/{a,b}[1-2]"}},
        {"curl '{{base}}/{a,b}'", {"{{base}}/{a,b}"}},
        {"curl 'h/{a,b}' --next 'h/c'", {"http://h/a", "http://h/b", "http://h/c"}},
    };
    for (const auto& c : cases) {
        auto r = import_curl(c.command);
        ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error().message;
        std::vector<std::string> urls;
        for (const auto& entry : r->requests) {
            urls.push_back(entry.request.url);
            EXPECT_EQ(entry.request.name, "GET " + entry.request.url.substr(entry.request.url.starts_with("http://h") ? 7 : 0))
                << c.command;
        }
        EXPECT_EQ(urls, c.urls) << c.command;
    }
}

// One pasted command makes at most 1,000 requests, its URLs with the addresses of their
// patterns over all its segments; one more is refused before any is made.
TEST(CurlImport, OneCommandMakesAtMostAThousandRequests) {
    // Builds a command with the given number of quoted URLs and a tail: 2, "x" and " --next h/a"
    // give curl 'h0/x' 'h1/x' --next h/a.
    auto command = [](int urls, std::string_view pattern, std::string_view then) {
        std::string text = "curl";
        for (int i = 0; i < urls; ++i) text += fmt::format(" 'h{}/{}'", i, pattern);
        return text + std::string(then);
    };
    const std::string refused = "the curl command makes more than 1000 requests (its URLs and the addresses of their "
                                "patterns); import it in parts";
    struct Case { std::string command; std::optional<std::size_t> requests; };
    // Rows stand on both sides of the limit: 10 URLs of 100 addresses make 1000 and pass, 11 make
    // 1100 and fail. Segments are added up, so 998 + 2 passes and 999 + 2 does not. In the last
    // row -g makes the pattern plain text, so that URL counts as one and the total is 2.
    const Case cases[] = {
        {command(10, "[1-100]", ""), 1000},
        {command(11, "[1-100]", ""), std::nullopt},
        {command(2000, "[1-100]", ""), std::nullopt},
        {command(1000, "x", ""), 1000},
        {command(1001, "x", ""), std::nullopt},
        {command(999, "x", " --next h/a --next h/b"), std::nullopt},
        {command(998, "x", " --next h/a --next h/b"), 1000},
        {command(1, "x", " -g 'h/[1-1001]'") + std::string(), 2},
    };
    for (const Case& c : cases) {
        // The longest commands hold thousands of URLs, so the trace shows just their beginning.
        SCOPED_TRACE(c.command.substr(0, 60));
        auto r = import_curl(c.command);
        if (c.requests) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->requests.size(), *c.requests);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", refused));
        }
    }
}

// The user information of a URL is read as curl reads it (percent-decoded, -u wins over it) and
// kept out of the request's URL, name and file name.
TEST(CurlImport, CredentialsInTheUrl) {
    // The split at the first colon comes before the decoding: "ad%3Amin:p%40ss:w" gives the user
    // "ad:min" and the password "p@ss:w". The "@" in the query belongs to the query. The third URL
    // has no scheme and still has its user taken out.
    auto r = import_curl("curl 'https://ad%3Amin:p%40ss:w@h/x?a=b@c' http://u@h2 other@h3/p");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->requests.size(), 3u);
    const kv::model::Request& a = r->requests[0].request;
    EXPECT_EQ(a.url, "https://h/x?a=b@c");
    EXPECT_EQ(a.name, "GET https://h/x?a=b@c");
    // "?", "=" and "@" become "-" just as ":" and "/" do, and the user information leaves no trace
    // in the file name.
    EXPECT_EQ(r->requests[0].path.generic_string(), "get-https---h-x-a-b-c.yaml");
    // std::get throws when another kind of auth is held, so this has to stop the test before the
    // lines that read the user name and password.
    ASSERT_TRUE(a.auth && std::holds_alternative<kv::model::BasicAuth>(*a.auth));
    EXPECT_EQ(std::get<kv::model::BasicAuth>(*a.auth).username, "ad:min");
    EXPECT_EQ(std::get<kv::model::BasicAuth>(*a.auth).password, "p@ss:w");
    EXPECT_EQ(r->requests[1].request.url, "http://h2");
    EXPECT_EQ(std::get<kv::model::BasicAuth>(*r->requests[1].request.auth).username, "u");
    EXPECT_EQ(std::get<kv::model::BasicAuth>(*r->requests[1].request.auth).password, "");
    EXPECT_EQ(r->requests[2].request.url, "http://h3/p");
    EXPECT_EQ(r->requests[2].request.name, "GET h3/p");

    // -u with a user name alone: curl asks for the password; a URL's user alone sends none.
    EXPECT_EQ(one("curl -u admin https://h/").notes,
              "curl asks for the password of user 'admin' when it runs; the request's password is empty");
    // The colon after admin states an empty password, so curl would not ask for one and no note is
    // needed.
    EXPECT_EQ(one("curl -u admin: https://h/").notes, "");
    EXPECT_EQ(one("curl https://admin@h/").notes, "");
    // -u replaces the URL's credentials, and the URL is still stripped of them.
    const kv::model::Request u = one("curl -u a:b https://x:y@h/");
    EXPECT_EQ(u.url, "https://h/");
    EXPECT_EQ(std::get<kv::model::BasicAuth>(*u.auth).username, "a");
    // Credentials from the URL follow the same rule as those of -u: with Digest they are left out,
    // and the note names the user without the password.
    const kv::model::Request d = one("curl --digest https://admin:secret@h/");
    EXPECT_FALSE(d.auth.has_value());
    EXPECT_NE(d.notes.find("the credentials of user 'admin' were not imported"), std::string::npos) << d.notes;
    EXPECT_EQ(d.notes.find("secret"), std::string::npos) << d.notes;
    // An "@" after the first "/", "?" or placeholder of the address marks no user information, so
    // the URL keeps it and no auth is set.
    for (const char* plain : {"curl 'https://h/x?to=a@b'", "curl 'h/p?r=http://a@b'", "curl '{{base}}/a@b'"}) {
        const kv::model::Request p = one(plain);
        EXPECT_FALSE(p.auth.has_value()) << plain;
        EXPECT_NE(p.url.find("@"), std::string::npos) << plain;
    }
}

TEST(CurlImport, Failures) {
    struct Case { const char* command; const char* message; };
    // The program name is compared with its letter case, so CURL is refused. --next is never taken
    // as the value of -d, and a segment without a URL is an error even after a complete one. The
    // last two patterns stand for 11 times 10 = 110 addresses and for over 10^12; the second could
    // not be listed first and counted afterwards.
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
        // curl refuses HEAD together with a body.
        {"curl -I -d a=1 x", "curl refuses '-I' together with '-d': a request has one method, HEAD or POST"},
        {"curl --json '{}' --head x", "curl refuses '--head' together with '--json': a request has one method, HEAD or POST"},
        {"curl -F a=1 -I -G x", "curl refuses '-I' together with '-F': a request has one method, HEAD or POST"},
        {"curl -I -d @f x", "curl refuses '-I' together with '-d': a request has one method, HEAD or POST"},
        // curl refuses two kinds of body together, and an upload with HEAD, also with -G.
        {"curl -d a -F b=1 x", "curl refuses '-d' together with '-F': a request has one method and one kind of body"},
        {"curl -F b=1 --data-raw a -G x",
         "curl refuses '--data-raw' together with '-F': a request has one method and one kind of body"},
        {"curl -T f -d @g x", "curl refuses '-d' together with '-T': a request has one method and one kind of body"},
        {"curl --form-string a=1 --upload-file f x",
         "curl refuses '--form-string' together with '--upload-file': a request has one method and one kind of body"},
        {"curl -I -T file.bin x", "curl refuses '-I' together with '-T': a request has one method and one kind of body"},
        {"curl -I -G -T f x", "curl refuses '-I' together with '-T': a request has one method and one kind of body"},
        // A globbing pattern that curl refuses, or one that stands for too many addresses.
        {"curl 'x/{a,b'", "curl refuses the URL 'x/{a,b': a '{' without its '}'; add -g to send it as written"},
        {"curl 'x/a]'", "curl refuses the URL 'x/a]': a ']' that closes nothing; add -g to send it as written"},
        {"curl 'x/[1-z]'", "curl refuses the URL 'x/[1-z]': '[1-z]' is no range; add -g to send it as written"},
        {"curl 'x/{a,[1-2]}'", "curl refuses the URL 'x/{a,[1-2]}': a pattern inside a '{...}' set; add -g to send it as written"},
        {"curl 'x/[1-11][1-10]'", "the URL 'x/[1-11][1-10]' stands for more than 100 addresses; add -g to send it as written"},
        {"curl 'x/[0-1000000000000]'",
         "the URL 'x/[0-1000000000000]' stands for more than 100 addresses; add -g to send it as written"},
    };
    for (const auto& c : cases) {
        auto r = import_curl(c.command);
        ASSERT_FALSE(r.has_value()) << c.command;
        // The whole error is compared, its code as well as its text, so a changed wording has to
        // be changed here too.
        EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", c.message)) << c.command;
    }
}

}  // namespace
