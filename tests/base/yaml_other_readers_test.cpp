// The writer leaves a text plain only when every common YAML reader reads the plain form back as
// that text. The readers are modelled here from their published rules, independently of the
// writer: YAML 1.1 as yaml.org publishes its types, PyYAML's resolver (the one of libyaml-based
// tools), the YAML 1.2 core and JSON schemas, and Go's yaml.v3 (yq). Random texts of the
// characters numbers, dates and times are made of check it both ways: what is written plain reads
// as text everywhere, and what reads as text everywhere is not quoted.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/yaml_resolve.hpp"
#include "base/yaml_write.hpp"

using namespace kv::base;

namespace {

// Each pattern is compiled once; the patterns are the literals below.
bool whole_match(const std::string& text, const char* pattern) {
    static thread_local std::map<const char*, std::regex> compiled;
    auto it = compiled.find(pattern);
    if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
    return std::regex_match(text, it->second);
}

// yaml.org/type for YAML 1.1: null, bool, int, float, timestamp, merge, value. The float regex's
// `[0-9.]*` admits texts with two dots or more ("1.2.3", "127.0.0.1"), which no reader converts
// to a number; those are taken as text.
bool yaml11_types(const std::string& t) {
    if (whole_match(t, "~|null|Null|NULL|")) return true;
    if (whole_match(t, "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF")) return true;
    if (whole_match(t, "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
                       "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+")) {
        return true;
    }
    if (std::count(t.begin(), t.end(), '.') <= 1 &&
        whole_match(t, "[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|"
                       "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)")) {
        return true;
    }
    if (whole_match(t, "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
                       "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
                       "(\\.[0-9]*)?(([ \\t]*)Z|[-+][0-9][0-9]?(:[0-9][0-9])?)?")) {
        return true;
    }
    return t == "<<" || t == "=";
}

// PyYAML's implicit resolvers (lib/yaml/resolver.py).
bool pyyaml_types(const std::string& t) {
    if (whole_match(t, "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF")) return true;
    if (whole_match(t, "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
                       "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)")) {
        return true;
    }
    if (whole_match(t, "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
                       "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+")) {
        return true;
    }
    if (whole_match(t, "~|null|Null|NULL|")) return true;
    if (whole_match(t, "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
                       "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
                       "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?")) {
        return true;
    }
    return t == "<<" || t == "=";
}

// The YAML 1.2 core schema.
bool core_types(const std::string& t) {
    return whole_match(t, "null|Null|NULL|~|") || whole_match(t, "true|True|TRUE|false|False|FALSE") ||
           whole_match(t, "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+") ||
           whole_match(t, "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?(\\.inf|\\.Inf|\\.INF)|"
                          "\\.nan|\\.NaN|\\.NAN");
}

// The YAML 1.2 JSON schema.
bool json_types(const std::string& t) {
    return whole_match(t, "null|true|false|-?(0|[1-9][0-9]*)|-?(0|[1-9][0-9]*)(\\.[0-9]*)?([eE][-+]?[0-9]+)?");
}

// Go's yaml.v3 resolve (yq): the first character hints at the kind; a text that begins with a sign
// or a digit loses every "_" and is read by Go's number parsers. Dates come back as text there.
bool go_yaml_types(const std::string& t) {
    if (t.empty()) return true;
    const char c = t[0];
    const bool digit_or_sign = (c >= '0' && c <= '9') || c == '+' || c == '-';
    if (!digit_or_sign && c != '.' && std::string_view("yYnNtTfFoO~").find(c) == std::string_view::npos) return false;
    static const std::vector<std::string> listed = {"true",  "True",  "TRUE",  "false", "False", "FALSE", "~",
                                                    "null",  "Null",  "NULL",  ".nan",  ".NaN",  ".NAN",  ".inf",
                                                    ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                    "-.INF"};
    if (std::find(listed.begin(), listed.end(), t) != listed.end()) return true;
    if (c == '.') return whole_match(t, "\\.[0-9]+([eE][-+]?[0-9]+)?");
    if (!digit_or_sign) return false;
    std::string plain;
    for (char ch : t) {
        if (ch != '_') plain += ch;
    }
    return whole_match(plain, "[-+]?(0[xX][0-9a-fA-F]+|0[bB][01]+|0[oO][0-7]+|0[0-7]*|[1-9][0-9]*)") ||
           whole_match(plain, "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?") ||
           whole_match(plain, "0b[-+]?[01]+|-0b[01]+|0o[-+]?[0-7]+|-0o[0-7]+");
}

bool own_reader_types(const std::string& t) { return resolve_plain(t).kind != ScalarKind::text; }

struct OtherReader {
    const char* name;
    std::function<bool(const std::string&)> types;  // true: the plain form is read as no text
};

const std::vector<OtherReader>& other_readers() {
    static const std::vector<OtherReader> readers = {
        {"YAML 1.1", yaml11_types}, {"PyYAML", pyyaml_types},   {"YAML 1.2 core", core_types},
        {"YAML 1.2 JSON", json_types}, {"yaml.v3", go_yaml_types}, {"this program", own_reader_types},
    };
    return readers;
}

// What some reader types, by name; empty when every reader reads the text.
std::string typing_readers(const std::string& t) {
    std::string names;
    for (const OtherReader& r : other_readers()) {
        if (r.types(t)) names += std::string(names.empty() ? "" : ", ") + r.name;
    }
    return names;
}

// Texts whose plain form the writer's syntax rules leave alone: no indicator first, no blank at
// an end, no ": " or " #", no ":" last, no tab, no document marker.
bool plain_by_syntax(const std::string& t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(t.front()) != std::string_view::npos) return false;
    return t.find(": ") == std::string::npos && t.find(" #") == std::string::npos && t.find('\t') == std::string::npos &&
           !t.starts_with("...");
}

}  // namespace

TEST(YamlWrite, TextsThatOtherReadersTypeAreQuoted) {
    struct Case {
        const char* text;
        bool quoted;
    };
    const Case cases[] = {
        // Read as numbers, dates or times by some reader.
        {"006", true}, {"00000000", true}, {"0123", true}, {"09", true}, {"1_000", true}, {"-1_0", true},
        {"1_", true}, {"0x_1f", true}, {"0b1_0", true}, {"0X1F", true}, {"0O17", true}, {"0b+1", true},
        {"1:30", true}, {"12:00:00", true}, {"-1:05", true}, {"1:30.5", true}, {"190:20:30.15", true},
        {"1_0.5", true}, {"._5", true}, {".", true}, {"1.e+5", true}, {"1e400", true}, {"1.5_0", true},
        {"2024-01-01", true}, {"2024-1-1 9:05:00", true}, {"2001-12-14t21:59:43.10-05:00", true},
        {"2001-12-14 21:59:43.10 -5", true}, {"2024-01-01T10:00:00Z", true},
        // YAML 1.1 booleans, merge and value.
        {"y", true}, {"Y", true}, {"n", true}, {"N", true}, {"yes", true}, {"No", true}, {"ON", true},
        {"off", true}, {"Off", true}, {"=", true}, {"<<", true}, {".NaN", true}, {"-.INF", true},
        // Read as text everywhere: stay plain.
        {"1.2.3", false}, {"127.0.0.1", false}, {"3.0.3", false}, {"1-2", false}, {"10:61", false},
        {"1:2:", true},  // a last ":" is never plain
        {"0x", false}, {"0b2", false}, {"1e", false}, {"_1", false}, {"2024-01-1", false}, {"2024-01", false},
        {"v1.0", false}, {"yes please", false}, {"onion", false}, {"nO", false}, {"yEs", false},
        {"<<<", false}, {"==", false}, {"+49 30 1234", false}, {"12:00 PM", false}, {"1 000", false},
        {"0o", false}, {"0o8", false}, {"inf", false}, {"nan", false}, {"1__0e_5", true},
    };
    for (const Case& c : cases) {
        const YamlTextStyle style = yaml_text_style(c.text, true);
        EXPECT_EQ(style == YamlTextStyle::single_quoted, c.quoted) << c.text << " (typed by " << typing_readers(c.text) << ")";
        if (!c.quoted) {
            EXPECT_EQ(style, YamlTextStyle::plain) << c.text;
        }
    }
    // As a value and as a key of a model file.
    YamlWriter w;
    w.begin_map();
    w.key("params");
    w.begin_map();
    w.key("006");
    w.text("12:00:00");
    w.key("on");
    w.text("2024-01-01");
    w.key("version");
    w.text("1.2.3");
    w.end_map();
    w.end_map();
    EXPECT_EQ(*w.finish(), "params:\n  '006': '12:00:00'\n  'on': '2024-01-01'\n  version: 1.2.3\n");
}

// A random text near the forms of numbers, dates and times: a number-like skeleton (sign, digits
// with "_", base prefixes, ":" groups, a fraction, an exponent, a date and a time), then a few
// characters inserted, replaced or dropped; or pieces strung together at random.
std::string number_like_text(std::mt19937& rng) {
    static constexpr std::string_view alphabet = "0123456789_:.-+eExobXOBafTtZ yn=<~";
    static constexpr std::string_view pieces[] = {"0",   "1",  "5",   "7",   "9",   "00",  "12", "60", "2024", "_",
                                                  ":",   ".",  "-",   "+",   "e",   "E",   "x",  "o",  "b",    "X",
                                                  "O",   "B",  "f",   "T",   "t",   "Z",   " ",  "y",  "n",    "N",
                                                  "yes", "on", "off", "inf", "nan", "NaN", "INF", "=", "<",    "~"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto digits = [&](std::size_t max, bool underscores) {
        std::string d;
        const std::size_t n = 1 + pick(max);
        for (std::size_t i = 0; i < n; ++i) d += underscores && pick(5) == 0 ? '_' : static_cast<char>('0' + pick(10));
        return d;
    };
    std::string t;
    if (pick(3) == 0) {
        for (std::size_t i = 0, n = 1 + pick(7); i < n; ++i) t += pieces[pick(std::size(pieces))];
        return t;
    }
    switch (pick(4)) {
        case 0:  // date and time
            t = digits(4, false) + "-" + digits(2, false) + "-" + digits(2, false);
            if (pick(2)) t += std::string(pick(2) ? "T" : " ") + digits(2, false) + ":" + digits(2, false) + ":" + digits(2, false);
            if (pick(2)) t += "." + digits(3, false);
            if (pick(2)) t += pick(2) ? "Z" : "+" + digits(2, false) + ":" + digits(2, false);
            break;
        case 1:  // base prefixes
            t = std::string(pick(3) == 0 ? "-" : "") + "0" + "xXoObB"[pick(6)] + (pick(3) == 0 ? "+" : "") + digits(4, true);
            break;
        default:  // decimal, base 60, fraction, exponent
            if (pick(3) == 0) t += "+-"[pick(2)];
            t += digits(4, true);
            for (std::size_t g = pick(3); g > 0; --g) t += ":" + digits(2, false);
            if (pick(2)) t += "." + (pick(2) ? digits(3, true) : "");
            if (pick(3) == 0) t += std::string("eE").substr(pick(2), 1) + (pick(2) ? "+" : "") + digits(3, false);
            break;
    }
    for (std::size_t edits = pick(3); edits > 0 && !t.empty(); --edits) {
        const std::size_t at = pick(t.size());
        switch (pick(3)) {
            case 0: t.insert(at, 1, alphabet[pick(alphabet.size())]); break;
            case 1: t[at] = alphabet[pick(alphabet.size())]; break;
            default: t.erase(at, 1); break;
        }
    }
    return t;
}

TEST(YamlWrite, PlainTextsReadAsTextUnderEveryCommonReader) {
    std::mt19937 rng(59);
    int plain = 0, quoted = 0;
    std::vector<int> typed_by(other_readers().size());
    for (int round = 0; round < 40000; ++round) {
        const std::string t = number_like_text(rng);
        bool typed = false;
        for (std::size_t r = 0; r < other_readers().size(); ++r) {
            if (other_readers()[r].types(t)) typed = true, ++typed_by[r];
        }
        const YamlTextStyle style = yaml_text_style(t, true);
        if (style == YamlTextStyle::plain) {
            ++plain;
            ASSERT_FALSE(typed) << "'" << t << "' is written plain but read as no text by " << typing_readers(t);
        } else {
            ++quoted;
        }
        if (!typed && plain_by_syntax(t)) {
            ASSERT_EQ(style, YamlTextStyle::plain) << "'" << t << "' is quoted though every reader reads it as text";
        }
    }
    // Both kinds were met often, and every reader typed many of the texts.
    EXPECT_GT(plain, 8000);
    EXPECT_GT(quoted, 8000);
    for (std::size_t r = 0; r < other_readers().size(); ++r) EXPECT_GT(typed_by[r], 1000) << other_readers()[r].name;
}
