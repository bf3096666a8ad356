#include "base/json_write.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/read_messages.hpp"
#include "base/yaml_value.hpp"

namespace kv::base {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape are appended whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void JsonWriter::new_line(std::size_t level) {
    if (style_ != JsonStyle::pretty) return;
    out_ += '\n';
    out_.append(2 * level, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.count++ > 0) out_ += ',';
    new_line(stack_.size());
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
    return *this;
}

void JsonWriter::close() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.count > 0) new_line(stack_.size());
    out_ += f.object ? '}' : ']';
}

JsonWriter& JsonWriter::end_object() {
    close();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, 0});
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    Frame& f = stack_.back();
    if (f.count++ > 0) out_ += ',';
    new_line(stack_.size());
    append_json_string(out_, k);
    out_ += style_ == JsonStyle::pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

JsonWriter& JsonWriter::number(double d) {
    if (!std::isfinite(d)) return null();
    before_value();
    out_ += shortest_float(d);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    return *this;
}

void JsonWriter::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

std::expected<std::string, std::string> JsonWriter::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
}

namespace {

// The YAML text of a value with the trailing line break and white space removed; empty when the
// value cannot be written as YAML (a text inside it that is not valid UTF-8).
std::string yaml_key_text(const Value& key) {
    auto text = value_to_yaml(key);
    if (!text) return {};
    std::string out = std::move(*text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

std::string value_key_text(const Value& key) {
    if (key.is<std::string>()) return key.as<std::string>();
    if (key.is<bool>()) return std::string(key.as<bool>() ? "true" : "false");
    if (key.is<std::uint64_t>()) return fmt::format("{}", key.as<std::uint64_t>());
    if (key.is<std::int64_t>()) return fmt::format("{}", key.as<std::int64_t>());
    if (key.is<double>() && std::isfinite(key.as<double>())) return shortest_float(key.as<double>());
    return yaml_key_text(key);
}

std::expected<std::string, std::string> scalar_key_text(const Value& key) {
    if (key.is<double>() && !std::isfinite(key.as<double>())) {
        return std::unexpected(std::string("float key must be finite (got NaN or +/-inf)"));
    }
    if (key.is<std::string>() || key.is<bool>() || key.is<std::uint64_t>() || key.is<std::int64_t>() ||
        key.is<double>()) {
        return value_key_text(key);
    }
    return std::unexpected(std::string("key must be a string"));
}

namespace {

enum class KeyRule { any, scalar };

// `level`: the lists, mappings and tags around `v`; past value_max_nesting the write fails.
void write_value(JsonWriter& w, const Value& v, std::size_t level, KeyRule keys) {
    if (w.failed()) return;
    if (level > value_max_nesting) return w.fail(msg_recursion_limit());
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Value::Null>) {
                w.null();
            } else if constexpr (std::is_same_v<X, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<X, std::uint64_t> || std::is_same_v<X, std::int64_t> ||
                                 std::is_same_v<X, double>) {
                w.number(x);
            } else if constexpr (std::is_same_v<X, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<X, ValueList>) {
                w.begin_array();
                for (const Value& e : x) write_value(w, e, level + 1, keys);
                w.end_array();
            } else if constexpr (std::is_same_v<X, ValueMap>) {
                w.begin_object();
                for (const auto& [k, e] : x) {
                    if (keys == KeyRule::scalar) {
                        auto text = scalar_key_text(k);
                        if (!text) return w.fail(std::move(text.error()));
                        w.key(*text);
                    } else {
                        w.key(value_key_text(k));
                    }
                    write_value(w, e, level + 1, keys);
                }
                w.end_object();
            } else {
                // A tagged value: an object of one member, the tag with its "!" and the value.
                w.begin_object();
                w.key("!" + x.tag);
                write_value(w, *x.value, level + 1, keys);
                w.end_object();
            }
        },
        v.v);
}

// Parsed values nest as deep as the value checks of their reader allowed; the same backstop.
void write_parsed(JsonWriter& w, const nlohmann::json& v, std::size_t level) {
    if (w.failed()) return;
    if (level > value_max_nesting) return w.fail(msg_recursion_limit());
    switch (v.type()) {
        case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
        case nlohmann::json::value_t::number_unsigned: w.number(v.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: w.number(v.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_float: w.number(v.get<double>()); break;
        case nlohmann::json::value_t::string: w.string(v.get_ref<const nlohmann::json::string_t&>()); break;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_parsed(w, e, level + 1);
            w.end_array();
            break;
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (const auto& [k, e] : v.items()) {
                w.key(k);
                write_parsed(w, e, level + 1);
            }
            w.end_object();
            break;
        default: w.null(); break;
    }
}

}  // namespace

void write_json(JsonWriter& w, const Value& v) { write_value(w, v, 0, KeyRule::any); }

void write_json_scalar_keys(JsonWriter& w, const Value& v) { write_value(w, v, 0, KeyRule::scalar); }

void write_json(JsonWriter& w, const nlohmann::json& v) { write_parsed(w, v, 0); }

}  // namespace kv::base
