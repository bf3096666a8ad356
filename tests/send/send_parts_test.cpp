// The pieces of building a request: strict JSON of structured bodies, base64, MIME types and the
// grouping of response headers.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "send/multipart_body.hpp"
#include "send/send_request.hpp"

namespace {

using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;

// Keys and values follow different rules here. A bool or finite number used as a key becomes its
// text, so 1.5 gives "1.5", while null, lists and maps are refused as keys. NaN depends on its
// place: as a value it is written as null, as a key it is an error.
TEST(SendParts, StrictJsonOfStructuredBodies) {
    struct Case {
        Value value;
        std::string_view json;   // empty: refused with `error`
        std::string_view error;
    };
    const Case cases[] = {
        {Value(ValueMap{{Value("a"), Value(1)}, {Value(true), Value(nullptr)}, {Value(2), Value(std::nan(""))}}),
         R"({"a":1,"true":null,"2":null})", ""},
        {Value(ValueMap{{Value(1.5), Value(ValueList{Value("x")})}}), R"({"1.5":["x"]})", ""},
        {Value(kv::base::Tagged{"t", std::make_shared<const Value>("x")}), R"({"!t":"x"})", ""},
        {Value(ValueMap{{Value(nullptr), Value(1)}}), "", "key must be a string"},
        {Value(ValueMap{{Value(ValueList{}), Value(1)}}), "", "key must be a string"},
        {Value(ValueMap{{Value(ValueMap{}), Value(1)}}), "", "key must be a string"},
        {Value(ValueMap{{Value(std::nan("")), Value(1)}}), "", "float key must be finite (got NaN or +/-inf)"},
    };
    for (const Case& c : cases) {
        auto got = kv::send::strict_json_text(c.value);
        // No JSON text is empty, so an empty `json` can mark the refused rows without hiding a
        // real result.
        if (c.json.empty()) {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.json);
        }
    }
}

TEST(SendParts, Base64MimeTypesAndHeaderGrouping) {
    EXPECT_EQ(kv::send::base64_encode("u:"), "dTo=");
    EXPECT_EQ(kv::send::base64_encode("user:pass"), "dXNlcjpwYXNz");
    // Two bytes are 16 bits, which fill three digits and leave one "=" of padding; nine bytes, as
    // in "user:pass", need none.
    EXPECT_EQ(kv::send::base64_encode("ab"), "YWI=");
    EXPECT_EQ(kv::send::base64_encode(""), "");

    // Letter case in the extension does not matter, and a name that merely begins with a dot
    // counts as having no extension.
    EXPECT_EQ(kv::send::mime_type_for_file_name("photo.PNG"), "image/png");
    EXPECT_EQ(kv::send::mime_type_for_file_name("a.tar.gz"), "application/gzip");
    EXPECT_EQ(kv::send::mime_type_for_file_name(".bashrc"), "application/octet-stream");
    EXPECT_EQ(kv::send::mime_type_for_file_name("README"), "application/octet-stream");
    EXPECT_EQ(kv::send::mime_type_for_file_name("x.unknownext"), "application/octet-stream");

    for (const char* ok : {"text/csv", "text/plain; charset=utf-8", "application/vnd.a+json", "a/b;q=\"x y\""}) {
        EXPECT_TRUE(kv::send::is_mime_type(ok)) << ok;
    }
    // A parameter needs both a name and a value, so a bare "charset" and a trailing semicolon are
    // both refused.
    for (const char* bad : {"", "text", "text/", "/csv", "te xt/csv", "text/csv; charset", "text/csv;"}) {
        EXPECT_FALSE(kv::send::is_mime_type(bad)) << bad;
    }

    const std::vector<kv::http::Header> received = {
        {"Set-Cookie", "a"}, {"Content-Type", "text/plain"}, {"set-cookie", "b"}, {"X-U", "caf\xC3\xA9"}, {"X-T", "a\tb"}};
    // Names are lower-cased and repeats gather at the place of the first, with their values in
    // received order. The value with non-ASCII bytes becomes empty, while a tab is kept.
    const std::vector<std::pair<std::string, std::string>> grouped = {
        {"set-cookie", "a"}, {"set-cookie", "b"}, {"content-type", "text/plain"}, {"x-u", ""}, {"x-t", "a\tb"}};
    EXPECT_EQ(kv::send::group_response_headers(received), grouped);
}

}  // namespace
