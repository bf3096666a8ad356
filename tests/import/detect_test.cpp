/*
 * Feeds sample texts to the format detection and checks that content alone, with no file name,
 * decides the result. Tables pair accepted texts with their format, and refused texts all have to
 * give one shared error. JSON samples then go on into the importer with the detected format, so
 * both steps must accept the same text. The last test covers a format that is detected but not
 * imported.
 */
#include "import/detect.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace kv;
using import::ImportFormat;

// Compared as a whole, so a change to the code, the message or the empty last member fails each
// refused case.
const base::AppError unknown{"unknown_format",
                             "cannot detect format (supported: Postman v2.x collection or environment, OpenAPI 3, "
                             "Swagger 2.0, Insomnia v4/v5, Bruno .bru request, cURL)",
                             std::nullopt};

TEST(DetectImportFormat, Formats) {
    struct Case { const char* text; ImportFormat format; };
    // Blanks before curl may include a no-break space, and the word must end at a blank or at the
    // end of the text. The unquoted 3.1.0 still reads as a string in YAML, because two dots make
    // no number.
    const Case cases[] = {
        {"curl https://h", ImportFormat::curl},
        {" \n\t\u00a0curl https://h", ImportFormat::curl},
        {"curl\thttps://h", ImportFormat::curl},
        {"curl", ImportFormat::curl},
        {"meta {\n  name: A\n}\n\nget {\n  url: https://h\n}\n", ImportFormat::bruno_request},
        // A .bru text that also reads as YAML is still a Bruno request.
        {"post {\n}\n", ImportFormat::bruno_request},
        {"openapi: 3.1.0\npaths: {}\n", ImportFormat::openapi},
        {"{\"openapi\": \"3.0.3\", \"info\": {\"schema\": \"postman\"}}", ImportFormat::openapi},
        {"swagger: '2.0'\n", ImportFormat::openapi},
        {"openapi: !x '3.0'\n", ImportFormat::openapi},
        {"{\"_type\": \"export\", \"resources\": []}", ImportFormat::insomnia},
        {"type: collection.insomnia.rest/5.0\n", ImportFormat::insomnia},
        {"{\"info\": {\"schema\": \"https://schema.getpostman.com/json/collection/v2.1.0/collection.json\"}}",
         ImportFormat::postman_collection},
        {"{\"_postman_variable_scope\": null}", ImportFormat::postman_environment},
        {"{\"name\": \"e\", \"values\": []}", ImportFormat::postman_environment},
    };
    for (const auto& c : cases) {
        auto f = import::detect_import_format(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(*f, c.format) << c.text;
    }
}

TEST(DetectImportFormat, Unknown) {
    // Unquoted 3.1 and 2.0 are YAML numbers, not version strings, so they do not match. An extra
    // item key rules out the environment that name and values alone would give.
    const char* cases[] = {
        "",
        "   ",
        "CURL https://h",
        "curl\nhttps://h",
        "curlx",
        "openapi: 3.1\n",
        "swagger: 2.0\n",
        "{\"openapi\": 3}",
        "{\"name\": \"e\", \"values\": [], \"item\": []}",
        "{\"info\": {\"schema\": \"other\"}}",
        "[1, 2]",
        "a: [",
        "a: 1\na: 2\n",
    };
    for (const char* text : cases) {
        auto f = import::detect_import_format(text);
        ASSERT_FALSE(f) << text;
        EXPECT_EQ(f.error(), unknown) << text;
    }
}

// JSON strings may hold characters that YAML refuses: DEL, C1 controls and U+FFFE.
TEST(DetectImportFormat, JsonTextIsReadAsJson) {
    struct Case { std::string text; ImportFormat format; };
    // Written as UTF-8 bytes. Each hex escape ends its literal, since a hex digit right after it
    // would be read as part of the escape.
    const std::string odd[] = {"a\x7f", "a\xc2\x86", "a\xef\xbf\xbe"};
    for (const std::string& name : odd) {
        const Case cases[] = {
            {"{\"openapi\": \"3.0.0\", \"info\": {\"title\": \"" + name + "\"}, \"paths\": {}}", ImportFormat::openapi},
            {"{\"info\": {\"name\": \"" + name +
                 "\", \"schema\": \"https://schema.getpostman.com/json/collection/v2.1.0/\"}, \"item\": []}",
             ImportFormat::postman_collection},
            {"{\"_type\": \"export\", \"resources\": [{\"_type\": \"workspace\", \"_id\": \"w\", \"name\": \"" + name +
                 "\"}]}",
             ImportFormat::insomnia},
        };
        for (const Case& c : cases) {
            auto f = import::detect_import_format(c.text);
            ASSERT_TRUE(f) << c.text;
            EXPECT_EQ(*f, c.format) << c.text;
            // The name has to come back byte for byte, which also proves that the importer does
            // not fall back to a YAML reading.
            auto imported = import::import_text(*f, c.text);
            ASSERT_TRUE(imported) << c.text << ": " << imported.error().message;
            EXPECT_EQ(imported->name, name) << c.text;
        }
    }
}

TEST(ImportText, PostmanEnvironmentIsRefused) {
    auto r = import::import_text(ImportFormat::postman_environment, "{\"name\": \"e\", \"values\": []}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (base::AppError{"import_error",
                                         "this file is a Postman environment: use Import environment on the target "
                                         "collection",
                                         std::nullopt}));
}

}  // namespace
