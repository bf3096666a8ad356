// Libraries as bundlers write them run through the host as they run in node and in the engine
// without the limits. scripts/setup installs tests/script/bundles from its lock file (esbuild,
// rollup, webpack and the libraries); build.mjs bundles each library entry in CommonJS, IIFE and
// UMD forms, plain and minified (the rollup bundles' minified code as terser wrote it, stored in
// bundles/minified), and with webpack in development and production mode, and runs each bundle
// in node. One entry is text as people paste it: characters of every plane in names, strings,
// templates, regular expressions and comments, lone surrogates, code made at run time of them. Each bundle then runs here as a
// pre-request script through a real host process, and in the engine's own shell with the
// same prelude and wrapper uninstrumented (plain_run.js); all three must log the same lines.

#include "script/script_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"

using namespace kv::script;

namespace {

// What a command prints on its standard output, and whether it ended with status 0.
bool bundle_command_output(const std::string& command, std::string& printed) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) printed.append(chunk, n);
    return ::pclose(pipe) == 0;
}

std::vector<std::string> logged_texts(const Output& output) {
    std::vector<std::string> texts;
    for (const auto& line : output.log) texts.push_back(line.text);
    return texts;
}

}  // namespace

TEST(BundleCorpus, BundledLibrariesRunAsInNodeAndWithoutTheLimits) {
    const std::string bundles = std::string(KELVANORE_TEST_DATA) + "/script/bundles";
    kv::test::TempFolder folder;
    const std::string built = (folder.path() / "bundles.json").string();
    std::string printed;
    ASSERT_TRUE(bundle_command_output(std::string(KELVANORE_NODE) + " " + bundles + "/build.mjs " + built + " 2>&1", printed))
        << "the bundles were not built (scripts/setup installs " << bundles << "):\n" << printed.substr(0, 4000);
    nlohmann::json made;
    {
        std::ifstream in(built, std::ios::binary);
        made = nlohmann::json::parse(in);
    }
    const auto names = made.at("names").get<std::vector<std::string>>();
    const auto scripts = made.at("scripts").get<std::vector<std::string>>();
    const auto in_node = made.at("node").get<std::vector<std::vector<std::string>>>();
    // Six entries (five libraries, and text of every plane with an XML library), each bundled by
    // esbuild and rollup in five forms and by webpack in two modes.
    ASSERT_EQ(scripts.size(), 72u);
    ASSERT_EQ(names.size(), scripts.size());
    ASSERT_EQ(in_node.size(), scripts.size());
    // A bundle whose minified code is not stored was minified afresh, and the comparisons below
    // still hold for it; the stored code is out of date and is written again with --update.
    EXPECT_EQ(made.at("stale"), nlohmann::json::array())
        << "bundles/minified is out of date for these bundles: run node " << bundles
        << "/build.mjs --update /tmp/bundles.json and commit bundles/minified";

    const ScriptVariables variables;
    const ScriptRequest request{"http://h.test/", "GET", {}, std::nullopt, "auto"};
    const ScriptInput input{ScriptKind::pre, "bundles", &variables, &request, nullptr};
    const std::string input_json = write_script_input_json(input).value();
    const std::string runs = (folder.path() / "runs.json").string();
    std::ofstream(runs, std::ios::binary) << nlohmann::json{{"input", input_json}, {"scripts", scripts}}.dump();
    printed.clear();
    ASSERT_TRUE(bundle_command_output(std::string(KELVANORE_JS_SHELL) + " " + KELVANORE_TEST_DATA + "/script/plain_run.js " +
                                          KELVANORE_TEST_DATA + "/../core/src/script/script_prelude.js " + runs,
                                      printed))
        << printed.substr(0, 2000);
    std::vector<std::string> plain;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) plain.push_back(nlohmann::json::parse(line).get<std::string>());
    ASSERT_EQ(plain.size(), scripts.size());

    for (std::size_t i = 0; i < scripts.size(); ++i) {
        ASSERT_EQ(in_node[i].size(), 1u) << names[i];
        auto uninstrumented = read_output_text(plain[i]);
        ASSERT_TRUE(uninstrumented) << names[i] << ": " << plain[i].substr(0, 500);
        EXPECT_FALSE(uninstrumented->error) << names[i] << ": " << *uninstrumented->error;
        EXPECT_EQ(logged_texts(*uninstrumented), in_node[i]) << names[i];
        auto instrumented = run_script_engine("bundle", scripts[i], input);
        ASSERT_TRUE(instrumented) << names[i] << ": " << instrumented.error().message;
        EXPECT_FALSE(instrumented->error) << names[i] << ": " << *instrumented->error;
        EXPECT_EQ(logged_texts(*instrumented), in_node[i]) << names[i];
    }
}
