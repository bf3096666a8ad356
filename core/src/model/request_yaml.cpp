/*
 * Reads and writes a Request as YAML through the shared base helpers, which hand errors back as
 * text, and matches a method name against the variants of the Method enum.
 */
#include "base/text.hpp"
#include "model/model_yaml.hpp"
#include "model/request_json.hpp"

namespace kv::model {

KV_DEFINE_YAML_FORMS(Request)

std::optional<Method> parse_method(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_space(text);
    // This bound keeps the copy below inside the 8-byte buffer. Only ASCII a-z is raised, so " get
    // " is compared as "GET"; a blank text reaches the table as an empty name.
    if (trimmed.size() > 7) return std::nullopt;
    char upper[8];
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view name(upper, trimmed.size());
    for (const auto& [n, method] : base::Enum<Method>::variants) {
        if (n == name) return method;
    }
    return std::nullopt;
}

std::expected<Request, std::string> request_from_yaml(std::string_view text) {
    return base::read_yaml_text<Request>(text);
}

std::expected<void, std::string> request_from_yaml_into(std::string_view text, Request& out) {
    return base::read_yaml_text_into(text, out);
}

std::expected<std::string, std::string> request_to_yaml(const Request& request) {
    return base::to_yaml_text(request);
}

}  // namespace kv::model
