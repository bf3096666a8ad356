#pragma once
// The percent-encode sets as one table of bits, and the encoding loop that the URL parser and the
// host parser run over every component. Inline, as the parser encodes each run of a path, a
// query or a fragment through it. For base/url*.cpp only; everything else goes through
// base/url.hpp.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "base/url_syntax.hpp"

namespace kv::base::url_detail {

// One bit per percent-encode set for every byte; a set's bit is on when the byte is in the set.
// Bytes above 0x7E are in every set.
struct EncodeTable {
    std::array<std::uint8_t, 256> bits{};
};

constexpr std::uint8_t bit(PercentEncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); }

constexpr EncodeTable make_encode_table() {
    EncodeTable t;
    auto add = [&](PercentEncodeSet s, std::string_view chars) {
        for (char c : chars) t.bits[static_cast<unsigned char>(c)] |= bit(s);
    };
    // Each set below includes the one named before it (special_query and form_urlencoded aside).
    using S = PercentEncodeSet;
    const S all[] = {S::c0_control, S::fragment, S::query, S::special_query, S::path,
                     S::userinfo, S::component, S::form_urlencoded};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7E) {
            for (S s : all) t.bits[c] |= bit(s);
        }
    }
    const S above_fragment[] = {S::fragment, S::path, S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_fragment) add(s, " \"<>`");
    const S above_query[] = {S::query, S::special_query, S::path, S::userinfo, S::component,
                             S::form_urlencoded};
    for (S s : above_query) add(s, " \"#<>");
    add(S::special_query, "'");
    const S above_path[] = {S::path, S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_path) add(s, "?^`{}");
    const S above_userinfo[] = {S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_userinfo) add(s, "/:;=@[\\]^|");
    const S above_component[] = {S::component, S::form_urlencoded};
    for (S s : above_component) add(s, "$%&+,");
    add(S::form_urlencoded, "!'()~");
    return t;
}

inline constexpr EncodeTable encode_table = make_encode_table();

inline bool in_set(unsigned char c, PercentEncodeSet s) { return (encode_table.bits[c] & bit(s)) != 0; }

inline void append_encoded_byte(std::string& out, unsigned char c) {
    const char e[3] = {'%', hex_digits[c >> 4], hex_digits[c & 15]};
    out.append(e, 3);
}

// Appends `in` to `out` percent-encoded by `set`, copying runs of plain bytes at once.
inline void encode_into(std::string& out, std::string_view in, PercentEncodeSet set) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (in_set(c, set)) {
            out.append(in.data() + run, i - run);
            append_encoded_byte(out, c);
            run = i + 1;
        }
    }
    out.append(in.data() + run, in.size() - run);
}

// Percent-decoding, appended to `out`: "%XX" with two hex digits becomes the byte, everything
// else is kept.
void percent_decode_into(std::string_view in, std::string& out);

}  // namespace kv::base::url_detail
