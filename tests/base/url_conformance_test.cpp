// The URL module against the URL conformance data of the web platform tests (urltestdata.json,
// toascii.json, percent-encoding.json), read where they lie beside the checkout. Every case runs;
// a case is skipped only by one rule: it rests on UTS #46 data newer than the ICU that we link
// (ICU 72, Unicode 15.0), recognised by the code points in `newer_idna_data` below.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "base/utf8.hpp"

using namespace kv::base;
namespace fs = std::filesystem;

namespace {

// The conformance data is not copied into the tree: it is found in a "shared/testdata/wpt-url"
// folder beside the checkout or beside one of the folders above it.
std::optional<fs::path> wpt_folder() {
    // The start path is normalised first because parent_path only cuts off the last name. For
    // "/a/b/../c", which is "/a/c", the plain walk would also try "/a/b", a folder that does not
    // lie above it.
    for (fs::path dir = fs::path(KELVANORE_TEST_DATA).lexically_normal(); !dir.empty(); dir = dir.parent_path()) {
        const fs::path candidate = dir / "shared" / "testdata" / "wpt-url";
        // With an error_code the check does not throw, so a folder that cannot be read counts as
        // one without the data and the walk goes on upwards.
        std::error_code ec;
        // Only urltestdata.json is looked for; the other two files are taken to lie beside it.
        if (fs::is_regular_file(candidate / "urltestdata.json", ec)) return candidate;
        // The parent of "/" is "/" itself, so without this stop the loop would never end for an
        // absolute path. A relative path ends by becoming empty.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

// A missing folder is recorded as a failure here, and the empty array then lets the caller's loop
// run zero times. PercentEncodingUtf8 has no lowest count of its own, so it relies on this
// failure. A file that is absent or malformed makes parse throw, which also fails the test.
nlohmann::json load(const std::string& name) {
    const auto folder = wpt_folder();
    if (!folder) {
        ADD_FAILURE() << "shared/testdata/wpt-url not found above " << KELVANORE_TEST_DATA;
        return nlohmann::json::array();
    }
    std::ifstream in(*folder / name, std::ios::binary);
    return nlohmann::json::parse(in);
}

// Code points whose UTS #46 status changed after Unicode 15.0 (the data of ICU 72). A case whose
// host holds one of them expects the newer mapping.
struct NewerIdnaData {
    // Both ends belong to the range; a single code point has first equal to last.
    char32_t first, last;
    const char* what;
};
constexpr NewerIdnaData newer_idna_data[] = {
    {0x04C0, 0x04C0, "CYRILLIC LETTER PALOCHKA, now mapped to U+04CF"},
    {0x180E, 0x180E, "MONGOLIAN VOWEL SEPARATOR, now ignored"},
    {0x1E9E, 0x1E9E, "LATIN CAPITAL LETTER SHARP S, now mapped to U+00DF"},
    {0x206A, 0x206F, "deprecated format controls, now ignored"},
    {0x2183, 0x2183, "ROMAN NUMERAL REVERSED ONE HUNDRED, now mapped to U+2184"},
    {0x2F868, 0x2F868, "CJK COMPATIBILITY IDEOGRAPH-2F868, now mapped to U+36FC"},
};

// The whole input is searched, not only its host, so a listed code point in a path skips the case
// too. The text is stepped through by decoded length, so i stays at the start of a sequence.
bool rests_on_newer_idna_data(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_utf8(text, i);
        for (const auto& range : newer_idna_data) {
            if (cp.value >= range.first && cp.value <= range.last) return true;
        }
        i += cp.length;
    }
    return false;
}

// Null and other values that are not strings become "", so they compare equal to an empty
// component.
std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A case that fails adds to neither count; it is reported through the test's own failures.
struct Counts {
    int passed = 0;
    int skipped = 0;
};

}  // namespace

TEST(UrlConformance, UrlTestData) {
    const nlohmann::json cases = load("urltestdata.json");
    Counts counts;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;  // comments
        const std::string input = c["input"].get<std::string>();
        std::optional<std::string> base;
        // c is const, and operator[] on a const json object must not be asked for a key that is
        // absent, so contains comes first. A null base is treated like a missing one.
        if (c.contains("base") && c["base"].is_string()) base = c["base"].get<std::string>();
        if (rests_on_newer_idna_data(input)) {
            ++counts.skipped;
            continue;
        }
        // No base stays nullopt, which is not the same as an empty base text. The view points into
        // base, which therefore has to live until parse_url returns.
        std::optional<std::string_view> base_view;
        if (base) base_view = *base;
        const auto url = parse_url(input, base_view);
        const std::string where = "input " + nlohmann::json(input).dump() + " base " +
                                  (base ? nlohmann::json(*base).dump() : std::string("null"));
        if (c.value("failure", false)) {
            // The streamed message is evaluated only when the expectation fails, that is, when url
            // holds a value, so href() is not called on an error.
            EXPECT_FALSE(url.has_value()) << where << " parsed as " << url->href();
            if (!url) ++counts.passed;
            continue;
        }
        if (!url) {
            ADD_FAILURE() << where << " failed: " << url.error().text;
            continue;
        }
        // Each pair is what the parser gave, then what the data expects. Where a case names no
        // origin, the parsed origin is compared with itself and so cannot fail.
        const std::pair<std::string, std::string> fields[] = {
            {url->href(), text_of(c["href"])},          {url->protocol(), text_of(c["protocol"])},
            {url->username, text_of(c["username"])},    {url->password, text_of(c["password"])},
            {url->host_port(), text_of(c["host"])},     {url->hostname(), text_of(c["hostname"])},
            {url->port_text(), text_of(c["port"])},     {url->pathname(), text_of(c["pathname"])},
            {url->search(), text_of(c["search"])},      {url->hash(), text_of(c["hash"])},
            {url->origin().serialize(), c.contains("origin") ? text_of(c["origin"]) : url->origin().serialize()},
        };
        // names[k] labels fields[k], so both lists must keep the same order and length.
        static constexpr const char* names[] = {"href", "protocol", "username", "password", "host", "hostname",
                                                "port", "pathname", "search", "hash", "origin"};
        // All differing components are gathered first, so that a case gives one failure showing
        // everything wrong with it.
        std::string wrong;
        for (std::size_t k = 0; k < std::size(fields); ++k) {
            if (fields[k].first != fields[k].second)
                wrong += std::string(" ") + names[k] + " " + nlohmann::json(fields[k].first).dump() + " expected " +
                         nlohmann::json(fields[k].second).dump();
        }
        // What the serializer writes reads back as the same URL.
        const auto again = parse_url(url->href());
        // No base is passed this time: the href has to stand as an absolute URL by itself.
        if (!again || *again != *url) wrong += " (the href does not read back as the same URL)";
        if (wrong.empty()) {
            ++counts.passed;
        } else {
            ADD_FAILURE() << where << ":" << wrong;
        }
    }
    std::cout << "urltestdata.json: " << counts.passed << " passed, " << counts.skipped
              << " skipped (UTS #46 data newer than ICU's)\n";
    // This guards against a run over too little data: with an empty array no case would fail, but
    // 0 is not above 800.
    EXPECT_GT(counts.passed, 800);
}

TEST(UrlConformance, ToAscii) {
    const nlohmann::json cases = load("toascii.json");
    Counts counts;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        if (rests_on_newer_idna_data(input)) {
            ++counts.skipped;
            continue;
        }
        // The host is tested through a whole URL with a special scheme. The "/x" behind it shows
        // that the input ended as the host and did not spill into the path.
        const auto url = parse_url("https://" + input + "/x");
        const std::string where = "host " + nlohmann::json(input).dump();
        // A null output means that the host has to be refused.
        if (c["output"].is_null()) {
            EXPECT_FALSE(url.has_value()) << where << " gave " << url->hostname();
            if (!url) ++counts.passed;
            continue;
        }
        const std::string output = c["output"].get<std::string>();
        if (!url) {
            ADD_FAILURE() << where << " failed: " << url.error().text;
            continue;
        }
        EXPECT_EQ(url->host_port(), output) << where;
        EXPECT_EQ(url->hostname(), output) << where;
        EXPECT_EQ(url->pathname(), "/x") << where;
        // EXPECT_EQ does not leave the loop body, so the result is checked again before the case
        // is counted.
        if (url->hostname() == output && url->pathname() == "/x") ++counts.passed;
    }
    std::cout << "toascii.json: " << counts.passed << " passed, " << counts.skipped
              << " skipped (UTS #46 data newer than ICU's)\n";
    EXPECT_GT(counts.passed, 60);
}

// Only the "utf-8" member of each expected output is used.
TEST(UrlConformance, PercentEncodingUtf8) {
    const nlohmann::json cases = load("percent-encoding.json");
    int passed = 0;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        const std::string expected = c["output"]["utf-8"].get<std::string>();
        // The closing "#" ends the query, so a blank at the end of the input stays inside it and
        // is not trimmed as the end of the URL.
        const auto url = parse_url("https://doesnotmatter.invalid/?" + input + "#");
        // A failure here ends the whole test, since the lines below need a URL.
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->search(), "?" + expected) << input;
        if (url->search() == "?" + expected) ++passed;
    }
    std::cout << "percent-encoding.json (utf-8): " << passed << " passed\n";
}
