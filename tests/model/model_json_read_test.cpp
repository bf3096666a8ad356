// JSON readers of the model records: what they accept, their defaults, and the message of every
// kind of refusal.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "model/model_json.hpp"

using namespace kv::model;
using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using nlohmann::json;

namespace {

using ModelJsonReadReader = std::function<std::string(const json&)>;

// The reader's message for a refused value, or "<read>".
template <class T>
ModelJsonReadReader reader() {
    // T is fixed when reader() is called, so readers of different records share one function type
    // and fit in the same table. The value itself is dropped: a row expecting "<read>" proves
    // acceptance only, and resulting values need a separate check.
    return [](const json& v) {
        auto r = kv::base::read_json<T>(v);
        return r ? std::string("<read>") : r.error();
    };
}

// The reader sits in the row and not in the table, which lets a single table mix records, as the
// form data and example test does.
struct ModelJsonReadCase {
    ModelJsonReadReader read;
    std::string input;
    std::string expected;
};

// Inputs must be well-formed JSON, since json::parse throws on a syntax error and would end the
// test. EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which
// row failed. A key repeated in the input is already merged here, so the reader sees just its last
// value.
void model_json_read_run(const std::vector<ModelJsonReadCase>& cases) {
    for (const ModelJsonReadCase& c : cases) EXPECT_EQ(c.read(json::parse(c.input)), c.expected) << c.input;
}

// The order of the names is part of the message. Rows for the string form and for the single-key
// map form of a method share this text.
const std::string methods = "one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`, `HEAD`, `OPTIONS`";

// A request object with the given members after name, method and url.
std::string req(const std::string& members) {
    // A member that repeats name, method or url comes later in the text, so after json::parse it
    // replaces the earlier one. An empty argument adds no comma and gives the smallest accepted
    // request.
    return R"({"name":"a","method":"GET","url":"u")" + (members.empty() ? "" : "," + members) + "}";
}

// The method is not set, so comparing this with a request read from "GET" also pins GET as the
// default. Any other field left alone stands for the default the reader has to produce.
Request minimal() {
    Request r;
    r.name = "a";
    r.url = "u";
    return r;
}

}  // namespace

// The camel case keys below are no aliases: if formData were taken for form_data, its 5 would be
// refused, and if bodyMode were taken for body_mode, the result would differ from minimal().
TEST(ModelJsonRead, RequestDefaultsAndAcceptedForms) {
    EXPECT_EQ(kv::base::read_json<Request>(json::parse(req(""))).value(), minimal());
    // The array form fills fields by position. Four of the fourteen positions are enough, because
    // url, the last one without a default, is the fourth.
    EXPECT_EQ(kv::base::read_json<Request>(json::parse(R"(["a","","GET","u"])")).value(), minimal());
    // Keys that name no field are skipped; null auth and body are absent.
    EXPECT_EQ(kv::base::read_json<Request>(json::parse(req(R"("bodyMode":"raw","formData":5,"id":1,"auth":null,"body":null)"))).value(),
              minimal());

    // "method" now occurs twice in the text and json::parse keeps the later one, so the reader
    // sees {"POST":null}. An enum value may be written as such a map, with the variant as its
    // single key and null as content.
    auto r = kv::base::read_json<Request>(json::parse(req(R"("method":{"POST":null},"body":{"b":1,"a":[true,null,-2,1.5]})")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, Method::post);
    // Null inside a body is a value of its own, unlike a null body, which means no body. The
    // number kinds stay apart as well: -2 is an integer and 1.5 a floating point value.
    EXPECT_EQ(*r->body, Value(ValueMap{{Value("a"), Value(ValueList{Value(true), Value(nullptr), Value(-2), Value(1.5)})},
                                       {Value("b"), Value(1)}}));
    // Empty headers, params and examples and the absent auth are still written, while body_mode,
    // form_data and script are left out at their defaults. Body keys come out as a, b although the
    // input had b first.
    EXPECT_EQ(kv::base::to_json_text(*r).value(),
              R"({"name":"a","method":"POST","url":"u","headers":{},"auth":null,"params":{},)"
              R"("body":{"a":[true,null,-2,1.5],"b":1},"examples":[]})");

    // Parts and examples may mix the object and the array form within one list. The three parts
    // give kind as a string, not at all, and as a single-key map.
    auto parts = kv::base::read_json<Request>(json::parse(req(
        R"("form_data":[{"name":"field","value":"","kind":"text","content_type":null},["n","v"],)"
        R"({"name":"f","value":"x","kind":{"file":null}}],)"
        R"("examples":[["Example",200],{"name":"w","status":0,"when":[]}],"script":["p"])")));
    ASSERT_TRUE(parts) << parts.error();
    // The second part has two of four positions, so its kind falls back to text and its content
    // type stays absent, just as an explicit null leaves it in the first.
    EXPECT_EQ(parts->form_data, (std::vector<FormDataPart>{{"field", "", FormDataKind::text, std::nullopt},
                                                           {"n", "v", FormDataKind::text, std::nullopt},
                                                           {"f", "x", FormDataKind::file, std::nullopt}}));
    // An empty array for "when" gives a When that is present with nothing in it. The first example
    // has none at all, and the two must not compare equal.
    EXPECT_EQ(parts->examples, (std::vector<Example>{{"Example", 200, {}, std::nullopt, std::nullopt},
                                                     {"w", 0, {}, std::nullopt, When{}}}));
    // One element fills the first script position; the second stays an empty string.
    EXPECT_EQ(parts->script, (Script{"p", ""}));

    // The expectedExamples argument: absent or null gives no list.
    using Expected = std::optional<std::vector<Example>>;
    EXPECT_EQ(kv::base::read_json<Expected>(json(nullptr)).value(), std::nullopt);
    // The empty string is a body that is present, so it must arrive as Value("") and not as an
    // absent one.
    EXPECT_EQ(kv::base::read_json<Expected>(json::parse(R"([{"name":"e","status":204,"body":""}])")).value(),
              (Expected{{Example{"e", 204, {}, Value(""), std::nullopt}}}));
}

TEST(ModelJsonRead, RequestRefusals) {
    auto r = reader<Request>();
    // Rows with several problems pin which one is reported. {"method":"GET"} lacks both name and
    // url and names the first, as missing keys follow field order. {"name":5} also lacks method
    // and url, but its bad value wins. In the array form ["a"] and ["a",""] both report length 2:
    // position 1 has a default, so the first gap that matters is position 2, the method. The row
    // with "Name" is accepted because keys are case-sensitive and the odd one is skipped.
    std::vector<ModelJsonReadCase> cases = {
        {r, R"({"method":"GET"})", "missing field `name`"},
        {r, R"({"name":"a","url":"u"})", "missing field `method`"},
        {r, R"({"name":"a","method":"GET"})", "missing field `url`"},
        {r, R"({"name":5})", "invalid type: integer `5`, expected a string"},
        // Of several bad members the one whose key sorts first; a bad value before a missing key.
        {r, R"({"url":5,"headers":null,"name":"a","method":"GET"})", "invalid type: null, expected a map"},
        {r, R"({"url":5,"name":true,"method":"GET"})", "invalid type: boolean `true`, expected a string"},
        {r, R"({"Name":1,"name":"a","method":"GET","url":"u"})", "<read>"},
        {r, R"({"name":"a","method":"get","url":"u"})", "unknown variant `get`, expected " + methods},
        {r, R"({"name":"a","method":" GET","url":"u"})", "unknown variant ` GET`, expected " + methods},
        {r, R"({"name":"a","method":{"POST":null,"GET":null},"url":"u"})", "invalid value: map, expected map with a single key"},
        {r, R"({"name":"a","method":{},"url":"u"})", "invalid value: map, expected map with a single key"},
        {r, R"({"name":"a","method":{"POST":{}},"url":"u"})", "invalid type: map, expected unit"},
        {r, R"({"name":"a","method":{"post":null},"url":"u"})", "unknown variant `post`, expected " + methods},
        {r, R"({"name":"a","method":null,"url":"u"})", "invalid type: null, expected string or map"},
        {r, R"({"name":"a","method":1,"url":"u"})", "invalid type: integer `1`, expected string or map"},
        {r, req(R"("body_mode":"json")"),
         "unknown variant `json`, expected one of `auto`, `raw`, `urlencoded`, `formdata`, `graphql`"},
        {r, req(R"("mock":"proxy")"), "unknown variant `proxy`, expected `examples` or `passthrough`"},
        {r, req(R"("notes":null)"), "invalid type: null, expected a string"},
        {r, req(R"("headers":{"Content-Type":5})"), "invalid type: integer `5`, expected a string"},
        {r, req(R"("params":[])"), "invalid type: sequence, expected a map"},
        {r, req(R"("capture":null)"), "invalid type: null, expected a map"},
        {r, req(R"("body_mode":null)"), "invalid type: null, expected string or map"},
        {r, req(R"("mock":null)"), "invalid type: null, expected string or map"},
        {r, req(R"("form_data":null)"), "invalid type: null, expected a sequence"},
        {r, req(R"("examples":{})"), "invalid type: map, expected a sequence"},
        {r, req(R"("script":null)"), "invalid type: null, expected struct Script"},
        {r, req(R"("script":{"pre_request":1})"), "invalid type: integer `1`, expected a string"},
        {r, req(R"("script":["a","b","c"])"), "invalid length 3, expected fewer elements in array"},
        {r, req(R"("auth":5)"), "invalid type: integer `5`, expected internally tagged enum Auth"},
        {r, req(R"("form_data":["x"])"), "invalid type: string \"x\", expected struct FormDataPart"},
        {r, req(R"("examples":[1])"), "invalid type: integer `1`, expected struct Example"},
        // The array form: a short array names the first missing required position.
        {r, R"(["a"])", "invalid length 2, expected struct Request with 14 elements"},
        {r, R"(["a",""])", "invalid length 2, expected struct Request with 14 elements"},
        {r, R"(["a","","GET"])", "invalid length 3, expected struct Request with 14 elements"},
        {r, R"([])", "invalid length 0, expected struct Request with 14 elements"},
        {r, R"(["a","","GET","u",{},null,{},null,"auto",[],[],{},{},"examples",1])",
         "invalid length 15, expected fewer elements in array"},
        {r, "true", "invalid type: boolean `true`, expected struct Request"},
        {r, "null", "invalid type: null, expected struct Request"},
    };
    model_json_read_run(cases);
    // Fourteen elements are the upper bound, one fewer than the refused row of fifteen. With
    // defaults spelled out in the optional positions the result must equal the request that leaves
    // them out.
    EXPECT_EQ(kv::base::read_json<Request>(json::parse(R"(["a","","GET","u",{},null,{},null,"auto",[],[],{},{},"examples"])"))
                  .value(),
              minimal());
}

TEST(ModelJsonRead, RequestFromTextRefusesRepeatedKeys) {
    // This needs the text reader, because a parsed json object has already merged the repeated
    // key. Column 18 is the closing quote of the second "name", which spans columns 13 to 18. In
    // the auth case below the second "token" ends at column 80, yet the error gives column 85,
    // where the closing brace of the auth object stands.
    EXPECT_EQ(kv::base::read_json_text<Request>(R"({"name":"a","name":"b","method":"GET","url":"u"})").error(),
              "duplicate field `name` at line 1 column 18");
    // A repeated key inside the tagged auth is placed at the end of the auth object.
    EXPECT_EQ(kv::base::read_json_text<Request>(req(R"("auth":{"type":"bearer","token":"t","token":"u"})")).error(),
              "duplicate field `token` at line 1 column 85");
}

TEST(ModelJsonRead, AuthFormsAndRefusals) {
    // Meant for accepted texts only, since it takes the value without a check; refusals go through
    // reader<Auth>() below.
    auto read = [](const char* text) { return kv::base::read_json<Auth>(json::parse(text)).value(); };
    // The tag may come last, so the members cannot be judged until it is found. A key that belongs
    // to another variant, here username, is skipped like an unknown one.
    EXPECT_EQ(read(R"({"token":"t","extra":1,"username":"u","type":"bearer"})"), Auth(BearerAuth{"t"}));
    // Empty strings count as given: only an absent key or value is a missing field.
    EXPECT_EQ(read(R"({"type":"apikey","key":"","value":"","in":"header"})"), Auth(ApiKeyAuth{"", "", ApiKeyLocation::header}));
    EXPECT_EQ(read(R"({"type":"apikey","key":"k","value":"v","in":{"query":null}})"),
              Auth(ApiKeyAuth{"k", "v", ApiKeyLocation::query}));
    // Inside a tagged auth an empty map passes as the content of a variant. The same form is
    // refused for a request method, where {"POST":{}} gives "expected unit", so the two paths must
    // not be assumed to agree.
    EXPECT_EQ(read(R"({"type":"apikey","key":"k","value":"v","in":{"query":{}}})"),
              Auth(ApiKeyAuth{"k", "v", ApiKeyLocation::query}));
    // In the array form the tag comes first and the fields follow in their declared order.
    EXPECT_EQ(read(R"(["basic","u","p"])"), Auth(BasicAuth{"u", "p"}));
    EXPECT_EQ(read(R"(["apikey","k","v","query"])"), Auth(ApiKeyAuth{"k", "v", ApiKeyLocation::query}));

    auto a = reader<Auth>();
    const std::string types = "one of `basic`, `bearer`, `apikey`";
    // Array lengths in these messages leave out the tag: ["basic","u"] counts as 1 of 2, and
    // ["apikey","k","v","query","x"] as 4 where 3 are expected. The tag has to be a plain string,
    // so the map form that "in" accepts is refused for "type". With both basic fields bad,
    // password is reported before username because its key sorts first, although it stands second
    // in the text. An empty array has no tag and reads as a missing type.
    model_json_read_run({
        {a, R"({"type":"Bearer","token":"t"})", "unknown variant `Bearer`, expected " + types},
        {a, R"({"token":"t"})", "missing field `type`"},
        {a, R"({})", "missing field `type`"},
        {a, R"({"Type":"bearer","token":"t"})", "missing field `type`"},
        {a, R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
        {a, R"({"type":{"bearer":null},"token":"t"})", "invalid type: map, expected variant identifier"},
        // The tag is judged first, whatever the key order.
        {a, R"({"password":5,"type":"x"})", "unknown variant `x`, expected " + types},
        {a, R"({"type":"basic"})", "missing field `username`"},
        {a, R"({"type":"basic","username":"u"})", "missing field `password`"},
        {a, R"({"type":"apikey","key":"k","value":"v"})", "missing field `in`"},
        {a, R"({"type":"basic","username":5,"password":true})", "invalid type: boolean `true`, expected a string"},
        {a, R"({"type":"bearer","token":null})", "invalid type: null, expected a string"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":"body"})", "unknown variant `body`, expected `header` or `query`"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":"Header"})", "unknown variant `Header`, expected `header` or `query`"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":{"Query":null}})", "unknown variant `Query`, expected `header` or `query`"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":{"query":1}})", "invalid type: integer `1`, expected unit"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":{}})", "invalid value: map, expected map with a single key"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":{"query":null,"header":null}})",
         "invalid value: map, expected map with a single key"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":null})", "invalid type: null, expected string or map"},
        {a, R"({"type":"apikey","key":"k","value":"v","in":[]})", "invalid type: sequence, expected string or map"},
        {a, R"(["basic","u"])", "invalid length 1, expected struct variant Auth::Basic with 2 elements"},
        {a, R"(["bearer"])", "invalid length 0, expected struct variant Auth::Bearer with 1 element"},
        {a, R"(["apikey","k"])", "invalid length 1, expected struct variant Auth::ApiKey with 3 elements"},
        {a, R"(["bearer","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {a, R"(["apikey","k","v","query","x"])", "invalid length 4, expected 3 elements in sequence"},
        {a, R"(["x","u"])", "unknown variant `x`, expected " + types},
        {a, R"([1])", "invalid type: integer `1`, expected variant identifier"},
        {a, R"([])", "missing field `type`"},
        {a, "true", "invalid type: boolean `true`, expected internally tagged enum Auth"},
        {a, "5", "invalid type: integer `5`, expected internally tagged enum Auth"},
        {a, R"("basic")", "invalid type: string \"basic\", expected internally tagged enum Auth"},
    });
}

TEST(ModelJsonRead, FormDataExampleAndWhenRefusals) {
    auto p = reader<FormDataPart>();
    auto e = reader<Example>();
    auto list = reader<std::vector<Example>>();
    // The optional reader treats null as no condition, so null is not a refusal here and is
    // checked separately after the table.
    auto w = reader<std::optional<When>>();
    // Status is an unsigned 16-bit number: 65535 is read, while 65536 and -1 are integers out of
    // range and give "invalid value". 1.0 and "200" have the wrong kind and give "invalid type",
    // so nothing is converted. Where two members are bad, the key that sorts first decides:
    // content_type before name, status before when, header before param. One bad element refuses a
    // whole list, as the row with a valid example followed by 1 shows.
    model_json_read_run({
        {p, R"({"value":"v"})", "missing field `name`"},
        {p, R"({"name":"n"})", "missing field `value`"},
        {p, R"({"name":"n","value":"v","kind":null})", "invalid type: null, expected string or map"},
        {p, R"({"name":"n","value":"v","kind":"File"})", "unknown variant `File`, expected `text` or `file`"},
        {p, R"({"name":"n","value":"v","kind":{}})", "invalid value: map, expected map with a single key"},
        {p, R"({"name":true,"content_type":5})", "invalid type: integer `5`, expected a string"},
        {p, R"(["n"])", "invalid length 1, expected struct FormDataPart with 4 elements"},
        {p, R"([])", "invalid length 0, expected struct FormDataPart with 4 elements"},
        {p, R"(["n","v","file",null,1])", "invalid length 5, expected fewer elements in array"},
        {p, "5", "invalid type: integer `5`, expected struct FormDataPart"},
        {e, R"({"name":"a"})", "missing field `status`"},
        {e, R"({"status":200})", "missing field `name`"},
        {e, R"({"name":"a","status":65535})", "<read>"},
        {e, R"({"name":"a","status":65536})", "invalid value: integer `65536`, expected u16"},
        {e, R"({"name":"a","status":-1})", "invalid value: integer `-1`, expected u16"},
        {e, R"({"name":"a","status":1.0})", "invalid type: floating point `1.0`, expected u16"},
        {e, R"({"name":"a","status":"200"})", "invalid type: string \"200\", expected u16"},
        {e, R"({"name":"a","status":200,"headers":null})", "invalid type: null, expected a map"},
        {e, R"({"name":"a","status":"x","when":5})", "invalid type: string \"x\", expected u16"},
        {e, R"({"name":"a","status":200,"when":{"param":{"id":1}}})", "invalid type: integer `1`, expected a string"},
        {e, R"({"name":"a","status":200,"when":{"param":{"id":"1"},"extra":true}})", "<read>"},
        {e, R"({"name":"a","status":200,"when":"x"})", "invalid type: string \"x\", expected struct When"},
        {e, R"({"name":"a","status":200,"when":[{},{},{}]})", "invalid length 3, expected fewer elements in array"},
        {e, R"(["Example"])", "invalid length 1, expected struct Example with 5 elements"},
        {e, R"([])", "invalid length 0, expected struct Example with 5 elements"},
        {e, R"(["Example",200,{},null,null,1])", "invalid length 6, expected fewer elements in array"},
        {e, "1", "invalid type: integer `1`, expected struct Example"},
        {list, R"({})", "invalid type: map, expected a sequence"},
        {list, R"([{"name":"a","status":1},1])", "invalid type: integer `1`, expected struct Example"},
        {w, R"({"header":5,"param":5})", "invalid type: integer `5`, expected a map"},
        {w, R"(true)", "invalid type: boolean `true`, expected struct When"},
    });
    EXPECT_EQ(kv::base::read_json<std::optional<When>>(json(nullptr)).value(), std::nullopt);
    // A single element fills the first of the two maps and leaves the second empty, which reads
    // the same as not naming it.
    EXPECT_EQ(kv::base::read_json<std::optional<When>>(json::parse(R"([{"id":"1"}])")).value(), (When{{{"id", "1"}}, {}}));
    EXPECT_EQ(kv::base::read_json<FormDataKind>(json::parse(R"({"file":null})")).value(), FormDataKind::file);
}

TEST(ModelJsonRead, MetaDefaultsAndAcceptedForms) {
    // Serves as the expected value for the short forms below, so it also pins the defaults of the
    // fields it does not set.
    CollectionMeta only_name;
    only_name.name = "n";
    EXPECT_EQ(kv::base::read_json<CollectionMeta>(json::parse(R"({"name":"n"})")).value(), only_name);
    EXPECT_EQ(kv::base::read_json<CollectionMeta>(json::parse(R"(["n"])")).value(), only_name);
    // Four spellings of mock rules that set nothing: empty object, empty array, and both with
    // nulls. They must equal a collection with no mock at all, not one with a special empty state.
    for (const char* mock : {"{}", "[]", R"({"latency_ms":null,"chaos":null,"upstream":null})", "[null,null,null]"}) {
        auto m = kv::base::read_json<CollectionMeta>(json::parse(std::string(R"({"name":"n","auth":null,"mock":)") + mock + "}"));
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(*m, only_name) << mock;
        // Variables and auth are written even when they hold nothing, whereas the empty mock
        // leaves no trace in the output.
        EXPECT_EQ(kv::base::to_json_text(*m).value(), R"({"name":"n","variables":{},"auth":null})");
    }

    // The values sit at the edges of what is accepted: blank strings, 255 as the largest chaos
    // value, and a latency range whose min of 300 exceeds its max of 100. "step" and "note" name
    // no field and are skipped.
    auto full = kv::base::read_json<CollectionMeta>(json::parse(
        R"({"name":"n","notes":"","openapi_url":"","script":{"pre_request":"  ","post_response":"\t"},)"
        R"("mock":{"latency_ms":{"min":300,"max":100,"step":1},"chaos":255,"upstream":"u"},)"
        R"("variables":{"b":"x","a":{"keychain":"orders","note":"old"},"Z":""}})"));
    ASSERT_TRUE(full) << full.error();
    // An empty address is kept as present, so it differs from a missing one and is written again
    // below.
    EXPECT_EQ(full->openapi_url, std::optional<std::string>(""));
    // Reading keeps white space exactly as given. The writer is what leaves out a script made only
    // of blanks, as the JSON below has no "script" member.
    EXPECT_EQ(full->script, (Script{"  ", "\t"}));
    // The range is stored as 300 to 100: the reader neither swaps nor refuses reversed bounds, so
    // code that uses a range cannot rely on min being the smaller.
    EXPECT_EQ(full->mock, (MockRules{LatencyRange{300, 100}, std::uint8_t{255}, "u"}));
    // Variables come out in byte order, with "Z" before "a" and "b", because capitals sort before
    // small letters. The skipped "note" does not return, so reading and writing drops unknown
    // members.
    EXPECT_EQ(kv::base::to_json_text(*full).value(),
              R"({"name":"n","variables":{"Z":"","a":{"keychain":"orders"},"b":"x"},"auth":null,)"
              R"("mock":{"latency_ms":{"min":300,"max":100},"chaos":255,"upstream":"u"},"openapi_url":""})");

    // Latency is either a plain number or a range. The explicit std::uint64_t picks the number
    // alternative, and zero is a valid value, not an absent one.
    EXPECT_EQ(kv::base::read_json<Latency>(json(0)).value(), Latency(std::uint64_t{0}));
    EXPECT_EQ(kv::base::read_json<VariableValue>(json("")).value(), VariableValue(std::string()));
    EXPECT_EQ(kv::base::read_json<VariableMap>(json::object()).value(), VariableMap{});
    // One element sets the latency only; the chaos and upstream positions may be left off the end.
    EXPECT_EQ(kv::base::read_json<MockRules>(json::parse("[5]")).value(), (MockRules{Latency(std::uint64_t{5}), std::nullopt, std::nullopt}));
    EXPECT_EQ(kv::base::read_json<Environment>(json::parse(R"(["dev"])")).value(), (Environment{"dev", {}}));
    // Environments in one list may use different forms, and the name alone is enough in either.
    EXPECT_EQ(kv::base::read_json<std::vector<Environment>>(json::parse(R"([{"name":"a"},["b",{"k":"v"}]])")).value(),
              (std::vector<Environment>{{"a", {}}, {"b", {{"k", "v"}}}}));
}

TEST(ModelJsonRead, MetaEnvironmentAndVariableRefusals) {
    auto m = reader<CollectionMeta>();
    auto env = reader<Environment>();
    auto envs = reader<std::vector<Environment>>();
    auto vars = reader<VariableMap>();
    // An untagged value is tried against its alternatives and fails with one general message.
    // {"min":1,"max":-2} therefore says nothing about max, unlike the refusals of ordinary fields,
    // which describe the offending value.
    const std::string latency = "data did not match any variant of untagged enum Latency";
    const std::string variable = "data did not match any variant of untagged enum VariableValue";
    // Supplies a valid name, so a refusal comes from the members under test and not from a missing
    // name. The members must not be empty, as the comma is fixed.
    auto with = [](const std::string& members) { return std::string(R"({"name":"n",)") + members + "}"; };
    // Mock rules have three positions, so an array of four is too long. Chaos is an unsigned 8-bit
    // number: 256 is out of range, while 50.5 is of the wrong kind. The last five rows drop the
    // key that sorts first one at a time, from auth through mock, notes and openapi_url to script.
    // In the third of them openapi_url is true and notes is 5: both expect a string, so only the
    // different value shows which one was judged first.
    std::vector<std::pair<std::string, std::string>> meta_members = {
        {R"("notes":null)", "invalid type: null, expected a string"},
        {R"("variables":null)", "invalid type: null, expected a map"},
        {R"("variables":[])", "invalid type: sequence, expected a map"},
        {R"("mock":null)", "invalid type: null, expected struct MockRules"},
        {R"("mock":[1,2,"u",4])", "invalid length 4, expected fewer elements in array"},
        {R"("openapi_url":5)", "invalid type: integer `5`, expected a string"},
        {R"("script":null)", "invalid type: null, expected struct Script"},
        {R"("auth":{"type":"basic"})", "missing field `username`"},
        {R"("mock":{"latency_ms":[100,300]})", latency},
        {R"("mock":{"latency_ms":100.5})", latency},
        {R"("mock":{"latency_ms":-1})", latency},
        {R"("mock":{"latency_ms":"100"})", latency},
        {R"("mock":{"latency_ms":{"min":100}})", latency},
        {R"("mock":{"latency_ms":{"min":1,"max":-2}})", latency},
        {R"("mock":{"chaos":256})", "invalid value: integer `256`, expected u8"},
        {R"("mock":{"chaos":-1})", "invalid value: integer `-1`, expected u8"},
        {R"("mock":{"chaos":50.5})", "invalid type: floating point `50.5`, expected u8"},
        {R"("mock":{"upstream":1})", "invalid type: integer `1`, expected a string"},
        {R"("variables":{"a":{"keychain":5}})", variable},
        {R"("variables":{"a":{}})", variable},
        {R"("variables":{"a":5})", variable},
        {R"("variables":{"a":true})", variable},
        {R"("variables":{"a":null})", variable},
        {R"("variables":{"a":["x"]})", variable},
        // Members are judged in byte order of their keys.
        {R"("variables":5,"script":5,"openapi_url":5,"notes":5,"mock":5,"auth":5)",
         "invalid type: integer `5`, expected internally tagged enum Auth"},
        {R"("variables":5,"script":5,"openapi_url":5,"notes":5,"mock":5)", "invalid type: integer `5`, expected struct MockRules"},
        {R"("variables":5,"script":5,"openapi_url":true,"notes":5)", "invalid type: integer `5`, expected a string"},
        {R"("variables":5,"script":5,"openapi_url":true)", "invalid type: boolean `true`, expected a string"},
        {R"("variables":5,"script":5)", "invalid type: integer `5`, expected struct Script"},
    };
    std::vector<ModelJsonReadCase> cases;
    for (const auto& [members, expected] : meta_members) cases.push_back({m, with(members), expected});
    // These inputs are written in full because they concern the name itself, the array form or a
    // value that is no object. {"notes":5} reports the bad value although name is missing too. A
    // collection has seven positions, so eight are refused, and an environment has two, so three
    // are. Variables that stand alone get the same messages as those inside a collection or an
    // environment.
    std::vector<ModelJsonReadCase> more = {
        {m, R"({})", "missing field `name`"},
        {m, R"({"name":null})", "invalid type: null, expected a string"},
        {m, R"({"notes":5})", "invalid type: integer `5`, expected a string"},
        {m, R"([])", "invalid length 0, expected struct CollectionMeta with 7 elements"},
        {m, R"(["n","",{},null,{},null,{},1])", "invalid length 8, expected fewer elements in array"},
        {m, "5", "invalid type: integer `5`, expected struct CollectionMeta"},
        {m, R"("meta")", "invalid type: string \"meta\", expected struct CollectionMeta"},
        {m, "null", "invalid type: null, expected struct CollectionMeta"},
        {env, R"({})", "missing field `name`"},
        {env, R"({"name":"e","variables":null})", "invalid type: null, expected a map"},
        {env, R"({"name":"e","variables":{"a":1}})", variable},
        {env, R"([])", "invalid length 0, expected struct Environment with 2 elements"},
        {env, R"(["e",{},1])", "invalid length 3, expected fewer elements in array"},
        {env, "5", "invalid type: integer `5`, expected struct Environment"},
        {env, "null", "invalid type: null, expected struct Environment"},
        {envs, R"({})", "invalid type: map, expected a sequence"},
        {envs, R"([{"name":"a"},{}])", "missing field `name`"},
        {vars, "null", "invalid type: null, expected a map"},
        {vars, "[]", "invalid type: sequence, expected a map"},
        {vars, R"({"a":"1","b":false})", variable},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    model_json_read_run(cases);
}
