// The percent-decoder, percent-encoding for callers of base/url.hpp, and the
// application/x-www-form-urlencoded serializers. The sets and the encoding loop that the parser
// runs are in base/url_percent.hpp.

#include "base/url_percent.hpp"

#include <string>

namespace kv::base {

namespace url_detail {

void percent_decode_into(std::string_view in, std::string& out) {
    // Decoding never makes the text longer, so reserving the input's size is enough.
    out.reserve(out.size() + in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The bound comes first so that both digits exist before they are read; a "%4" that ends
        // the text fails it and is kept.
        if (c == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(in[i + 2])));
            // With the loop's own step this passes all three characters, so output is not decoded
            // again: "%2541" gives "%41", not "A".
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace url_detail

// `bytes` must not view `out` itself, since appending may move its buffer.
void percent_encode(std::string_view bytes, PercentEncodeSet set, std::string& out) {
    url_detail::encode_into(out, bytes, set);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    url_detail::percent_decode_into(text, out);
    return out;
}

void form_urlencoded_byte_serialize(std::string_view bytes, std::string& out) {
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            // A literal "+" falls to the last branch and becomes "%2B", so the two stay distinct.
            out += '+';
        } else if (url_detail::is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            url_detail::append_encoded_byte(out, c);
        }
    }
}

std::string form_urlencoded_byte_serialize(std::string_view bytes) {
    std::string out;
    form_urlencoded_byte_serialize(bytes, out);
    return out;
}

std::string form_urlencoded_serialize(std::span<const std::pair<std::string, std::string>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // An earlier pair leaves at least its "=" in `out`, even with name and value both empty,
        // so this test is false only for the first pair.
        if (!out.empty()) out += '&';
        form_urlencoded_byte_serialize(name, out);
        out += '=';
        form_urlencoded_byte_serialize(value, out);
    }
    return out;
}

}  // namespace kv::base
