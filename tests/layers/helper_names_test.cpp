// The test sources of tests/<area>/ all build into one program, in unity batches that mix areas:
// a batch includes its sources one after another, so the helpers of their anonymous namespaces
// meet. Two sources defining a helper of the same name either fail to build together or, worse,
// one source's call quietly takes the other's overload. This test lists the names each test source
// declares directly in its anonymous namespaces and fails when two sources declare the same one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text of a source without comments, string and character literals (raw strings too) and
// preprocessor lines, so that only code is left to look at: braces and semicolons in them do not
// count.
std::string helper_names_code_only(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool line_start = true;
    while (i < text.size()) {
        const char c = text[i];
        if (line_start && (c == ' ' || c == '\t')) {
            out += c;
            ++i;
            continue;
        }
        if (line_start && c == '#') {
            // A directive, with its continued lines.
            while (i < text.size() && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
                ++i;
            }
            continue;
        }
        line_start = false;
        if (c == '\n') {
            line_start = true;
            out += c;
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (text.compare(i, 2, "/*") == 0) {
            const auto end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
        } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_') ||
                    text[i - 1] == 'u' || text[i - 1] == 'U' || text[i - 1] == 'L' || text[i - 1] == '8')) {
            const auto open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const auto end = text.find(close, open + 1);
            i = end == std::string::npos ? text.size() : end + close.size();
            out += "\"\"";
        } else if (c == '"' || (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))))) {
            // A literal (a quote after a digit or letter is a digit separator, kept as code).
            ++i;
            while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
            ++i;
            out += "\"\"";
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool helper_names_is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words of a declaration's text, in order, with the punctuation between them as words of
// their own.
std::vector<std::string> helper_names_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        } else if (helper_names_is_word_char(text[i])) {
            std::size_t end = i;
            while (end < text.size() && helper_names_is_word_char(text[end])) ++end;
            tokens.push_back(text.substr(i, end - i));
            i = end;
        } else if (text.compare(i, 2, "::") == 0) {
            tokens.emplace_back("::");
            i += 2;
        } else {
            tokens.emplace_back(1, text[i]);
            ++i;
        }
    }
    return tokens;
}

bool helper_names_is_identifier(const std::string& token) {
    return !token.empty() && helper_names_is_word_char(token[0]) && !std::isdigit(static_cast<unsigned char>(token[0]));
}

// The name a declaration at namespace level declares, from its text up to its body, its
// initialiser or its end; empty for what declares no name of its own (a using-directive or
// -declaration, an operator, a macro such as TEST(...)).
std::string helper_names_declared_name(const std::string& head) {
    auto tokens = helper_names_tokens(head);
    // Template headers.
    while (tokens.size() > 1 && tokens[0] == "template" && tokens[1] == "<") {
        std::size_t depth = 0, i = 1;
        for (; i < tokens.size(); ++i) {
            if (tokens[i] == "<") ++depth;
            if (tokens[i] == ">" && --depth == 0) break;
        }
        tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, tokens.size())));
    }
    // A namespace alias names a namespace, which sources may share.
    if (tokens.empty() || tokens[0] == "static_assert" || tokens[0] == "extern" || tokens[0] == "namespace")
        return {};
    // using-directives and -declarations declare no name of their own; an alias's head ends before
    // its '=': "using Name".
    if (tokens[0] == "using" && tokens.size() != 2) return {};
    const auto paren = std::find(tokens.begin(), tokens.end(), "(");
    for (auto it = tokens.begin(); it != paren; ++it) {
        if ((*it == "struct" || *it == "class" || *it == "union" || *it == "enum") && it + 1 != tokens.end()) {
            auto name = it + 1;
            while (name != tokens.end() && (*name == "class" || *name == "struct")) ++name;
            if (name != tokens.end() && helper_names_is_identifier(*name)) return *name;
        }
    }
    if (paren != tokens.end()) {
        if (paren == tokens.begin()) return {};
        const auto& name = *(paren - 1);
        if (!helper_names_is_identifier(name) || name == "operator") return {};
        if (paren - 1 != tokens.begin() && (*(paren - 2) == "::" || *(paren - 2) == "operator")) return {};
        const bool upper = std::all_of(name.begin(), name.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
                   c == '_';
        });
        return upper ? std::string{} : name;
    }
    // A variable or an alias: its last name, before any array bounds.
    while (!tokens.empty() && tokens.back() == "]") {
        while (!tokens.empty() && tokens.back() != "[") tokens.pop_back();
        if (!tokens.empty()) tokens.pop_back();
    }
    if (tokens.empty() || !helper_names_is_identifier(tokens.back())) return {};
    return tokens.back();
}

// The names a source declares directly in its anonymous namespaces, each with the named
// namespaces around it ("outer::inner::name", or "name" at the top), mapped to "". The names its
// using-declarations bring into a namespace (anonymous or not) count as well, mapped to what they
// name ("kv::test::write_file"): in a batch they meet the helpers of the sources after them.
std::map<std::string, std::string> helper_names_of_source(const std::string& text) {
    const std::string code = helper_names_code_only(text);
    // What each open brace opened: a named namespace (its name), the anonymous one ("") or
    // anything else ("{").
    std::vector<std::string> open;
    std::map<std::string, std::string> names;
    std::string head;
    bool named = false;
    int parens = 0;
    const auto in_namespace = [&] { return open.empty() || open.back() != "{"; };
    const auto in_anonymous = [&] { return !open.empty() && open.back().empty(); };
    const auto path = [&] {
        std::string scopes;
        for (const auto& scope : open)
            if (!scope.empty()) scopes += scope + "::";
        return scopes;
    };
    const auto record = [&] {
        if (named) return;
        named = true;
        const auto tokens = helper_names_tokens(head);
        if (tokens.size() > 3 && tokens[0] == "using" && tokens[2] == "=") {
            // An alias: sources naming the same type so do not clash.
            std::string entity;
            for (std::size_t i = 3; i < tokens.size(); ++i) entity += tokens[i];
            names.emplace(path() + tokens[1], entity);
            return;
        }
        if (tokens.size() > 2 && tokens[0] == "using" && tokens[1] != "namespace" && tokens.back() != "operator" &&
            helper_names_is_identifier(tokens.back())) {
            std::string entity;
            for (std::size_t i = 1; i < tokens.size(); ++i) entity += tokens[i];
            names.emplace(path() + tokens.back(), entity);
            return;
        }
        if (!in_anonymous()) return;
        const auto name = helper_names_declared_name(head);
        if (!name.empty()) names.emplace(path() + name, "");
    };
    const auto reset = [&] {
        head.clear();
        named = false;
        parens = 0;
    };
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (!in_namespace()) {
            // Inside a body: only its braces count.
            if (c == '{') open.emplace_back("{");
            if (c == '}') {
                open.pop_back();
                if (in_namespace()) reset();
            }
            continue;
        }
        if (c == '(') ++parens;
        if (c == ')') --parens;
        if (c == '{') {
            const auto tokens = helper_names_tokens(head);
            if (!tokens.empty() && tokens.back() == "namespace") {
                open.emplace_back("");
                reset();
                continue;
            }
            // A named namespace, also one written as a path ("namespace kv::base {").
            const auto keyword = std::find(tokens.begin(), tokens.end(), "namespace");
            if (keyword != tokens.end() && keyword + 1 != tokens.end()) {
                std::string name;
                for (auto t = keyword + 1; t != tokens.end(); ++t) name += *t;
                open.push_back(name);
                reset();
                continue;
            }
            record();
            open.emplace_back("{");
            continue;
        }
        if (c == '}') {
            if (!open.empty()) open.pop_back();
            reset();
            continue;
        }
        if (c == ';' && parens == 0) {
            record();
            reset();
            continue;
        }
        if (c == '=' && parens == 0 && !named) {
            const char before = i > 0 ? code[i - 1] : ' ';
            const char after = i + 1 < code.size() ? code[i + 1] : ' ';
            const auto tokens = helper_names_tokens(head);
            const bool comparison = after == '=' || before == '=' || before == '!' || before == '<' ||
                                    before == '>' || (!tokens.empty() && tokens.back() == "operator");
            // A default argument of a template header that is still open.
            const bool in_template = !tokens.empty() && tokens[0] == "template" &&
                                     std::count(tokens.begin(), tokens.end(), "<") >
                                         std::count(tokens.begin(), tokens.end(), ">");
            // An alias is recorded at its end, with the type it names.
            const bool alias = tokens.size() == 2 && tokens[0] == "using";
            if (!comparison && !in_template && !alias) record();
        }
        head += c;
    }
    return names;
}

// Every test source of the test program: tests/<area>/**/*.cpp but the servers' library.
std::vector<fs::path> helper_names_test_sources(const fs::path& tests) {
    std::vector<fs::path> sources;
    for (const auto& area : fs::directory_iterator(tests)) {
        if (!area.is_directory() || area.path().filename() == "support") continue;
        for (const auto& entry : fs::recursive_directory_iterator(area.path()))
            if (entry.is_regular_file() && entry.path().extension() == ".cpp") sources.push_back(entry.path());
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

// The sources of one of the program's libraries that build in unity batches: core/src/**.cpp, or
// desktop/src/**.cpp without the window module (a target of its own).
std::vector<fs::path> helper_names_program_sources(const fs::path& top) {
    std::vector<fs::path> sources;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
        if (fs::relative(entry.path(), top).begin()->string() == "window") continue;
        sources.push_back(entry.path());
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

// For each name, the sources declaring it and what it is in each: a source's own helper, or what
// a using-declaration brings in; as a text naming the names that more than one meaning shares.
std::string helper_name_clashes(const std::vector<fs::path>& sources, const fs::path& top) {
    std::map<std::string, std::map<std::string, std::set<std::string>>> meanings_of_name;
    for (const auto& source : sources) {
        std::ifstream in(source, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const auto file = fs::relative(source, top).string();
        for (const auto& [name, entity] : helper_names_of_source(text.str()))
            meanings_of_name[name][entity.empty() ? "helper of " + file : entity].insert(file);
    }
    std::string clashes;
    for (const auto& [name, meanings] : meanings_of_name) {
        if (meanings.size() < 2) continue;
        clashes += name + ":";
        for (const auto& [meaning, files] : meanings) {
            clashes += " " + meaning;
            if (!meaning.starts_with("helper of ")) {
                clashes += " (";
                for (const auto& file : files) clashes += (file == *files.begin() ? "" : " ") + file;
                clashes += ")";
            }
        }
        clashes += "\n";
    }
    return clashes;
}

TEST(HelperNames, TheScanFindsTheHelpersAndWhatUsingDeclarationsBringIn) {
    struct Case {
        const char* source;
        std::map<std::string, std::string> names;
    };
    const std::vector<Case> cases = {
        {"namespace {\nstd::string request(const Send& send, int n = 2) { return \"{\"; }\n}\n", {{"request", ""}}},
        {"namespace { struct Send { int a; }; enum class Kind { a, b }; using Lines = std::vector<int>; }",
         {{"Send", ""}, {"Kind", ""}, {"Lines", "std::vector<int>"}}},
        {"namespace {\nnamespace fs = std::filesystem;\nconst auto reply_lines = [](int x) { return x == 1; };\nconstexpr int limits[] = {1, 2};\n}",
         {{"reply_lines", ""}, {"limits", ""}}},
        {"namespace {\ntemplate <typename T = int>\nT entries(T t) { if (t) { return t; } return {}; }\n}",
         {{"entries", ""}}},
        // Raw strings, comments and directives are no code; macros and operators declare nothing.
        // A using-declaration names what it brings in.
        {"#define X {\nnamespace {\n// void hidden() {\nconst char* text = R\"x({ \"a\": 1 })x\";\n"
         "TEST(Suite, Name) { int inner = 1; }\nbool operator==(A, A) { return true; }\nusing std::string;\n}",
         {{"text", ""}, {"string", "std::string"}}},
        // Outside the anonymous namespace only using-declarations count; inside a named one the name
        // has its path.
        {"int top() { return 1; }\nusing kv::test::write_file;\nusing namespace kv::model;\n"
         "namespace kelvanore { namespace { int write_file(int) { return 1; } } }\n"
         "namespace kelvanore::detail { int other(); }",
         {{"write_file", "kv::test::write_file"}, {"kelvanore::write_file", ""}}},
        // A namespace written as a path.
        {"namespace kv::base {\nnamespace {\nstd::error_code last_error() { return {}; }\n}\n}",
         {{"kv::base::last_error", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_names_of_source(c.source), c.names) << c.source;
}

TEST(HelperNames, NoTwoTestSourcesDeclareTheSameName) {
    const fs::path tests = fs::path(KELVANORE_TEST_DATA);
    const auto sources = helper_names_test_sources(tests);
    ASSERT_GT(sources.size(), 50u);
    const std::string clashes = helper_name_clashes(sources, tests);
    EXPECT_EQ(clashes, "") << "Names declared by several test sources that meet in a unity batch; give each "
                              "helper a name of its own:\n"
                           << clashes;
}

// The program's libraries build in unity batches too: a helper of a source meets those of the
// others of its library in the same namespace (kv::base::{anonymous}::name and its like).
TEST(HelperNames, NoTwoSourcesOfAProgramLibraryDeclareTheSameName) {
    const fs::path root = fs::path(KELVANORE_TEST_DATA).parent_path();
    for (const char* top : {"core/src", "desktop/src"}) {
        const auto sources = helper_names_program_sources(root / top);
        ASSERT_GT(sources.size(), 10u) << top;
        const std::string clashes = helper_name_clashes(sources, root / top);
        EXPECT_EQ(clashes, "") << "Names declared by several sources of " << top
                               << " that meet in a unity batch; give each helper a name of its own:\n"
                               << clashes;
    }
}

}  // namespace
