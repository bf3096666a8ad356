// Captures from response headers and JSON bodies, and their JSON form.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_write.hpp"
#include "vars/capture.hpp"

using kv::vars::apply_captures;
using kv::vars::CapturedValue;
using kv::vars::HeaderPair;

namespace {

// Checks captures by running sources against these shared headers and a body that varies per case,
// then checks the JSON form on hand-made results. The two cookie entries differ only in case, so a
// lookup that ignores case finds both and must return the first, "a=1". The last name ends in the
// bytes C3 84; its lowercase form C3 A4 differs by just the bit that folds ASCII letters, so
// folding every byte would match it wrongly.
const std::vector<HeaderPair> headers{
    {"content-type", "application/json"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-\xc3\x84", "umlaut"}};

// Sends a single entry through the full apply_captures, so an absent value still has to yield one
// result that carries its source, spaces included.
std::optional<std::string> capture_one(const std::string& source, std::string_view body) {
    auto out = apply_captures({{"v", source}}, headers, body);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, source) << "the source is kept as written";
    return out[0].value;
}

}  // namespace

TEST(Captures, SourcesAgainstHeadersAndABody) {
    using V = std::optional<std::string>;
    struct Case {
        const char* source;
        const char* body;
        // Empty means nothing was captured, which differs from the text "null" that a JSON null
        // gives. Strings come out unquoted, so "7" and 7 both read as 7.
        V value;
    };
    // The flat key "a.b" is a decoy: $.a.b must walk into the nested object and give [10,20], not
    // 1. The key "0" shows that digits after a dot name a member, while brackets index an array.
    const char* ab = R"({"a":{"b":[10,20]},"s":"x\"y","n":null,"f":1.5,"z":{"q":1,"a":[true,{}]},"a.b":1,"0":2})";
    // The index 18446744073709551616 is 2^64: wrapped to 64 bits it would become 0 and wrongly
    // capture 10.
    const Case cases[] = {
        {"header:Content-Type", ab, "application/json"},
        {"  header: CONTENT-TYPE  ", "", "application/json"},
        {"Header:Content-Type", ab, std::nullopt},
        {"header:   ", ab, std::nullopt},
        {"header:set-cookie", ab, "a=1"},
        {"header:x-\xc3\xa4", ab, std::nullopt},  // only ASCII letters fold
        {"header:missing", ab, std::nullopt},
        {"$.a.b[1]", ab, "20"},
        {"$.a.b", ab, "[10,20]"},
        {"$.a", ab, R"({"b":[10,20]})"},
        {"$.z", ab, R"({"q":1,"a":[true,{}]})"},  // members in the body's order
        {"$", R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},  // a repeated key: first place, last value
        {"$.b", R"({"b":1,"a":2,"b":3})", "3"},
        {"$.a.b[2]", ab, std::nullopt},
        {"$.a.b[-1]", ab, std::nullopt},
        {"$.a.b[ +1 ]", ab, "20"},
        {"$.a.b[001]", ab, "20"},
        {"$.a.b[+]", ab, std::nullopt},
        {"$.a.b[]", ab, std::nullopt},
        {"$.a.b[1x]", ab, std::nullopt},
        {"$.a.b[18446744073709551616]", ab, std::nullopt},
        {"$.a.b[1", ab, std::nullopt},
        {"$.a[0]", ab, std::nullopt},
        {"$.x", ab, std::nullopt},
        {"$.s", ab, "x\"y"},
        {"$.n", ab, "null"},
        {"$.f", ab, "1.5"},
        {"$a", ab, std::nullopt},
        {"$..a", ab, std::nullopt},
        {"$.[0]", ab, std::nullopt},
        {"$.a.", ab, std::nullopt},
        {"$.a.b", ab, "[10,20]"},
        {"$.0", ab, "2"},
        {"$[0]", "[\"first\",2]", "first"},
        {"$", "  [1, 2 ]  ", "[1,2]"},
        {"$", "\"text\"", "text"},
        {"$", "7", "7"},
        {"$.id", R"({"id":"7"})", "7"},
        {"$.id", R"({"id":7})", "7"},
        {"$.v", R"({"v":null})", "null"},
        {"$", "{} trailing", std::nullopt},
        {"$", "", std::nullopt},
        {"$", "not json", std::nullopt},
        {"", ab, std::nullopt},
        {"a", ab, std::nullopt},
        {"{{x}}", ab, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture_one(c.source, c.body), c.value) << c.source << " on " << c.body;
    }
}

TEST(Captures, OnePerEntryInNameOrderWithHeadersWorkingWhateverTheBody) {
    // Uppercase sorts before lowercase by byte value, hence Mid, alpha, zeta.
    const kv::model::StringMap captures{{"zeta", "header:content-type"}, {"alpha", " $.id "}, {"Mid", "$.id"}};
    EXPECT_EQ(apply_captures(captures, headers, R"({"id":3})"),
              (std::vector<CapturedValue>{{"Mid", "$.id", "3"}, {"alpha", " $.id ", "3"},
                                          {"zeta", "header:content-type", "application/json"}}));
    // A body that is not JSON empties only the $ captures; their entries stay in the list.
    EXPECT_EQ(apply_captures(captures, headers, "<html>"),
              (std::vector<CapturedValue>{{"Mid", "$.id", std::nullopt}, {"alpha", " $.id ", std::nullopt},
                                          {"zeta", "header:content-type", "application/json"}}));
    EXPECT_TRUE(apply_captures({}, headers, "{}").empty());
}

TEST(Captures, JsonForm) {
    const std::vector<CapturedValue> list{{"a", " $.x ", "1"}, {"b", "header:h", std::nullopt}};
    EXPECT_EQ(kv::base::to_json_text(list),
              R"([{"name":"a","source":" $.x ","value":"1"},{"name":"b","source":"header:h","value":null}])");
    kv::base::JsonWriter w;
    w.begin_object();
    // The call writes the key as well as the array, so it needs an open object around it; an empty
    // list still gives [].
    kv::vars::write_captured_field_json(w, {});
    w.end_object();
    EXPECT_EQ(std::move(w).finish(), R"({"captured":[]})");
}
