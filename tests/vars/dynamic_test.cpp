// The seven dynamic names and their generators.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "base/app_error.hpp"
#include "vars/dynamic.hpp"
#include "vars/template_cases.hpp"

using kv::vars::dynamic_value;

namespace {

// The answer of dynamic_value has two layers: the outer one tells whether the call worked, the
// inner one whether the name is dynamic at all. Both must hold here. EXPECT is used because ASSERT
// only compiles in functions returning void, so a failure is recorded and the caller gets an empty
// string.
std::string draw(std::string_view name) {
    auto v = dynamic_value(name);
    EXPECT_TRUE(v && *v) << name;
    return v && *v ? **v : std::string();
}

}  // namespace

TEST(DynamicValue, OnlyTheSevenExactNamesAreDynamic) {
    for (const char* name : {"$guid", "$randomUUID", "$randomIP", "$timestamp", "$randomInt", "$isoTimestamp",
                             "$randomAlphaNumeric"}) {
        auto v = dynamic_value(name);
        ASSERT_TRUE(v) << name;
        EXPECT_TRUE(v->has_value()) << name;
    }
    // Near misses in case, a trailing space, a missing dollar, a cut or longer name. None of them
    // is an error: the outer layer holds and only the inner one is empty.
    for (const char* name : {"$GUID", "$random", "$guid ", "guid", "$randomInts", "", "$", "$randomip"}) {
        auto v = dynamic_value(name);
        ASSERT_TRUE(v) << name;
        EXPECT_FALSE(v->has_value()) << name;
    }
}

TEST(DynamicValue, RandomValuesCoverTheirWholeRangeAndNothingElse) {
    // Enough draws that missing an end of a range would take odds far below one in a million.
    std::set<int> ints;
    std::set<char> chars;
    std::set<int> octets;
    std::set<std::string> uuids;
    // With even draws, the chance that 20000 rounds miss one given value of the 1001 integers is
    // about e^-20, some two in a billion. Fewer rounds would make the checks after the loop fail
    // now and then.
    for (int i = 0; i < 20000; ++i) {
        const std::string n = draw("$randomInt");
        ASSERT_FALSE(n.empty());
        // std::stoi would take "007" as 7, so padding has to be caught on the text before it is
        // converted.
        ASSERT_TRUE(n == "0" || n[0] != '0') << n;
        const int value = std::stoi(n);
        ASSERT_TRUE(value >= 0 && value <= 1000) << n;
        ints.insert(value);

        const std::string c = draw("$randomAlphaNumeric");
        ASSERT_EQ(c.size(), 1u);
        // The cast matters: std::isalnum is undefined for a negative char.
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c[0]))) << c;
        chars.insert(c[0]);

        // 5000 addresses already give 20000 octets for 256 values.
        if (i < 5000) {
            const std::string ip = draw("$randomIP");
            int a, b, cc, d;
            char tail;
            ASSERT_EQ(std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &a, &b, &cc, &d, &tail), 4) << ip;
            for (int o : {a, b, cc, d}) {
                ASSERT_TRUE(o >= 0 && o <= 255) << ip;
                octets.insert(o);
            }
            // Odd rounds use one name and even rounds the other. Both feed one set, so a repeat
            // across the two names is noticed as well.
            const std::string u = draw(i % 2 ? "$guid" : "$randomUUID");
            ASSERT_TRUE(kv::test::is_uuid_v4(u)) << u;
            uuids.insert(u);
        }
    }
    EXPECT_TRUE(ints.contains(0));
    EXPECT_TRUE(ints.contains(1000));
    // 26 capitals, 26 small letters and 10 digits. The loop has let nothing else in, so the count
    // alone proves that the set is complete; the 256 octets below work the same way.
    EXPECT_EQ(chars.size(), 62u);
    EXPECT_EQ(octets.size(), 256u);
    EXPECT_EQ(uuids.size(), 5000u);
}

TEST(DynamicValue, RandomBelowDrawsEveryValueOfSmallBounds) {
    // The bound itself is excluded, which leaves 0 as the only possible draw.
    EXPECT_EQ(kv::vars::random_below(1), 0u);
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(kv::vars::random_below(3));
    EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1, 2}));
}

TEST(IsoTimestamp, FormsOfTheFractionAndTheEndsOfTheYears) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    };
    // The fraction loses its trailing zeros but keeps the leading ones: 250'000'000 ns gives .25,
    // 1 ns gives .000000001, and 0 drops the point too. Negative seconds count back from 1970, so
    // -1 is the last second of 1969.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {0, 1'000'000, "1970-01-01T00:00:00.001Z"},
        {1'781'529'669, 500'000'000, "2026-06-15T13:21:09.5Z"},
        {1'781'529'669, 250'000'000, "2026-06-15T13:21:09.25Z"},
        {1'781'529'669, 123'456'789, "2026-06-15T13:21:09.123456789Z"},
        {1'781'529'669, 1, "2026-06-15T13:21:09.000000001Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {951'782'400, 0, "2000-02-29T00:00:00Z"},
        {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
        {253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const Case& c : cases) {
        auto text = kv::vars::iso_timestamp(c.seconds, c.nanos);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    // One second before year 0000 and one second after year 9999, the first values on each side
    // that a four-digit year cannot show.
    for (std::int64_t outside : {std::int64_t{-62'167'219'201}, std::int64_t{253'402'300'800}}) {
        auto text = kv::vars::iso_timestamp(outside, 0);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().code, "internal_error");
        EXPECT_EQ(text.error().message, "cannot format current time");
        EXPECT_TRUE(text.error().detail.has_value());
    }
}

TEST(DynamicValue, TimesAreNow) {
    // The two clock readings bracket both draws, so a second that ticks over in between does no
    // harm. They are floored to whole seconds to be comparable with the stamp.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t stamp = std::stoll(draw("$timestamp"));
    const std::string iso = draw("$isoTimestamp");
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_GE(stamp, before.time_since_epoch().count());
    EXPECT_LE(stamp, after.time_since_epoch().count());
    // YYYY-MM-DDTHH:MM:SS, then a fraction of one to nine digits ending in a non-zero one, then Z.
    const std::string digits = "0123456789";
    // The size has to be known first, because the checks below index up to position 19.
    ASSERT_GE(iso.size(), 20u) << iso;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) EXPECT_NE(digits.find(iso[i]), std::string::npos) << iso;
    EXPECT_EQ(iso.substr(4, 1) + iso.substr(7, 1) + iso.substr(10, 1) + iso.substr(13, 1) + iso.substr(16, 1), "--T::");
    EXPECT_EQ(iso.back(), 'Z');
    // Twenty characters are the date, the time and Z. Anything longer has a point at 19 and the
    // fraction between it and the Z: with ".25Z" the size is 23, and substr(20, 2) gives "25".
    if (iso.size() > 20) {
        const std::string fraction = iso.substr(20, iso.size() - 21);
        EXPECT_EQ(iso[19], '.') << iso;
        EXPECT_TRUE(!fraction.empty() && fraction.size() <= 9 && fraction.find_first_not_of(digits) == std::string::npos &&
                    fraction.back() != '0')
            << iso;
    }
}
