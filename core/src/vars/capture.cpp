#include "vars/capture.hpp"

#include <cstdint>
#include <limits>

#include "base/json_structured.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"

namespace kv::vars {
namespace {

// A decimal index with an optional leading "+"; nothing for anything else or past 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view text) {
    text = base::trim_unicode_space(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::optional<std::string> found_text(const base::Value& value) {
    if (value.is<std::string>()) return value.as<std::string>();
    auto text = base::to_json_text(value);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The member of an object under a text key; a repeated key was merged when the body was read.
const base::Value* member_of(const base::ValueMap& object, std::string_view key) {
    for (const auto& [k, v] : object) {
        if (k.is<std::string>() && k.as<std::string>() == key) return &v;
    }
    return nullptr;
}

// Walks "$" then ".key" and "[index]" steps from the top of the body.
std::optional<std::string> json_path(std::string_view path, const base::Value& body) {
    const base::Value* current = &body;
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        if (rest.front() == '.') {
            rest.remove_prefix(1);
            const std::size_t end = rest.find_first_of(".[");
            const std::string_view key = rest.substr(0, end);
            if (key.empty() || !current->is<base::ValueMap>()) return std::nullopt;
            current = member_of(current->as<base::ValueMap>(), key);
            if (current == nullptr) return std::nullopt;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        } else if (rest.front() == '[') {
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            const auto index = parse_index(rest.substr(1, close - 1));
            if (!index || !current->is<base::ValueList>()) return std::nullopt;
            const base::ValueList& items = current->as<base::ValueList>();
            if (*index >= items.size()) return std::nullopt;
            current = &items[static_cast<std::size_t>(*index)];
            rest.remove_prefix(close + 1);
        } else {
            return std::nullopt;
        }
    }
    return found_text(*current);
}

}  // namespace

KV_DEFINE_JSON_FORMS(CapturedValue)

std::optional<std::string> capture_value(std::string_view source, std::span<const HeaderPair> headers,
                                         const base::Value* body) {
    constexpr std::string_view header_prefix = "header:";
    if (source.starts_with(header_prefix)) {
        const std::string_view name = base::trim_unicode_space(source.substr(header_prefix.size()));
        for (const auto& [n, v] : headers) {
            if (base::ascii_iequals(n, name)) return v;
        }
        return std::nullopt;
    }
    if (body == nullptr || source.empty() || source.front() != '$') return std::nullopt;
    return json_path(source, *body);
}

std::vector<CapturedValue> apply_captures(const model::StringMap& captures, std::span<const HeaderPair> headers,
                                          std::string_view body) {
    std::vector<CapturedValue> out;
    out.reserve(captures.size());
    // Parsed once for all captures, and only when one of them reads the body; any JSON value is
    // accepted at the top. Objects keep the body's member order, so that an object found is
    // written as the body has it.
    bool reads_body = false;
    for (const auto& [name, source] : captures) reads_body = reads_body || base::trim_unicode_space(source).starts_with('$');
    std::optional<base::Value> parsed;
    if (reads_body) {
        if (auto p = base::parse_json_structured(body)) parsed = std::move(*p);
    }
    const base::Value* json = parsed ? &*parsed : nullptr;
    for (const auto& [name, source] : captures) {
        out.push_back(CapturedValue{name, source, capture_value(base::trim_unicode_space(source), headers, json)});
    }
    return out;
}


void write_captured_field_json(base::JsonWriter& w, const std::vector<CapturedValue>& captured) {
    w.member("captured", captured);
}

}  // namespace kv::vars
