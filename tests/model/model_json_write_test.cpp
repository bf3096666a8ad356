// JSON writers of the model records: exact key orders and omissions, and every record read back
// equal from both writer forms.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "model/collection_dto.hpp"
#include "model/model_json.hpp"

using namespace kv::model;
using kv::base::JsonStyle;
using kv::base::Tagged;
using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using nlohmann::json;

namespace {

// Gives the compact text of a record, or "error: " followed by the message when writing fails. A
// failed write thus shows up as a readable mismatch in EXPECT_EQ instead of a read of an empty
// result, and the large collection test relies on this exact prefix.
template <class T>
std::string compact(const T& record) {
    auto text = kv::base::to_json_text(record);
    return text ? *text : "error: " + text.error();
}

// Sets only the name and the URL and leaves every other member at its default, so a test that
// changes one member sees only that member's effect on the text.
Request model_json_write_request(std::string name = "a") {
    Request r;
    r.name = std::move(name);
    r.url = "u";
    return r;
}

// The tag owns its content through a shared pointer to a const Value, so the content is moved to
// the heap and cannot be changed afterwards.
Value tagged(std::string tag, Value v) { return Value(Tagged{std::move(tag), std::make_shared<const Value>(std::move(v))}); }

// Writes the record in both forms, then reads each text back: as a parsed value and as text.
template <class T>
void expect_round_trip(const T& record) {
    // The ASSERT lines guard the dereferences that follow them. A failed ASSERT returns from this
    // helper only, so the calling test goes on with its next record. The text is streamed into
    // each message because the comparison itself prints just true or false.
    for (JsonStyle style : {JsonStyle::compact, JsonStyle::pretty}) {
        auto text = kv::base::to_json_text(record, style);
        ASSERT_TRUE(text) << text.error();
        auto from_value = kv::base::read_json<T>(json::parse(*text));
        ASSERT_TRUE(from_value) << from_value.error() << "\n" << *text;
        EXPECT_TRUE(*from_value == record) << *text;
        auto from_text = kv::base::read_json_text<T>(*text);
        ASSERT_TRUE(from_text) << from_text.error() << "\n" << *text;
        EXPECT_TRUE(*from_text == record) << *text;
    }
}

}  // namespace

TEST(ModelJsonWrite, RequestKeysAndOmissions) {
    // Absent auth and body are still written, as null, and empty headers, params and examples as
    // empty containers. Notes, body mode, form data, capture, script and mock have no key at all
    // while unset.
    EXPECT_EQ(compact(model_json_write_request()),
              R"({"name":"a","method":"GET","url":"u","headers":{},"auth":null,"params":{},"body":null,"examples":[]})");

    Request full = model_json_write_request();
    full.notes = "n";
    full.method = Method::post;
    // Given as b then A, expected as A then b: keys come out in byte order, where upper case sorts
    // before lower case, and not in the order of insertion.
    full.headers = {{"b", "2"}, {"A", "1"}};
    full.auth = BearerAuth{"t"};
    full.params = {{"q", "1"}};
    full.body = Value(ValueMap{{"k", Value(1)}});
    full.body_mode = BodyMode::raw;
    // The text kind and the absent content type both vanish from the expected part, which leaves
    // only name and value.
    full.form_data = {FormDataPart{"f", "v", FormDataKind::text, std::nullopt}};
    full.examples = {Example{"e", 200, {}, std::nullopt, std::nullopt}};
    full.capture = {{"id", "$.id"}};
    // The blank first text is kept because the second one has content. A script is dropped only
    // when both of its texts are blank.
    full.script = Script{"   ", "done()"};
    full.mock = RequestMock::passthrough;
    EXPECT_EQ(compact(full),
              R"({"name":"a","notes":"n","method":"POST","url":"u","headers":{"A":"1","b":"2"},)"
              R"("auth":{"type":"bearer","token":"t"},"params":{"q":"1"},"body":{"k":1},"body_mode":"raw",)"
              R"("form_data":[{"name":"f","value":"v"}],)"
              R"("examples":[{"name":"e","status":200,"headers":{},"body":null,"when":null}],)"
              R"j("capture":{"id":"$.id"},"script":{"pre_request":"   ","post_response":"done()"},"mock":"passthrough"})j");

    // A script of white space only leaves the key out; read back, both texts are empty.
    Request blank = model_json_write_request();
    blank.script = Script{"   ", "\t\n"};
    EXPECT_EQ(compact(blank), compact(model_json_write_request()));
    // The spaces and the tab do not survive, so such a request does not read back equal. Requests
    // given to expect_round_trip therefore need a script with at least one text that is not blank,
    // or none.
    EXPECT_EQ(kv::base::read_json<Request>(json::parse(compact(blank))).value().script, Script{});
}

TEST(ModelJsonWrite, PartsAuthAndScript) {
    EXPECT_EQ(compact(FormDataPart{"field", "", FormDataKind::text, std::nullopt}), R"({"name":"field","value":""})");
    EXPECT_EQ(compact(FormDataPart{"f", "a.png", FormDataKind::file, "image/png"}),
              R"({"name":"f","value":"a.png","kind":"file","content_type":"image/png"})");
    // An empty content type that is set differs from an absent one: it is written as an empty
    // string, while std::nullopt leaves the key out.
    EXPECT_EQ(compact(FormDataPart{"f", "v", FormDataKind::text, ""}), R"({"name":"f","value":"v","content_type":""})");
    EXPECT_EQ(compact(Example{"Example", 200, {}, std::nullopt, std::nullopt}),
              R"({"name":"Example","status":200,"headers":{},"body":null,"when":null})");
    // Set but empty values stay apart from absent ones. Value("") gives "" where std::nullopt
    // gives null, and When{} gives an object with two empty maps where std::nullopt gives null.
    EXPECT_EQ(compact(Example{"e", 404, {{"X", "y"}}, Value(""), When{}}),
              R"({"name":"e","status":404,"headers":{"X":"y"},"body":"","when":{"param":{},"header":{}}})");
    EXPECT_EQ(compact(When{{{"id", "1"}}, {{"h", "v"}}}), R"({"param":{"id":"1"},"header":{"h":"v"}})");
    EXPECT_EQ(compact(Script{}), "{}");
    // Written by itself, a script leaves out only texts that are empty, so three spaces are kept.
    // Dropping a wholly blank script happens in the records that hold one.
    EXPECT_EQ(compact(Script{"", "   "}), R"({"post_response":"   "})");
    EXPECT_EQ(compact(Auth(BasicAuth{"", ""})), R"({"type":"basic","username":"","password":""})");
    EXPECT_EQ(compact(Auth(ApiKeyAuth{"k", "v", ApiKeyLocation::query})),
              R"({"type":"apikey","key":"k","value":"v","in":"query"})");
    kv::base::JsonWriter w;
    w.begin_object();
    w.member("script", Script{"x", ""});
    w.end_object();
    EXPECT_EQ(std::move(w).finish().value(), R"({"script":{"pre_request":"x"}})");
}

TEST(ModelJsonWrite, MetaEnvironmentAndVariables) {
    CollectionMeta only_name;
    only_name.name = "n";
    // A blank script leaves its key out here as it does in a request, and a mock with no rule set
    // leaves out "mock" as well.
    only_name.script = Script{" ", " "};
    EXPECT_EQ(compact(only_name), R"({"name":"n","variables":{},"auth":null})");

    CollectionMeta full;
    full.name = "Shop";
    full.notes = "   ";
    full.variables = {{"b", "x"}, {"a", VariableSecret{"orders"}}, {"Z", ""}};
    full.auth = ApiKeyAuth{"X-Key", "{{key}}", ApiKeyLocation::header};
    // The range is written as given, with min 300 above max 100, so the writer neither sorts nor
    // rejects it. Chaos 0 and the empty upstream are set values and must appear, and the 8-bit
    // chaos must come out as a number, not as a character.
    full.mock = MockRules{LatencyRange{300, 100}, std::uint8_t{0}, ""};
    full.openapi_url = "";
    full.script = Script{"setup()", ""};
    EXPECT_EQ(compact(full),
              R"({"name":"Shop","notes":"   ","variables":{"Z":"","a":{"keychain":"orders"},"b":"x"},)"
              R"("auth":{"type":"apikey","key":"X-Key","value":"{{key}}","in":"header"},)"
              R"("mock":{"latency_ms":{"min":300,"max":100},"chaos":0,"upstream":""},"openapi_url":"",)"
              R"j("script":{"pre_request":"setup()"}})j");

    CollectionMeta fixed = only_name;
    // A fixed latency is written as a bare number, whereas a range becomes an object with min and
    // max. Zero still counts as set, so it is enough to bring the "mock" key back.
    fixed.mock.latency_ms = Latency(std::uint64_t{0});
    EXPECT_EQ(compact(fixed), R"({"name":"n","variables":{},"auth":null,"mock":{"latency_ms":0}})");

    EXPECT_EQ(compact(Environment{"dev", {}}), R"({"name":"dev","variables":{}})");
    EXPECT_EQ(compact(Environment{"dev", {{"t", VariableSecret{"k"}}, {"h", "x"}}}),
              R"({"name":"dev","variables":{"h":"x","t":{"keychain":"k"}}})");
    // Pins the pretty form: two spaces for each level, one space after the colon and no line break
    // at the end.
    EXPECT_EQ(kv::base::to_json_text(Environment{"dev", {{"a", "1"}}}, JsonStyle::pretty).value(),
              "{\n  \"name\": \"dev\",\n  \"variables\": {\n    \"a\": \"1\"\n  }\n}");

    kv::base::JsonWriter w;
    w.begin_object();
    // Containers passed straight to the writer keep their JSON kind when empty: the variable map
    // gives {} and the vector gives [].
    w.member("variables", VariableMap{});
    w.member("environments", std::vector<Environment>{});
    w.end_object();
    EXPECT_EQ(std::move(w).finish().value(), R"({"variables":{},"environments":[]})");
}

TEST(ModelJsonWrite, BodyKeysJsonCannotHoldStillWrite) {
    // Bodies read from files may carry keys of any kind; the reply of the whole collection must
    // still be written.
    Request odd = model_json_write_request();
    // JSON allows only string keys, so each of these keys is turned into text in YAML notation:
    // the list holding 1 becomes "- 1", the tagged x becomes "!t x" and the NaN becomes ".nan".
    odd.body = Value(ValueMap{{Value(nullptr), Value(1)},
                              {Value(ValueList{Value(1)}), Value(2)},
                              {tagged("t", Value("x")), Value(3)},
                              {Value(std::nan("")), Value(4)},
                              {Value(true), Value(5)}});
    // A map used as a key inside an example's body takes the same path: the map from a to b
    // becomes the key "a: b".
    odd.examples = {Example{"e", 200, {}, Value(ValueMap{{Value(ValueMap{{Value("a"), Value("b")}}), Value(nullptr)}}),
                            std::nullopt}};
    EXPECT_EQ(compact(odd),
              R"({"name":"a","method":"GET","url":"u","headers":{},"auth":null,"params":{},)"
              R"("body":{"null":1,"- 1":2,"!t x":3,".nan":4,"true":5},)"
              R"("examples":[{"name":"e","status":200,"headers":{},"body":{"a: b":null},"when":null}]})");
    CollectionDto dto{"/c", CollectionMeta{}, {RequestEntryDto{"odd.yaml", odd}}, {}};
    auto reply = collection_dto_reply(dto);
    ASSERT_TRUE(reply) << reply.error();
    // The full body text is already pinned above, so finding its start is enough to show that the
    // reply carries the odd keys too.
    EXPECT_NE(reply->find(R"("body":{"null":1)"), std::string::npos);
}

TEST(ModelJsonWrite, LargeCollectionRepliesWrittenOnSeveralThreadsAreTheSameText) {
    // Enough entries for several writers, with shares of unequal sizes; the text and the failure
    // are those of the record's declared form written on one thread.
    CollectionDto dto{"/c", CollectionMeta{}, {}, {Environment{}}};
    dto.meta.name = "Big";
    dto.environments[0].name = "dev";
    // 7001 entries cannot be split evenly among 2, 3 or 8 writers: the remainders are 1, 2 and 1.
    for (int i = 0; i < 7'001; ++i) {
        Request r = model_json_write_request("r" + std::to_string(i));
        // Every third entry gets a body, which makes entry lengths differ. The key 1.5 and the
        // line break also put key conversion and string escaping into the text that several
        // writers produce.
        if (i % 3 == 0) r.body = Value(ValueMap{{Value("n"), Value(i)}, {Value(1.5), Value("x\n")}});
        dto.requests.push_back(RequestEntryDto{"f/" + std::to_string(i) + ".yaml", std::move(r)});
    }
    const std::string one = compact(dto);
    for (const std::size_t writers : {1u, 2u, 3u, 8u}) {
        auto reply = collection_dto_reply(dto, writers);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, one) << writers << " writers";
    }

    // A value nested past the writers' backstop fails the reply wherever its entry is written.
    Value deep(1);
    // Each turn wraps the value in one more list, ending with 1100 lists around the number 1.
    // Moving the inner value avoids copying it at each level.
    for (int level = 0; level < 1100; ++level) deep = Value(ValueList{std::move(deep)});
    // Index 5 is near the front and 7001 - 5 = 6996 near the end, so the failure is tried both
    // early and late in the list. The entries are changed in a copy, which keeps dto valid for the
    // second position.
    for (const std::size_t at : {std::size_t{5}, dto.requests.size() - 5}) {
        CollectionDto failing = dto;
        failing.requests[at].request.body = deep;
        const std::string expected = compact(failing);
        // Without this check a successful write would become the expected text. The message is cut
        // to 80 characters because that text would hold thousands of entries.
        ASSERT_TRUE(expected.starts_with("error: ")) << expected.substr(0, 80);
        for (const std::size_t writers : {2u, 3u}) {
            auto reply = collection_dto_reply(failing, writers);
            ASSERT_FALSE(reply) << at << ", " << writers << " writers";
            EXPECT_EQ("error: " + reply.error(), expected);
        }
    }
}

TEST(ModelJsonWrite, EveryRecordReadsBackEqual) {
    // 18446744073709551615 is the largest unsigned 64-bit value and does not fit a signed one.
    // Null occurs only inside lists and maps, since an absent body is itself written as null.
    const std::vector<Value> bodies = {
        Value(""),
        Value("text"),
        Value(true),
        Value(std::uint64_t{18446744073709551615ull}),
        Value(std::int64_t{-9}),
        Value(1.0),
        Value(-0.125),
        Value(ValueList{}),
        Value(ValueMap{}),
        Value(ValueList{Value(nullptr), Value(false), Value(1), Value("x"), Value(ValueList{Value(2.5)})}),
        Value(ValueMap{{Value("A"), Value(nullptr)}, {Value("a"), Value(ValueMap{{Value("b"), Value(ValueList{})}})}}),
    };

    std::vector<Request> requests;
    requests.push_back(model_json_write_request());
    for (const Value& body : bodies) {
        Request r = model_json_write_request("body");
        r.body = body;
        // The same value is also used as an example's body, so it is checked in both places where
        // a request holds one.
        r.examples = {Example{"e", 201, {{"Content-Type", "application/json"}}, body, std::nullopt}};
        requests.push_back(r);
    }
    const std::vector<Auth> auths = {BasicAuth{"u", "p"}, BasicAuth{"", ""}, BearerAuth{"{{token}}"},
                                     ApiKeyAuth{"k", "v", ApiKeyLocation::header},
                                     ApiKeyAuth{"", "", ApiKeyLocation::query}};
    for (const Auth& auth : auths) {
        Request r = model_json_write_request("auth");
        r.auth = auth;
        requests.push_back(r);
    }
    // Covers non-ASCII letters, a control character, quotes and a backslash. The escaped quote
    // right after \x01 also ends the hex escape, which would otherwise take in any hex digits that
    // follow.
    Request full = model_json_write_request("Ünïcode \x01\"quoted\"\\");
    full.notes = "line one\nline two";
    full.method = Method::options;
    full.headers = {{"b", "1"}, {"A", "true"}, {"a", ""}};
    full.params = {{"q", "x y"}};
    full.body_mode = BodyMode::graphql;
    full.form_data = {FormDataPart{"t", "v", FormDataKind::text, std::nullopt},
                      FormDataPart{"f", "/tmp/x", FormDataKind::file, ""},
                      FormDataPart{"g", "/tmp/y", FormDataKind::file, "image/png"}};
    full.examples = {Example{"plain", 200, {}, std::nullopt, std::nullopt},
                     Example{"when", 404, {}, Value(ValueMap{}), When{}},
                     Example{"cond", 65535, {{"X", "y"}}, Value("x"), When{{{"id", "1"}}, {{"h", "v"}}}}};
    full.capture = {{"id", "$.id"}, {"h", "header:X-Id"}};
    full.script = Script{"pre();", "   "};
    full.mock = RequestMock::passthrough;
    requests.push_back(full);
    // Options is missing here because the full request above uses it; the graphql body mode is
    // likewise missing from the next loop.
    for (Method m : {Method::get, Method::post, Method::put, Method::patch, Method::delete_, Method::head}) {
        Request r = model_json_write_request("method");
        r.method = m;
        requests.push_back(r);
    }
    for (BodyMode mode : {BodyMode::raw, BodyMode::urlencoded, BodyMode::formdata}) {
        Request r = model_json_write_request("mode");
        r.body_mode = mode;
        requests.push_back(r);
    }
    for (const Request& r : requests) expect_round_trip(r);
    expect_round_trip(full.examples);
    expect_round_trip(std::vector<Example>{});

    std::vector<CollectionMeta> metas;
    CollectionMeta meta;
    meta.name = "n";
    metas.push_back(meta);
    for (const MockRules& mock : {MockRules{Latency(std::uint64_t{0}), std::nullopt, std::nullopt},
                                  MockRules{LatencyRange{100, 300}, std::uint8_t{255}, std::nullopt},
                                  MockRules{std::nullopt, std::nullopt, "https://api"}}) {
        CollectionMeta m = meta;
        m.mock = mock;
        metas.push_back(m);
    }
    for (const Auth& auth : auths) {
        CollectionMeta m = meta;
        m.auth = auth;
        metas.push_back(m);
    }
    CollectionMeta all;
    all.name = "Shop";
    all.notes = "notes";
    // The plain empty string and the secret with an empty name must stay distinct: the first is
    // written as "", the second as an object whose "keychain" is "".
    all.variables = {{"Z", "z"}, {"a", VariableSecret{"shop/a"}}, {"e", ""}, {"s", VariableSecret{""}}};
    all.auth = BasicAuth{"u", "{{pw}}"};
    // Equal ends are still a range and must read back as one, not as the fixed latency 5.
    all.mock = MockRules{LatencyRange{5, 5}, std::uint8_t{100}, ""};
    all.openapi_url = "";
    all.script = Script{"", "post();"};
    metas.push_back(all);
    for (const CollectionMeta& m : metas) expect_round_trip(m);

    expect_round_trip(Environment{"dev", {}});
    expect_round_trip(Environment{"prod", all.variables});
    expect_round_trip(std::vector<Environment>{{"a", {}}, {"b", {{"x", "1"}}}});
    expect_round_trip(all.variables);
    expect_round_trip(VariableMap{});
}
