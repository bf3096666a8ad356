// What the writers write, the loader reads: no collection, request or environment file larger
// than the loader takes is written, by a save or by an import.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

json request_named(const std::string& name) { return {{"name", name}, {"method", "GET"}, {"url", "http://x"}}; }

// Every entry below `folder`, with the contents of its files.
std::vector<std::string> entries_with_contents(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string line = fs::relative(it->path(), folder).string();
        if (it->is_regular_file()) line += " = " + read_file(it->path());
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A request file larger than the loader takes is refused before it is written, and the
// collection opens as before; an import of such a request publishes nothing.
TEST(ModelFileLimit, NoWriterWritesAFileTheLoaderRefuses) {
    InProcess app;
    const fs::path ws = app.collections();
    auto created = app.call("collection_create", {{"root", ws.string()}, {"name", "Api"}});
    ASSERT_TRUE(created.ok) << created.value;
    const fs::path api = created.value.at("root").get<std::string>();
    const std::string body((std::size_t{64} << 20) + 4096, 'b');
    json request = request_named("Big");
    request["body"] = {{"type", "raw"}, {"content", body}};
    auto saved = app.call("request_save", {{"root", api.string()}, {"requestPath", "big.yaml"}, {"request", request}});
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.value, kv::test::app_error("io_error", "cannot access " + (api / "big.yaml").string(),
                                               "file is larger than 64 MiB"));
    EXPECT_FALSE(fs::exists(api / "big.yaml"));
    auto opened = app.call("collection_open", {{"root", api.string()}});
    EXPECT_TRUE(opened.ok) << opened.value;

    // The same request in a Postman collection: the import fails, and nothing is published.
    const json postman = {
        {"info", {{"name", "Big"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
        {"item", json::array({{{"name", "big"},
                               {"request", {{"method", "POST"},
                                            {"url", "https://api.test/big"},
                                            {"body", {{"mode", "raw"}, {"raw", body}}}}}}})}};
    const fs::path source = app.home() / "big.postman.json";
    write_file(source, postman.dump());
    const auto before = entries_with_contents(ws);
    auto imported = app.call("import_file", {{"sourcePath", source.string()}, {"root", ws.string()}});
    EXPECT_FALSE(imported.ok);
    EXPECT_EQ(imported.value.at("detail"), "file is larger than 64 MiB") << imported.value;
    EXPECT_EQ(entries_with_contents(ws), before);
}
