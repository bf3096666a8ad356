// Serving the embedded front end: the lookup's fallbacks, types, the policy on pages only, and
// a corrupt stream.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/page_files.hpp"

namespace {

// Compresses the text as one complete Brotli stream. The size variable goes in as the room
// available and comes back as the length written, so the buffer is cut to it afterwards; otherwise
// zero bytes would trail the stream.
std::string packed(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small front end of five compressed files. The compressed bytes live in the stored vector, so
// it has to stay alive and unchanged for as long as the table may refer to them.
struct PageFilesFixture {
    std::vector<std::string> stored;
    kv::config::FrontEndTable table;
    PageFilesFixture() {
        // In path order, as the table keeps them.
        static const std::vector<std::pair<std::string, std::string>> files = {
            {"/about.html", "<p>about</p>"},
            {"/assets/app.css", "p{}"},
            {"/assets/app.js", "console.log(1)"},
            {"/docs/index.html", "<p>docs</p>"},
            {"/index.html", "<p>home</p>"},
        };
        // With the room reserved, no push_back moves the strings already stored, so references to
        // earlier ones stay valid while the table is filled.
        stored.reserve(files.size());
        for (const auto& [path, plain] : files) {
            stored.push_back(packed(plain));
            table.files.push_back({path, stored.back(), plain.size()});
        }
        // The first hash is expected in the policy of every page, the listed ones only on their
        // own page. The about page has one of its own, the home page an empty list.
        table.every_page_hash = "'sha256-AAAA'";
        table.page_hashes["/about.html"] = {"'sha256-BBBB'"};
        table.page_hashes["/index.html"] = {};
    }
};

// A path is tried as it is, then as a page name ("/about" gives "/about.html"), then as a
// directory ("/docs" gives its index). Whatever matches nothing gets the home page, and that
// includes "/docs/" with its final slash.
TEST(PageFiles, LooksUpWithTheFallbacks) {
    PageFilesFixture f;
    struct Case {
        const char* request;
        const char* served;
    };
    const Case cases[] = {
        {"/", "/index.html"},           {"", "/index.html"},        {"/about", "/about.html"},
        {"/about.html", "/about.html"}, {"/docs", "/docs/index.html"}, {"/docs/", "/index.html"},
        {"/nothing", "/index.html"},    {"/assets/app.js", "/assets/app.js"}, {"/../etc/passwd", "/index.html"},
    };
    for (const Case& c : cases) {
        auto served = kv::shell::serve_front_end(f.table, c.request, "default-src 'self'");
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
    }
    auto page = kv::shell::serve_front_end(f.table, "/about", "default-src 'self'");
    EXPECT_EQ(page->body, "<p>about</p>");
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    // The caller's policy comes first, then the script sources: the shared hash before the page's
    // own.
    EXPECT_EQ(page->policy, "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
    auto home = kv::shell::serve_front_end(f.table, "/", "P");
    EXPECT_EQ(home->policy, "P; script-src 'self' 'sha256-AAAA'");
    auto script = kv::shell::serve_front_end(f.table, "/assets/app.js", "P");
    EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
    EXPECT_FALSE(script->policy);
    EXPECT_EQ(script->body, "console.log(1)");

    // Without index.html nothing answers an unknown path.
    f.table.files.pop_back();
    // Dropping the last entry removes the home page only because it sorts last in the fixture; a
    // file added after it would break this check.
    EXPECT_FALSE(kv::shell::serve_front_end(f.table, "/nothing", "P"));
}

// A dot in a directory name does not start an extension, so "/a.d/b" gets the same general type as
// a file with no extension or an unknown one.
TEST(PageFiles, TypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a.mjs", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
        {"/a.svg", "image/svg+xml"},                  {"/a.woff2", "font/woff2"},
        {"/a", "application/octet-stream"},           {"/a.d/b", "application/octet-stream"},
        {"/a.exe", "application/octet-stream"}};
    for (const auto& [path, type] : cases) EXPECT_EQ(kv::shell::content_type_for(path), type) << path;
}

// The second argument is the exact plain length, 11 for "hello world". One less or one more is
// refused, as is half a stream.
TEST(PageFiles, RefusesACorruptOrMislabelledStream) {
    const std::string good = packed("hello world");
    EXPECT_EQ(kv::shell::brotli_decompress(good, 11), "hello world");
    EXPECT_FALSE(kv::shell::brotli_decompress(good, 10));
    EXPECT_FALSE(kv::shell::brotli_decompress(good, 12));
    EXPECT_FALSE(kv::shell::brotli_decompress(good.substr(0, good.size() / 2), 11));
    EXPECT_FALSE(kv::shell::brotli_decompress("not brotli at all", 11));
}

TEST(PageFiles, TheEmbeddedFrontEndServesItsPageUnderTheReleasePolicy) {
    const auto& table = kv::config::embedded_front_end();
    auto page = kv::shell::serve_front_end(table, "/", "R");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<script type=\"module\""), std::string::npos);
    // Equality also requires that the real home page has no script hashes of its own.
    EXPECT_EQ(page->policy, "R; script-src 'self' " + table.every_page_hash);
    for (const auto& file : table.files) EXPECT_TRUE(kv::shell::serve_front_end(table, file.path, "R")) << file.path;
}

// Under nosniff WebKit accepts a file for its use only with the type of that use, and it reads the
// type from the header map: every file of the page carries one there.
TEST(PageFiles, EveryEmbeddedFileCarriesTheTypeOfItsUseInItsHeaders) {
    const auto& table = kv::config::embedded_front_end();
    const std::pair<std::string_view, std::string_view> uses[] = {
        {".html", "text/html;"}, {".css", "text/css;"}, {".js", "text/javascript;"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},   {".ico", "image/"},    {".woff2", "font/woff2"},   {".woff", "font/woff"},
    };
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(table.files.empty());
    for (const auto& file : table.files) {
        auto served = kv::shell::serve_front_end(table, file.path, "R");
        ASSERT_TRUE(served) << file.path;
        // Stays empty for an extension not in the list, which fails the test: a new kind of file
        // needs its entry above.
        std::string_view want;
        for (const auto& [ext, type] : uses) {
            if (std::string_view(file.path).ends_with(ext)) want = type;
        }
        ASSERT_FALSE(want.empty()) << "no known use for " << file.path;
        // The types are collected rather than overwritten, so that a second Content-Type header
        // fails the count below.
        const auto headers = kv::shell::response_headers(*served);
        std::vector<std::string> types;
        bool nosniff = false;
        for (const auto& [name, value] : headers) {
            if (name == "Content-Type") types.push_back(value);
            if (name == "X-Content-Type-Options") nosniff = value == "nosniff";
        }
        ASSERT_EQ(types.size(), 1u) << file.path;
        EXPECT_TRUE(types[0].starts_with(want)) << file.path << ": " << types[0];
        EXPECT_TRUE(nosniff) << file.path;
    }
}

}  // namespace
