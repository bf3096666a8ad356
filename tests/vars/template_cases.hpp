/*
 * Supplies test data and one checker, and calls no resolver itself. A test loops over
 * template_cases(), builds its scopes from the listed variables, resolves the text and then
 * compares according to the expected outcome. Fixed texts and errors are compared exactly, while
 * generated identifiers can only be checked for their form, which is what is_uuid_v4 does. Because
 * the table is shared, a changed case applies to each test that runs it.
 */
#pragma once
// The placeholder cases that both the in-process tests and the headless-program tests run: a text,
// the variables of the scopes that are present (a scope not named is absent) and what the text
// resolves to.

#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

// The cases expect runtime to win over globals, environment over collection, and collection over
// globals.
enum class Scope { runtime, environment, collection, globals };

// The value is plain text, so a variable that refers to a secret cannot be expressed here and
// needs a test of its own.
struct ScopedVariable {
    Scope scope;
    std::string name;
    std::string value;
};

// The two identifier outcomes exist because the output differs from run to run; two_uuids expects
// a pair joined by a hyphen.
enum class Expect { text, error, uuid, two_uuids };

struct TemplateCase {
    std::string text;
    std::vector<ScopedVariable> variables;
    Expect expect;
    // Left empty for the identifier outcomes, which have no fixed text to compare.
    std::string result;   // the text, or the error code
    std::string message;  // the error message
};

inline const std::string cycle_message = "variables reference each other in a cycle (or nest deeper than 8 levels)";
inline const std::string unclosed_message = "placeholder '{{' without closing '}}'";

inline std::vector<TemplateCase> template_cases() {
    using S = Scope;
    // Values are resolved before they are inserted, and the joined text is not scanned again:
    // "}}{" followed by "z" simply gives "}}{z". A name ends at the first "}}", so "{{a}}}" leaves
    // one brace over.
    std::vector<TemplateCase> cases = {
        {"plain }} text", {}, Expect::text, "plain }} text", ""},
        {"a {{ host }} b", {{S::collection, "host", "x"}}, Expect::text, "a x b", ""},
        {"{{}}", {}, Expect::error, "var_not_found", "variable '' is not defined"},
        {"{{ }}", {}, Expect::error, "var_not_found", "variable '' is not defined"},
        {"{{\u00a0\u3000}}", {}, Expect::error, "var_not_found", "variable '' is not defined"},
        {"{{a}}}", {{S::runtime, "a", "1"}}, Expect::text, "1}", ""},
        {"{{{a}}", {{S::runtime, "a", "1"}}, Expect::error, "var_not_found", "variable '{a' is not defined"},
        {"x {{a", {{S::runtime, "a", "1"}}, Expect::error, "var_unclosed", unclosed_message},
        {"{{a}}", {{S::runtime, "a", "1"}, {S::globals, "a", "2"}}, Expect::text, "1", ""},
        {"{{a}}", {{S::environment, "a", "e"}, {S::collection, "a", "c"}}, Expect::text, "e", ""},
        {"{{a}}", {{S::collection, "a", "2"}, {S::globals, "a", "3"}}, Expect::text, "2", ""},
        {"{{A}}", {{S::collection, "a", "2"}}, Expect::error, "var_not_found", "variable 'A' is not defined"},
        {"{{a}}", {{S::collection, "a", "{{b}}"}, {S::collection, "b", "c{{"}}, Expect::error, "var_unclosed",
         unclosed_message},
        {"{{a}}", {{S::collection, "a", "{{a}}"}}, Expect::error, "var_cycle", cycle_message},
        {"{{a}}", {{S::collection, "a", "{{b}}"}, {S::globals, "b", "{{a}}"}}, Expect::error, "var_cycle",
         cycle_message},
        {"{{a}}", {{S::runtime, "a", "<{{b}}>"}, {S::globals, "b", "{{c}}!"}, {S::environment, "c", "deep"}},
         Expect::text, "<deep!>", ""},
        {"{{$guid}}", {{S::runtime, "$guid", "x"}}, Expect::uuid, "", ""},
        {"{{ $randomUUID }}", {}, Expect::uuid, "", ""},
        {"{{$guid}}-{{$guid}}", {}, Expect::two_uuids, "", ""},
        {"{{$GUID}}", {}, Expect::error, "var_not_found", "variable '$GUID' is not defined"},
        {"{{$random}}", {{S::globals, "$random", "mine"}}, Expect::text, "mine", ""},
        {"{{a}}z", {{S::runtime, "a", "}}{"}}, Expect::text, "}}{z", ""},
    };
    // Eight levels of values below the text succeed; a ninth is refused as a cycle.
    std::vector<ScopedVariable> chain;
    for (int i = 1; i <= 8; ++i) chain.push_back({S::collection, "v" + std::to_string(i), "{{v" + std::to_string(i + 1) + "}}"});
    chain.push_back({S::collection, "v9", "end"});
    cases.push_back({"{{v1}}", chain, Expect::text, "end", ""});
    // The case above holds its own copy of the chain, so it can be changed here. Turning v9 from
    // an end into a reference to v10 adds the one step that is too many, although no variable
    // refers back to an earlier one.
    chain.back().value = "{{v10}}";
    chain.push_back({S::collection, "v10", "end"});
    cases.push_back({"{{v1}}", chain, Expect::error, "var_cycle", cycle_message});
    return cases;
}

// Lower-case 8-4-4-4-12 hexadecimal digits, version digit 4, variant digit 8, 9, a or b.
inline bool is_uuid_v4(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens of the 8-4-4-4-12 grouping fall on these indexes; elsewhere a lower-case
        // hexadecimal digit is required.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 starts the third group and holds the version; index 19 starts the fourth and holds
    // the variant. The length check above keeps both in range.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace kv::test
