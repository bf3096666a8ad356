/*
 * Carries a resolved request through to a SendOutcome: execute_request creates a RequestBuilder,
 * gives it headers, query parameters, auth and body in that order, finishes it, awaits the client
 * and converts the answer. The builder's state is the request plus an optional error; once that
 * error is set, later calls change nothing and finish returns it. Body building reports failure on
 * a separate path, a failed result that ends the coroutine at once, so an unreadable multipart
 * file wins over a malformed URL. A content type given by the request suppresses the default of
 * the raw, urlencoded and GraphQL bodies, while formdata replaces it with one naming the boundary.
 */
#include "send/send_request.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/http_grammar.hpp"
#include "base/json_ordered.hpp"
#include "base/json_structured.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "http/client_cache.hpp"
#include "http/transport_error.hpp"
#include "send/multipart_body.hpp"

namespace kv::send {

using base::fail;
using base::Value;

namespace {

// Shared by the constructor, add_request_header and finish, so the text does not tell a bad URL
// from a bad header or an unsupported scheme.
constexpr std::string_view invalid_request_text = "invalid request URL or header";

std::string method_name(model::Method m) {
    switch (m) {
        case model::Method::get: return "GET";
        case model::Method::post: return "POST";
        case model::Method::put: return "PUT";
        case model::Method::patch: return "PATCH";
        case model::Method::delete_: return "DELETE";
        case model::Method::head: return "HEAD";
        case model::Method::options: return "OPTIONS";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum coverage can point out a newly added method.
    return "GET";
}

// Looks at the request's own headers, ignoring case. The body builders use the answer to decide
// whether to add their default content type.
bool has_content_type_header(const vars::ResolvedRequest& r) {
    for (const auto& [name, value] : r.headers) {
        if (base::ascii_iequals(name, "content-type")) return true;
    }
    return false;
}

base::AppError http_error(std::string message) { return base::app_error_from_string("http_error", std::move(message)); }
base::AppError http_error(std::string message, std::string detail) {
    return base::app_error_from_parts("http_error", std::move(message), std::move(detail));
}

// ---- JSON of structured values ---------------------------------------------------------------

// A structured value as an ordered JSON value, objects in the mapping's order; mapping keys as
// base::scalar_key_text gives them, two keys of one text in the first one's place with the last
// one's value.
std::expected<nlohmann::ordered_json, std::string> to_ordered_json(const Value& v, std::size_t level) {
    // Lists, maps and tags each add one level, so this bounds the recursion. A value exactly at
    // the limit is still converted; one level deeper is an error instead of a possible stack
    // overflow.
    if (level > base::value_max_nesting) return std::unexpected(std::string("recursion limit exceeded"));
    using J = nlohmann::ordered_json;
    using Out = std::expected<J, std::string>;
    return std::visit(
        [&](const auto& x) -> Out {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Value::Null>) {
                return J(nullptr);
            } else if constexpr (std::is_same_v<X, double>) {
                // JSON has no NaN or infinity, so a non-finite number is written as null instead
                // of failing the conversion.
                return std::isfinite(x) ? J(x) : J(nullptr);
            } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, std::uint64_t> ||
                                 std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::string>) {
                return J(x);
            } else if constexpr (std::is_same_v<X, base::ValueList>) {
                J out = J::array();
                for (const Value& e : x) {
                    auto item = to_ordered_json(e, level + 1);
                    if (!item) return item;
                    out.push_back(std::move(*item));
                }
                return out;
            } else if constexpr (std::is_same_v<X, base::ValueMap>) {
                base::OrderedObjectBuilder out;
                for (const auto& [k, e] : x) {
                    auto text = base::scalar_key_text(k);
                    // A key without a scalar text form fails the whole conversion; no partial
                    // object is returned.
                    if (!text) return std::unexpected(std::move(text.error()));
                    auto item = to_ordered_json(e, level + 1);
                    if (!item) return item;
                    out.set(std::move(*text), std::move(*item));
                }
                return std::move(out).finish();
            } else {
                // What remains is a tagged value. It becomes an object with one member, the tag
                // behind an exclamation mark: tag "t" on the number 1 gives {"!t":1}.
                auto item = to_ordered_json(*x->value, level + 1);
                if (!item) return item;
                J out = J::object();
                out["!" + x->tag] = std::move(*item);
                return out;
            }
        },
        v.v);
}

// Steps through any number of nested tags to the plain value. The result refers into the argument,
// so it is valid only as long as that value lives.
const Value& untagged(const Value& v) {
    const Value* at = &v;
    while (at->is<base::Tagged>()) at = at->as<base::Tagged>().value.get();
    return *at;
}

// Linear search for a plain string key; keys of other kinds are passed over and the first match
// wins. The pointer leads into the map and is null when there is no match.
const Value* member(const base::ValueMap& map, std::string_view key) {
    for (const auto& [k, v] : map) {
        if (k.is<std::string>() && k.as<std::string>() == key) return &v;
    }
    return nullptr;
}

}  // namespace

// ---- builder -----------------------------------------------------------------------------------

RequestBuilder::RequestBuilder(std::string method, std::string_view url) {
    request_.method = std::move(method);
    auto parsed = base::parse_url(url);
    if (!parsed || !parsed->host) {
        error_ = std::string(invalid_request_text);
        return;
    }
    request_.url = std::move(*parsed);
}

void RequestBuilder::add_request_header(std::string_view name, std::string_view value) {
    // Returning early keeps the first error and leaves the request untouched. The other mutators
    // begin with the same test, so callers can chain them and ask for the result once at the end.
    if (error_) return;
    if (!base::is_field_name(name) || !base::is_field_value(value)) {
        error_ = std::string(invalid_request_text);
        return;
    }
    request_.headers.push_back(http::Header{base::ascii_lower(name), std::string(value)});
}

void RequestBuilder::append_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (error_) return;
    // The fragment is a field of its own in the parsed URL, so it stays aside by itself.
    std::string query = request_.url.query.value_or("");
    const std::string added = base::form_urlencoded_serialize(pairs);
    // The separator goes in only when both sides have text: "a=1" plus the pair b, 2 gives
    // "a=1&b=2", while an empty list leaves "a=1" without a trailing "&".
    if (!query.empty() && !added.empty()) query += '&';
    query += added;
    if (query.empty()) request_.url.query.reset();
    else request_.url.query = std::move(query);
}

void RequestBuilder::set_request_body(std::string bytes) {
    if (error_) return;
    // Bytes and a streamed source exclude each other. Each overload clears the other's field, so
    // the last body set is the one that stays.
    request_.body_source.reset();
    request_.body = std::move(bytes);
}

void RequestBuilder::set_request_body(std::shared_ptr<http::BodySource> source) {
    if (error_) return;
    request_.body.reset();
    request_.body_source = std::move(source);
}

std::expected<http::OutgoingRequest, http::TransportError> RequestBuilder::finish() && {
    // The scheme test comes last and runs only without an earlier error, so it cannot replace one.
    // The call consumes the builder: the request is moved out, and the object should not be used
    // afterwards.
    if (!error_ && request_.url.scheme != "http" && request_.url.scheme != "https") {
        error_ = std::string(invalid_request_text);
    }
    if (error_) return std::unexpected(http::building_error(*error_));
    return std::move(request_);
}

// ---- pieces ------------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 = 2
    // groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or above would
        // otherwise extend its sign and overwrite the bits of its neighbours.
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left. They fill the top of the 24-bit group, the missing bits stay
        // zero, and "=" stands for the absent characters: "M" gives "TQ==" and "Ma" gives "TWE=".
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> strict_json_text(const Value& value) {
    base::JsonWriter w;
    base::write_json_scalar_keys(w, value);
    // The writer holds back any failure until finish, so neither a refused key nor another error
    // is visible before this call.
    return std::move(w).finish();
}

base::Result<std::string> graphql_payload(const vars::ResolvedRequest& request) {
    const auto needs_query = [&] { return http_error(fmt::format("GraphQL body of '{}' needs a query", request.name)); };
    if (!request.body) return fail(needs_query());
    // Tags around the body and around the query text are ignored. A missing body, a body that is
    // not a mapping, and a missing, non-text or blank query all end in the same error.
    const Value& body = untagged(*request.body);
    if (!body.is<base::ValueMap>()) return fail(needs_query());
    const base::ValueMap& map = body.as<base::ValueMap>();
    const Value* query = member(map, "query");
    if (query == nullptr) return fail(needs_query());
    const Value& query_text = untagged(*query);
    if (!query_text.is<std::string>() || base::is_blank(query_text.as<std::string>())) return fail(needs_query());

    // The variables are sent with their members in the order they were written, a text read as
    // JSON in the order of the text.
    std::optional<nlohmann::ordered_json> variables;
    // Absent or null variables leave the member out of the payload altogether; it is not written
    // as null.
    if (const Value* given = member(map, "variables"); given != nullptr && !given->is_null()) {
        // Declared outside the branch that fills it because the pointer chosen below may refer to
        // its content, which must live until the conversion is done.
        std::optional<Value> read;
        if (given->is<std::string>()) {
            const std::string& text = given->as<std::string>();
            // Blank text counts as no variables and is not a JSON error, so an empty editor field
            // does not block the send.
            if (!base::is_blank(text)) {
                auto parsed = base::parse_json_structured(text);
                if (!parsed) {
                    return fail(http_error(fmt::format("GraphQL variables of '{}' are not valid JSON", request.name),
                                           std::move(parsed.error())));
                }
                read = std::move(*parsed);
            }
        }
        // Three cases: a structured value is used where it stands, a text through its parsed form,
        // and a blank text yields null, which skips the conversion.
        const Value* value = !given->is<std::string>() ? given : read ? &*read : nullptr;
        if (value != nullptr) {
            auto converted = to_ordered_json(*value, 0);
            if (!converted) {
                return fail(http_error(fmt::format("cannot serialize GraphQL variables of '{}'", request.name),
                                       std::move(converted.error())));
            }
            variables = std::move(*converted);
        }
    }
    base::JsonWriter w;
    w.begin_object();
    // The query goes out exactly as given. The blank test above only decides whether it is
    // accepted; nothing is trimmed.
    w.member("query", query_text.as<std::string>());
    if (variables) {
        w.key("variables");
        base::write_json(w, *variables);
    }
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) {
        return fail(http_error(fmt::format("cannot serialize GraphQL variables of '{}'", request.name),
                               std::move(text.error())));
    }
    return std::move(*text);
}

// Works in two passes: values are first collected per lower-case name, then written out name by
// name. Set-Cookie: a, Date: d, set-cookie: b come out as set-cookie a, set-cookie b, date d.
// Values of one name keep their order of arrival and are not joined.
std::vector<std::pair<std::string, std::string>> group_response_headers(const std::vector<http::Header>& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size());
    std::vector<std::string> names;  // the distinct lower-case names in order of first arrival
    std::vector<std::vector<std::string>> values;
    for (const http::Header& h : headers) {
        std::string name = base::ascii_lower(h.name);
        const bool text = base::is_ascii_field_value(h.value);
        auto it = std::find(names.begin(), names.end(), name);
        // The index is taken before the push below, which may invalidate the iterator. For a new
        // name it equals the old size, which is exactly the place the new entry gets.
        const std::size_t at = static_cast<std::size_t>(it - names.begin());
        if (it == names.end()) {
            names.push_back(std::move(name));
            values.emplace_back();
        }
        // A value that fails the test is kept as an empty string, not dropped, so the header still
        // shows up in the reply.
        values[at].push_back(text ? h.value : std::string());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::string& v : values[i]) out.emplace_back(names[i], std::move(v));
    }
    return out;
}

// ---- the exchange ------------------------------------------------------------------------------

namespace {

// The request's own headers (formdata's content type is the boundary's, so a given one is
// dropped) and its query parameters.
void add_headers_and_params(RequestBuilder& builder, const vars::ResolvedRequest& request) {
    const bool formdata = request.body_mode == model::BodyMode::formdata;
    for (const auto& [name, value] : request.headers) {
        if (formdata && base::ascii_iequals(name, "content-type")) continue;
        builder.add_request_header(name, value);
    }
    std::vector<std::pair<std::string, std::string>> params(request.params.begin(), request.params.end());
    // These follow whatever query the URL already carries. An API key sent in the query comes
    // after them, because auth is added later.
    builder.append_query(params);
}

void add_auth(RequestBuilder& builder, const model::Auth& auth) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            // Username "a" and password "b" are joined to "a:b" and sent as "Basic YTpi".
            if constexpr (std::is_same_v<A, model::BasicAuth>) {
                builder.add_request_header("authorization", "Basic " + base64_encode(a.username + ":" + a.password));
            } else if constexpr (std::is_same_v<A, model::BearerAuth>) {
                builder.add_request_header("authorization", "Bearer " + a.token);
            } else {
                // An API key is sent under its own name, as a header or as a query pair. As a
                // header it passes the builder's checks, so a bad key name becomes the kept
                // building error.
                if (a.in == model::ApiKeyLocation::header) builder.add_request_header(a.key, a.value);
                else builder.append_query({{a.key, a.value}});
            }
        },
        auth);
}

// A raw body as given; a structured one as JSON.
base::Status build_raw_body(RequestBuilder& builder, const vars::ResolvedRequest& request, bool own_content_type) {
    // Without a body neither bytes nor a default content type are set.
    if (!request.body) return {};
    // Text is sent unchanged and gets no default content type, as nothing here knows its format.
    // Only the structured branch below, which produces JSON itself, adds one.
    if (request.body->is<std::string>()) {
        builder.set_request_body(request.body->as<std::string>());
        return {};
    }
    auto json = strict_json_text(*request.body);
    if (!json) {
        return fail(http_error(fmt::format("cannot serialize body of '{}' to JSON", request.name), std::move(json.error())));
    }
    if (!own_content_type) builder.set_content_type("application/json");
    builder.set_request_body(std::move(*json));
    return {};
}

void build_urlencoded_body(RequestBuilder& builder, const vars::ResolvedRequest& request, bool own_content_type) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(request.form_data.size());
    for (const model::FormDataPart& part : request.form_data) pairs.emplace_back(part.name, part.value);
    // The type and the body are set even when the form has no parts.
    if (!own_content_type) builder.set_content_type("application/x-www-form-urlencoded");
    builder.set_request_body(base::form_urlencoded_serialize(pairs));
}

// One part of a multipart body; a file part's file (relative to `files_root`) is opened on a
// file worker.
base::Task<base::Result<FormPart>> form_part(base::Runtime& runtime, const model::FormDataPart& part,
                                             const std::filesystem::path& files_root) {
    FormPart out;
    out.name = part.name;
    if (part.kind == model::FormDataKind::file) {
        std::filesystem::path path(part.value);
        // An absolute path is used as it is; only a relative one is placed under the collection
        // folder.
        if (path.is_relative()) path = files_root / path;
        // The job takes its own copy of the path because it runs on another thread and should not
        // depend on this coroutine's locals.
        auto job = [path] { return open_part_file(path); };
        base::JobLimits limits;
        auto opened = co_await runtime.run_blocking(base::Work::file, std::move(job), std::move(limits));
        // Cancellation is told apart first, so that stopping a send is not reported as a file that
        // cannot be read.
        if (opened.end == base::JobEnd::cancelled) co_return fail(http::request_cancelled());
        // Two layers can fail. Here the job itself did not finish, and its failure text is the
        // detail; below, the job finished but opening the file gave an error.
        if (opened.end != base::JobEnd::done) {
            co_return fail(http_error(fmt::format("cannot read multipart file for '{}'", part.name),
                                      std::move(opened.failure)));
        }
        if (!*opened.value) {
            co_return fail(http_error(fmt::format("cannot read multipart file for '{}'", part.name),
                                      std::move(opened.value->error())));
        }
        out.file = std::move(**opened.value);
        // Only the last component of the path is sent: "docs/a.txt" is named "a.txt", which keeps
        // local folders out of the request. A path ending in a separator has no last component, so
        // the name stays unset.
        const std::filesystem::path file_name = std::filesystem::path(part.value).filename();
        if (!file_name.empty()) out.file_name = base::lossy_utf8(file_name.string());
        out.content_type = std::string(mime_type_for_file_name(out.file_name.value_or("")));
    } else {
        out.content = part.value;
    }
    // Comes after both branches so that an explicit type overrides the one derived from the file
    // name, and also applies to text parts. An invalid one fails the body and is not replaced by a
    // default.
    if (part.content_type) {
        if (!is_mime_type(*part.content_type)) {
            co_return fail(http_error(fmt::format("invalid multipart content type for '{}'", part.name), "builder error"));
        }
        out.content_type = *part.content_type;
    }
    co_return out;
}

// The parts in order; the first that fails ends the body.
base::Task<base::Status> build_formdata_body(base::Runtime& runtime, RequestBuilder& builder,
                                             const vars::ResolvedRequest& request,
                                             const std::filesystem::path& files_root) {
    std::vector<FormPart> parts;
    for (const model::FormDataPart& part : request.form_data) {
        // Files are opened one after another, so with several bad parts the error is that of the
        // first in form order.
        auto built = co_await form_part(runtime, part, files_root);
        if (!built) co_return fail(std::move(built.error()));
        parts.push_back(std::move(*built));
    }
    // The same boundary must go into the header and the body, otherwise the receiver cannot split
    // the parts.
    const std::string boundary = new_multipart_boundary();
    builder.set_content_type("multipart/form-data; boundary=" + boundary);
    builder.set_request_body(multipart_body(parts, boundary, runtime.executor(base::Work::file)));
    co_return base::Status{};
}

base::Status build_graphql_body(RequestBuilder& builder, const vars::ResolvedRequest& request, bool own_content_type) {
    // Made before the builder is touched. It runs even when the builder already holds an error, so
    // a missing query is reported ahead of a bad URL.
    auto payload = graphql_payload(request);
    if (!payload) return fail(std::move(payload.error()));
    if (!own_content_type) builder.set_content_type("application/json");
    builder.set_request_body(std::move(*payload));
    return {};
}

// The body by the request's mode. Its failures end the operation before any building error is
// reported.
base::Task<base::Status> build_body(base::Runtime& runtime, RequestBuilder& builder,
                                    const vars::ResolvedRequest& request, const std::filesystem::path& files_root) {
    const bool own_content_type = has_content_type_header(request);
    switch (request.body_mode) {
        case model::BodyMode::auto_:
        // Automatic mode shares the raw path, where the kind of the value alone decides between
        // text and JSON.
        case model::BodyMode::raw: co_return build_raw_body(builder, request, own_content_type);
        case model::BodyMode::urlencoded: build_urlencoded_body(builder, request, own_content_type); break;
        case model::BodyMode::formdata: co_return co_await build_formdata_body(runtime, builder, request, files_root);
        case model::BodyMode::graphql: co_return build_graphql_body(builder, request, own_content_type);
    }
    co_return base::Status{};
}

// What one exchange gives: the response, or the error of a request that got no response. A
// response whose head arrived and whose body could not be read fails the operation.
base::Result<SendOutcome> exchange_outcome(http::SendResult sent, const vars::ResolvedRequest& request,
                                           std::chrono::steady_clock::time_point started) {
    SendOutcome outcome;
    if (!sent) {
        // A failure after the complete head means a response did arrive, so it becomes an error of
        // the operation. Any earlier failure becomes an outcome with status 0 and an error text.
        if (sent.error().head_complete) {
            return fail(http_error(fmt::format("cannot read response body of '{}'", request.name),
                                   http::describe_send_error(sent.error())));
        }
        outcome.error = http::describe_send_error(sent.error());
    } else {
        outcome.status = static_cast<std::uint16_t>(sent->status);
        outcome.headers = group_response_headers(sent->headers);
        outcome.body = std::move(sent->body);
    }
    // The client has already returned the whole body here, so the time covers reading it as well
    // as building the request.
    outcome.elapsed = std::chrono::steady_clock::now() - started;
    return outcome;
}

}  // namespace

base::Task<base::Result<SendOutcome>> execute_request(base::Runtime& runtime, http::SharedClient client,
                                                      const vars::ResolvedRequest& request,
                                                      std::filesystem::path files_root) {
    // Taken before anything is built, so opening multipart files counts towards the elapsed time.
    // The runtime and the request are held by reference across the awaits below, so the caller
    // must keep both alive until the task ends.
    const auto started = std::chrono::steady_clock::now();
    RequestBuilder builder(method_name(request.method), request.url);
    add_headers_and_params(builder, request);
    if (request.auth && !builder.failed()) add_auth(builder, *request.auth);
    // Runs even if the builder has failed, which gives body errors their precedence: with a bad
    // URL and an unreadable file, the caller gets the file's error.
    if (auto body = co_await build_body(runtime, builder, request, files_root); !body) co_return fail(std::move(body.error()));

    auto outgoing = std::move(builder).finish();
    // A kept building error ends here without the client being called. The operation itself
    // succeeds; the outcome has status 0, the error text and the time spent so far.
    if (!outgoing) {
        SendOutcome outcome;
        outcome.error = http::describe_send_error(outgoing.error());
        outcome.elapsed = std::chrono::steady_clock::now() - started;
        co_return outcome;
    }
    http::SendResult sent = co_await client->send(std::move(*outgoing));
    co_return exchange_outcome(std::move(sent), request, started);
}

}  // namespace kv::send
