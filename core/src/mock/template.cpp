/*
 * Fills the {{name}} placeholders of mock answers, in single texts and in whole body values. The
 * text is scanned once from left to right: plain pieces are copied, and each name is tried as a
 * generated value, then a route parameter, then a variable, which may lead on to a stored secret.
 * A body value is walked recursively, with its strings sent through the same scan. The first
 * failure ends the work and its error is handed up.
 */
#include "mock/template.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "mock/fake_names.hpp"
#include "vars/dynamic.hpp"

namespace kv::mock {

namespace {

inline constexpr std::uint32_t random_int_max = 1'000'000;

// Picks an entry by a random index; N must not be 0, since an empty list has no valid index.
template <std::size_t N>
std::string_view draw(const std::array<std::string_view, N>& list) {
    return list[vars::random_below(static_cast<std::uint32_t>(N))];
}

std::string fake_name() {
    std::string name(draw(fake_first_names));
    name += ' ';
    name += draw(fake_last_names);
    return name;
}

// The user part by one random byte: the given name alone (1 in 256), word.name (2 in 256), the
// name and a second random byte in decimal (2 in 256), name_word (251 in 256). The lists are
// ASCII already, so the address needs no transliteration.
std::string fake_email() {
    const std::uint8_t pick = vars::random_byte();
    const std::string first = base::ascii_lower(draw(fake_first_names));
    const std::string_view word = draw(fake_words);
    std::string user;
    if (pick == 0) user = first;
    else if (pick <= 2) user = std::string(word) + "." + first;
    else if (pick <= 4) user = first + std::to_string(vars::random_byte());
    else user = first + "_" + std::string(word);
    return user + "@" + std::string(draw(fake_mail_domains));
}

base::Status append_placeholder(std::string& out, std::string_view name, const RouteParams& params,
                                const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    if (name == "now") {
        auto now = vars::iso_timestamp_now();
        if (!now) return base::fail(std::move(now.error()));
        out += *now;
        return {};
    }
    if (name == "faker.email") {
        out += fake_email();
        return {};
    }
    if (name == "faker.name") {
        out += fake_name();
        return {};
    }
    if (name == "faker.uuid") {
        out += vars::random_uuid_v4();
        return {};
    }
    if (name == "random.int") {
        // The bound itself is not drawn, so the + 1 lets 1,000,000 come out too: the range is 0 to
        // 1,000,000.
        out += std::to_string(vars::random_below(random_int_max + 1));
        return {};
    }
    if (const auto param = params.find(name); param != params.end()) {
        out += param->second;
        return {};
    }
    const model::VariableValue* found = vars::lookup_variable(scopes, name);
    if (found == nullptr) return base::fail(vars::var_not_found(name));
    // Braces inside the value are not expanded, because the scan goes on behind the placeholder in
    // the template and does not read `out` again.
    if (const auto* plain = std::get_if<std::string>(found)) {
        out += *plain;
        return {};
    }
    // The variable holds the key of the secret, not its text. Two failures are kept apart below:
    // the store returned an error, or it answered but has nothing under that key, when the inner
    // optional is empty.
    const std::string& key = std::get<model::VariableSecret>(*found).keychain;
    auto secret = secrets.get(key);
    if (!secret) return base::fail(std::move(secret.error()));
    if (!*secret) return base::fail(vars::secret_not_found(key));
    out += **secret;
    return {};
}

// The placeholder's name without the white space around it; most names have none to trim.
std::string_view trimmed_name(std::string_view text) {
    // Control characters and bytes from 0x7F up are not plain, as such a byte may belong to a
    // Unicode space; names that begin or end with one take the full trim.
    const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    return base::trim_unicode_space(text);
}

}  // namespace

base::Result<std::string> render_mock_template(std::string_view text, const RouteParams& params,
                                               const vars::VariableScopes& scopes,
                                               const vars::SecretStore& secrets) {
    std::string out;
    if (auto appended = append_mock_template(out, text, params, scopes, secrets); !appended) {
        return base::fail(std::move(appended.error()));
    }
    return out;
}

base::Status append_mock_template(std::string& out, std::string_view text, const RouteParams& params,
                                  const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    while (true) {
        // For a{{ x }}b, open is 1 and a is copied; in the rest, close is 3 and the trimmed name
        // is x, which leaves b for the next turn. A }} with no opening pair before it is copied as
        // plain text.
        const std::size_t open = text.find("{{");
        if (open == std::string_view::npos) {
            out += text;
            return {};
        }
        out += text.substr(0, open);
        text.remove_prefix(open + 2);
        const std::size_t close = text.find("}}");
        if (close == std::string_view::npos) return base::fail(vars::var_unclosed());
        const std::string_view name = trimmed_name(text.substr(0, close));
        if (auto appended = append_placeholder(out, name, params, scopes, secrets); !appended) return appended;
        text.remove_prefix(close + 2);
    }
}

base::Result<base::Value> render_body_templates(const base::Value& value, const RouteParams& params,
                                                const vars::VariableScopes& scopes,
                                                const vars::SecretStore& secrets) {
    if (const auto* text = std::get_if<std::string>(&value.v)) {
        auto rendered = render_mock_template(*text, params, scopes, secrets);
        if (!rendered) return base::fail(std::move(rendered.error()));
        return base::Value(std::move(*rendered));
    }
    if (const auto* list = std::get_if<base::ValueList>(&value.v)) {
        base::ValueList out;
        out.reserve(list->size());
        for (const auto& element : *list) {
            auto rendered = render_body_templates(element, params, scopes, secrets);
            if (!rendered) return rendered;
            out.push_back(std::move(*rendered));
        }
        return base::Value(std::move(out));
    }
    if (const auto* map = std::get_if<base::ValueMap>(&value.v)) {
        base::ValueMap out;
        out.reserve(map->size());
        for (const auto& [k, v] : *map) {
            // A key is rendered like any other value: a number stays a number, and a sequence has
            // its elements filled.
            auto key = render_body_templates(k, params, scopes, secrets);
            if (!key) return key;
            auto item = render_body_templates(v, params, scopes, secrets);
            if (!item) return item;
            // Looks among the keys already rendered, since different templates can give the same
            // text: with a = x, the pairs {{a}}: 1 and x: 2 become the single pair x: 2.
            const auto same = std::ranges::find_if(out, [&](const auto& pair) { return pair.first == *key; });
            if (same != out.end()) same->second = std::move(*item);
            else out.emplace_back(std::move(*key), std::move(*item));
        }
        return base::Value(std::move(out));
    }
    return value;
}

}  // namespace kv::mock
