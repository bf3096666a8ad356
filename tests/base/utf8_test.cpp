// The shared UTF-8 rules: validation, lossy decoding and code-point iteration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

using namespace kv::base;

namespace {

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = decode_utf8(text, i);
        out.push_back(c.value);
        i += c.length;
    }
    return out;
}

}  // namespace

TEST(Utf8, ValidityLossyTextAndCodePoints) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
        std::vector<char32_t> points;
    };
    const std::vector<Case> cases = {
        {"", true, "", {}},
        {"a\x7F", true, "a\x7F", {U'a', 0x7F}},
        {"\xC3\xA9", true, "\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", true, "\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", {0x1F600}},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        // Overlong forms, surrogates and values above U+10FFFF.
        {"\xC0\xAF", false, fffd + fffd, {0xFFFD, 0xFFFD}},
        {"\xE0\x80\xAF", false, fffd + fffd + fffd, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xED\xA0\x80", false, fffd + fffd + fffd, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        // A truncated sequence is one maximal subpart for the lossy text, byte by byte for decoding.
        {"\xE2\x82", false, fffd, {0xFFFD, 0xFFFD}},
        {"a\xF0\x9F\x98", false, "a" + fffd, {U'a', 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xE2\x82" "b", false, fffd + "b", {0xFFFD, 0xFFFD, U'b'}},
        {"\x80\xFF", false, fffd + fffd, {0xFFFD, 0xFFFD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        EXPECT_EQ(code_points(c.bytes), c.points);
        // Within longer text, where plain ASCII is checked eight bytes at a time, and for bytes
        // handed over.
        const std::string pad = "abcdefghi";
        EXPECT_EQ(is_valid_utf8(pad + c.bytes + pad), c.valid);
        EXPECT_EQ(lossy_utf8(pad + c.bytes + pad), pad + c.lossy + pad);
        EXPECT_EQ(lossy_utf8_in_place(pad + c.bytes + pad), pad + c.lossy + pad);
    }
}

TEST(Utf8, AppendWritesTheShortestFormAtEachLengthBoundary) {
    for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string out;
        append_utf8(out, cp);
        EXPECT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(cp);
        EXPECT_EQ(utf8_sequence_length(out, 0), out.size()) << static_cast<unsigned>(cp);
        EXPECT_EQ(decode_utf8(out, 0).value, cp);
    }
}
