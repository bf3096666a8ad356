/*
 * Tests the import of Bruno files at three levels: splitting text into blocks, turning one
 * request's text into a Request, and reading a whole folder from disk. A single request also comes
 * back wrapped in a collection, which holds its path parameters as variables. The folder import
 * adds what one file cannot show: headers and auth inherited from the collection and its folders,
 * output paths, environments and links. Settings that cannot be carried over end up as lines in
 * the notes, whereas a broken file fails the whole import. The folder tests first write their
 * files below root() and then import it.
 */
#include "import/bruno.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "base/yaml_value.hpp"
#include "import/imported_collection.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kv::import::BruBlock;
using kv::import::BruEntry;
using kv::import::import_bruno_folder;
using kv::import::import_bruno_request;
using kv::model::StringMap;

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty Request is
// returned. The caller's comparisons then fail as well instead of reading a missing value.
kv::model::Request bruno_request_of(const std::string& text) {
    auto r = import_bruno_request(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    if (!r || r->requests.size() != 1) return {};
    return r->requests[0].request;
}

// Writing the body as YAML lets strings and maps be compared as plain text; the markers keep a
// missing body and an unwritable one apart.
std::string body_yaml(const kv::model::Request& r) {
    if (!r.body) return "<none>";
    auto t = kv::base::value_to_yaml(*r.body);
    return t ? *t : "<unwritable>";
}

TEST(BruBlocks, Grammar) {
    // The lines end in CRLF within meta and in LF after it, and both have to parse. The stray line
    // lies between two blocks and must not become a block or an entry.
    const auto blocks = kv::import::parse_bru_blocks(
        "meta {\r\n  name: One: two\r\n  ~seq: 1\r\n  @tag\r\n  nested [\r\n    a: 1\r\n  ]\r\n  noColon\r\n}\r\n"
        "stray line\n"
        "list [\n  a, ~ b,\n  ,, c\n]\n"
        "body:json {\n  {\n    \"a\": 1\n  }\n}\n"
        "docs {\n\tx\n      y\n  }\nz\n}   \n"
        "vars {\n  m: '''\n    l1\n      l2\n  '''\n  one: '''inline'''\n  short: '''ab\n    rest\n}\n"
        "post {\n  url: http://h:8080/x\n");
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[0].name, "meta");
    // A value starts after the first colon, so "One: two" stays whole. The leading ~ is removed
    // and turns the entry off. The @tag line, the nested list with its content, and the line
    // without a colon leave no entries.
    EXPECT_EQ(blocks[0].entries, (std::vector<BruEntry>{{"name", "One: two", true}, {"seq", "1", false}}));
    // List items are separated by commas or line ends, empty ones are dropped, and spaces after ~
    // are trimmed.
    EXPECT_EQ(blocks[1].entries, (std::vector<BruEntry>{{"a", "", true}, {"b", "", false}, {"c", "", true}}));
    EXPECT_TRUE(blocks[2].is_text);
    // Two spaces of indentation are taken off each line, so the four before "a" become two.
    EXPECT_EQ(blocks[2].text, "{\n  \"a\": 1\n}");
    // An indented "}" does not close a text block; a tab is content.
    EXPECT_EQ(blocks[3].text, "\tx\n    y\n}\nz");
    // A ''' value loses four spaces per line, which leaves l2 indented by two. It may also close
    // on its own line, as inline does. Left open, as in short, it ends with the block; the text
    // beside the opening marks, ab, is not part of the value.
    EXPECT_EQ(blocks[4].entries,
              (std::vector<BruEntry>{{"m", "l1\n  l2", true}, {"one", "inline", true}, {"short", "rest", true}}));
    // A block without its closing line runs to the end of the text.
    EXPECT_EQ(blocks[5].name, "post");
    EXPECT_EQ(blocks[5].entries, (std::vector<BruEntry>{{"url", "http://h:8080/x", true}}));
}

TEST(BruRequest, Detection) {
    struct Case { const char* text; bool bru; };
    // A lowercase method name and its brace must share a line, but that line may be indented, come
    // later in the text, and lack a closing brace. trace counts as a Bruno request here although
    // the import then refuses it, as the Failures test shows.
    const Case cases[] = {
        {"get {\n}\n", true},   {"  post{", true},       {"x\n  delete  {\n", true}, {"trace {", true},
        {"GET {\n}\n", false},  {"get\n{\n", false},     {"getx {", false},         {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::import::is_bru_request(c.text), c.bru) << c.text;
}

// One request with most kinds of block, where disabled entries compete with enabled ones of the
// same name.
TEST(BruRequest, Fields) {
    const auto r = bruno_request_of(
        "meta {\n  name: Get user\n}\n"
        "get {\n  ~url: http://off\n  url: {{base}}/users/:id/:9x?q=1#top\n  body: json\n  auth: bearer\n}\n"
        "params:query {\n  a: 1\n  ~b: 2\n}\nquery {\n  a: 3\n}\n"
        "params:path {\n  id: 7\n}\n"
        "headers {\n  ~X-Debug: 1\n  X-Debug: 2\n}\n"
        "auth:bearer {\n  token: tok\n}\n"
        "docs {\n  Notes here  \n}\n"
        "vars:post-response {\n  a: b\n}\nassert {\n  res.status: eq 200\n}\n"
        "script:post-response {\n  one();  \n}\ntests {\n  two();\n}\n");
    EXPECT_EQ(r.name, "Get user");
    EXPECT_EQ(r.method, kv::model::Method::get);
    // The disabled url is passed over. :id becomes {{id}}, :9x stays because it starts with a
    // digit, and the query and fragment are cut off.
    EXPECT_EQ(r.url, "{{base}}/users/{{id}}/:9x");
    // Both query blocks feed one map and the later value wins, so a is 3, not 1; the disabled b is
    // left out.
    EXPECT_EQ(r.params, (StringMap{{"a", "3"}}));
    // Content-Type comes from "body: json", not from a headers block.
    EXPECT_EQ(r.headers, (StringMap{{"Content-Type", "application/json"}, {"X-Debug", "2"}}));
    EXPECT_EQ(r.auth, kv::model::Auth(kv::model::BearerAuth{"tok"}));
    EXPECT_EQ(r.body_mode, kv::model::BodyMode::raw);
    // The mode is raw because the method block names json, but with no body:json block there is no
    // content to store.
    EXPECT_FALSE(r.body.has_value());
    // The trimmed docs come first, then one line naming the blocks that were left out, in file
    // order.
    EXPECT_EQ(r.notes, "Notes here\nBruno blocks not imported: vars:post-response, assert.");
    // The tests block is appended to the post-response script after a blank line, each part
    // trimmed.
    EXPECT_EQ(r.script.post_response, "one();\n\ntwo();");
    EXPECT_EQ(r.script.pre_request, "");

    // Without a meta block the request gets a default name and path. The url has no :id, yet the
    // path parameter still becomes a variable of the collection.
    auto col = import_bruno_request("get {\n  url: x\n}\nparams:path {\n  id: 7\n}\n");
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->name, "bruno-import");
    EXPECT_EQ(col->variables, (kv::model::VariableMap{{"id", std::string("7")}}));
    EXPECT_EQ(col->requests[0].path.generic_string(), "request.yaml");
    EXPECT_EQ(col->requests[0].request.name, "request");
}

TEST(BruRequest, BodiesAndAuth) {
    struct Case {
        const char* blocks;
        kv::model::BodyMode mode;
        const char* body;
        const char* notes;
    };
    using kv::model::BodyMode;
    // Form entries become name=value lines without escaping: a=1 and b=x y, with the disabled c
    // skipped. The GraphQL variables are parsed from JSON into a map. A file body or an
    // unsupported auth leaves a note, while inherit leaves neither auth nor note. The line end
    // after hi comes from the YAML writer, not from the body.
    const Case cases[] = {
        {"post {\n  body: text\n}\nbody:text {\n  hi\n}\n", BodyMode::raw, "hi\n", ""},
        {"post {\n  body: formUrlEncoded\n}\nbody:form-urlencoded {\n  a: 1\n  ~c: 3\n  b: x y\n}\n",
         BodyMode::urlencoded, "|-\n  a=1\n  b=x y\n", ""},
        {"post {\n  body: graphql\n}\nbody:graphql {\n  { me }\n}\nbody:graphql:vars {\n  {\"id\": 1}\n}\n",
         BodyMode::graphql, "query: '{ me }'\nvariables:\n  id: 1\n", ""},
        {"post {\n  body: file\n}\n", BodyMode::auto_, "<none>",
         "Bruno body:file was not imported; attach the file again in Kelvanore."},
        {"post {\n  body: mystery\n  auth: digest\n}\n", BodyMode::auto_, "<none>",
         "Bruno auth 'digest' is not supported; auth left empty."},
        {"post {\n  auth: inherit\n}\n", BodyMode::auto_, "<none>", ""},
    };
    for (const auto& c : cases) {
        const auto r = bruno_request_of(c.blocks);
        EXPECT_EQ(r.body_mode, c.mode) << c.blocks;
        EXPECT_EQ(body_yaml(r), c.body) << c.blocks;
        EXPECT_EQ(r.notes, c.notes) << c.blocks;
    }
    // A Content-Type set by the user is found whatever its letter case, so no second one is added
    // for xml.
    EXPECT_EQ(bruno_request_of("post {\n  body: xml\n}\nheaders {\n  content-TYPE: text/x\n}\n").headers,
              (StringMap{{"content-TYPE", "text/x"}}));
    EXPECT_EQ(bruno_request_of("get {\n  auth: apikey\n}\nauth:apikey {\n  key: k\n  value: v\n  placement: queryparams\n}\n").auth,
              kv::model::Auth(kv::model::ApiKeyAuth{"k", "v", kv::model::ApiKeyLocation::query}));
    // A missing password becomes an empty string and does not fail the import.
    EXPECT_EQ(bruno_request_of("get {\n  auth: basic\n}\nauth:basic {\n  username: u\n}\n").auth,
              kv::model::Auth(kv::model::BasicAuth{"u", ""}));
}

TEST(BruRequest, MultipartParts) {
    const auto r = bruno_request_of(
        "post {\n  body: multipartForm\n}\n"
        "body:multipart-form {\n"
        "  t: hello @contentType(text/plain))\n"
        "  f: @file(a.png | /etc/passwd|| ../up.txt)\n"
        "  e: @file()\n"
        "}\n");
    using kv::model::FormDataKind;
    using kv::model::FormDataPart;
    // @file splits at | into one part per path under the same name; blank pieces are dropped, so f
    // gives three parts and the empty e gives none. The content type is cut out of the text value,
    // surplus parenthesis included.
    EXPECT_EQ(r.form_data, (std::vector<FormDataPart>{{"t", "hello", FormDataKind::text, "text/plain"},
                                                       {"f", "a.png", FormDataKind::file, std::nullopt},
                                                       {"f", "/etc/passwd", FormDataKind::file, std::nullopt},
                                                       {"f", "../up.txt", FormDataKind::file, std::nullopt}}));
    // Absolute paths and paths that climb with .. are still imported, but each gets a warning;
    // a.png gets none.
    EXPECT_EQ(r.notes,
              "File part 'f' points outside the imported collection (/etc/passwd); check it before sending.\n"
              "File part 'f' points outside the imported collection (../up.txt); check it before sending.");
}

TEST(BruRequest, Failures) {
    struct Case { const char* text; const char* message; };
    // Uppercase GET is not seen as a method block at all. trace and connect are recognised and
    // refused by name.
    const Case cases[] = {
        {"meta {\n  name: x\n}\n", "bru request without a method block (get, post, ...)"},
        {"GET {\n}\n", "bru request without a method block (get, post, ...)"},
        {"trace {\n}\n", "unsupported method 'TRACE'"},
        {"connect {\n}\n", "unsupported method 'CONNECT'"},
    };
    for (const auto& c : cases) {
        auto r = import_bruno_request(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), kv::base::app_error_new("import_error", c.message)) << c.text;
    }
}

// ---- folders -------------------------------------------------------------------------------

class BrunoFolder : public ::testing::Test {
protected:
    kv::test::TempFolder tmp;
    // The folder name api matters: it is the fallback collection name and part of the secret's
    // key. The folder does not exist until write() or a test creates it.
    fs::path root() const { return tmp / "api"; }
    void write(const std::string& rel, const std::string& text) const { tmp.write(fs::path("api") / rel, text); }

    std::vector<std::string> paths(const kv::import::ImportedCollection& col) const {
        std::vector<std::string> out;
        for (const auto& r : col.requests) out.push_back(r.path.generic_string());
        return out;
    }
};

// Puts collection, folder and request settings in conflict, to show which one wins for headers,
// auth and variables.
TEST_F(BrunoFolder, WholeCollection) {
    // A blank name falls back to the folder name, and the number in the ignore list is skipped
    // without an error.
    write("bruno.json", R"({"name": "  ", "ignore": ["skipped", 3]})");
    write("collection.bru",
          "docs {\n  About\n}\nauth {\n  mode: bearer\n}\nauth:bearer {\n  token: ctok\n}\n"
          "headers {\n  X-A: collection\n  X-B: collection\n  X-C: collection\n}\n"
          "vars:pre-request {\n  host: h\n}\nscript:pre-request {\n  pre();\n}\n");
    write("top.bru", "meta {\n  name: Top\n}\nget {\n  url: {{host}}/top\n  auth: inherit\n}\n");
    // The name in folder.bru, not users, gives the output folder user-admin. Its host variable
    // loses to the collection's, while extra is added.
    write("users/folder.bru",
          "meta {\n  name: User Admin\n}\nheaders {\n  X-B: folder\n  X-C: folder\n}\n"
          "auth {\n  mode: basic\n}\nauth:basic {\n  username: fu\n  password: fp\n}\n"
          "vars:pre-request {\n  host: other\n  extra: e\n}\nscript:pre-request {\n  folderPre();  \n}\n");
    write("users/list.bru", "meta {\n  name: List\n}\nget {\n  url: x\n  auth: inherit\n}\nheaders {\n  X-C: request\n}\n");
    // Has the same name as the request before it, so its file becomes list-2.yaml.
    write("users/list2.bru", "meta {\n  name: List\n}\nget {\n  url: y\n}\n");
    // An environments folder below the root is an ordinary folder of requests, and its output name
    // gets a suffix: environments-1.
    write("users/deep/environments/e.bru", "get {\n  url: z\n}\n");
    // This file and the next two lie in folders that are passed over: one named in the ignore
    // list, one hidden, and node_modules.
    write("skipped/a.bru", "get {\n  url: z\n}\n");
    write(".hidden/a.bru", "get {\n  url: z\n}\n");
    write("node_modules/a.bru", "get {\n  url: z\n}\n");
    write("notes.txt", "not a request");
    write("x.bru.bru", "post {\n  url: w\n}\n");
    // token is listed as secret, so its plain value must not reach the result; the disabled off
    // gives no variable.
    write("environments/dev.bru", "vars {\n  host: dev\n  token: plain\n}\nvars:secret [\n  token,\n  ~off\n]\n");
    write("environments/readme.md", "ignored");

    auto col = import_bruno_folder(root());
    ASSERT_TRUE(col.has_value()) << col.error().message;
    EXPECT_EQ(col->name, "api");
    // A folder's script has no place in the result, so its text is kept in the notes under the
    // folder's display name.
    EXPECT_EQ(col->notes,
              "About\nBruno folder 'User Admin' script:pre-request (folder scripts are not supported yet):\n"
              "folderPre();");
    EXPECT_EQ(col->auth, kv::model::Auth(kv::model::BearerAuth{"ctok"}));
    EXPECT_EQ(col->script.pre_request, "pre();");
    EXPECT_EQ(col->variables,
              (kv::model::VariableMap{{"extra", std::string("e")}, {"host", std::string("h")}}));
    // The checks below index into this order: 0 is top, 2 is list and 4 is x.
    EXPECT_EQ(paths(*col), (std::vector<std::string>{"top.yaml", "user-admin/deep/environments-1/e.yaml",
                                                     "user-admin/list.yaml", "user-admin/list-2.yaml",
                                                     "x.yaml"}));
    const auto& top = col->requests[0].request;
    // An inherit that leads to the collection stays empty, because the collection holds that auth
    // itself. Auth from a folder is copied into the request, as list shows.
    EXPECT_FALSE(top.auth.has_value());
    EXPECT_EQ(top.headers, (StringMap{{"X-A", "collection"}, {"X-B", "collection"}, {"X-C", "collection"}}));
    const auto& list = col->requests[2].request;
    EXPECT_EQ(list.auth, kv::model::Auth(kv::model::BasicAuth{"fu", "fp"}));
    // The nearest level wins for each header: X-A from the collection, X-B from the folder, X-C
    // from the request.
    EXPECT_EQ(list.headers, (StringMap{{"X-A", "collection"}, {"X-B", "folder"}, {"X-C", "request"}}));
    EXPECT_EQ(col->requests[4].request.name, "x");
    ASSERT_EQ(col->environments.size(), 1u);
    EXPECT_EQ(col->environments[0].name, "dev");
    // The secret is a reference with a key built from the collection name and the variable name.
    EXPECT_EQ(col->environments[0].variables,
              (kv::model::VariableMap{{"host", std::string("dev")},
                                      {"token", kv::model::VariableSecret{"kelvanore/api/token"}}}));
}

TEST_F(BrunoFolder, FileParts) {
    write("bruno.json", R"({"name": "Files"})");
    // The last path starts inside the collection but leaves it: data, up to the root, up once
    // more.
    write("up.bru",
          "post {\n  url: x\n  body: multipartForm\n}\n"
          "body:multipart-form {\n  in: @file(data/a.bin)\n  abs: @file(/etc/hosts)\n  up: @file(../secret)\n"
          "  sneaky: @file(data/../../secret)\n}\n");
    auto col = import_bruno_folder(root());
    ASSERT_TRUE(col.has_value()) << col.error().message;
    const auto& r = col->requests[0].request;
    ASSERT_EQ(r.form_data.size(), 4u);
    // With a folder at hand, relative paths are joined to the root, and .. is kept as written; an
    // absolute path is left alone.
    EXPECT_EQ(r.form_data[0].value, (root() / "data/a.bin").string());
    EXPECT_EQ(r.form_data[1].value, "/etc/hosts");
    EXPECT_EQ(r.form_data[2].value, (root() / "../secret").string());
    const std::string tail = "; check it before sending.";
    EXPECT_EQ(r.notes, "File part 'abs' points outside the imported collection (/etc/hosts)" + tail + "\n" +
                           "File part 'up' points outside the imported collection (" + (root() / "../secret").string() +
                           ")" + tail + "\n" + "File part 'sneaky' points outside the imported collection (" +
                           (root() / "data/../../secret").string() + ")" + tail);
}

TEST_F(BrunoFolder, LinksAreFollowedButNeverBackUp) {
    write("bruno.json", "{}");
    write("real/a.bru", "get {\n  url: a\n}\n");
    fs::create_directory_symlink(root() / "real", root() / "linked");
    auto col = import_bruno_folder(root());
    ASSERT_TRUE(col.has_value()) << col.error().message;
    // The link is read like a real folder, so the same request is imported twice.
    EXPECT_EQ(paths(*col), (std::vector<std::string>{"linked/a.yaml", "real/a.yaml"}));

    // The link points to the root, one of its own parents. It can be reached through linked as
    // well as real, and linked is read first, so the error names linked/loop.
    fs::create_directory_symlink(root(), root() / "real" / "loop");
    col = import_bruno_folder(root());
    ASSERT_FALSE(col.has_value());
    EXPECT_EQ(col.error(), kv::base::app_error_from_string(
                               "import_error", "folder " + (root() / "linked" / "loop").string() +
                                                   " leads back to a folder above it"));
}

TEST_F(BrunoFolder, DeepFoldersKeepThirtyTwoLevels) {
    write("bruno.json", "{}");
    fs::path rel;
    // Forty levels go in, eight more than are kept.
    for (int i = 0; i < 40; ++i) rel /= "d";
    write((rel / "r.bru").string(), "get {\n  url: x\n}\n");
    auto col = import_bruno_folder(root());
    ASSERT_TRUE(col.has_value()) << col.error().message;
    ASSERT_EQ(col->requests.size(), 1u);
    const fs::path p = col->requests[0].path;
    // The distance counts path elements: 32 folders and the file name make 33.
    EXPECT_EQ(std::distance(p.begin(), p.end()), 33);
}

TEST_F(BrunoFolder, Failures) {
    // Created by hand, since no write() has run yet and the error wanted here is the missing
    // bruno.json, not a missing folder.
    fs::create_directories(root());
    auto col = import_bruno_folder(root());
    ASSERT_FALSE(col.has_value());
    EXPECT_EQ(col.error(), kv::base::app_error_new(
                               "import_error", "not a Bruno collection: bruno.json not found in the selected folder"));

    // Each step from here on repairs the previous fault, so the next import gets as far as the new
    // one.
    write("bruno.json", "{nope");
    col = import_bruno_folder(root());
    ASSERT_FALSE(col.has_value());
    EXPECT_EQ(col.error().code, "import_error");
    EXPECT_EQ(col.error().message, "invalid bruno.json");
    EXPECT_TRUE(col.error().detail.has_value());

    write("bruno.json", "{}");
    write("sub/bad.bru", "meta {\n  name: x\n}\n");
    col = import_bruno_folder(root());
    ASSERT_FALSE(col.has_value());
    // One bad request fails the whole import, with the file's path in front of the message.
    EXPECT_EQ(col.error(), kv::base::app_error_from_string(
                               "import_error", (root() / "sub/bad.bru").string() +
                                                   ": bru request without a method block (get, post, ...)"));
    // Removed so that this error cannot hide the one from collection.bru.
    fs::remove(root() / "sub/bad.bru");

    // These bytes are not valid UTF-8; a file that cannot be read as text is reported as io_error,
    // not import_error.
    write("collection.bru", "\xff\xfe");
    col = import_bruno_folder(root());
    ASSERT_FALSE(col.has_value());
    EXPECT_EQ(col.error().code, "io_error");
    EXPECT_EQ(col.error().message, "cannot access " + (root() / "collection.bru").string());
}

}  // namespace
