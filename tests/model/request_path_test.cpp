/*
 * Checks the rules that tie a request path to a file inside a collection folder. Validation works
 * on the text alone, resolving adds the lookup on disk, and the confinement check follows links to
 * see where a path really leads. The comparison helpers work on path components rather than on raw
 * text. Failures are compared as whole AppError values, so code, message and absent detail are all
 * pinned.
 */
#include <gtest/gtest.h>

#include "model/request_path.hpp"
#include "base/app_error.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::base::AppError;
using kv::test::TempFolder;

namespace {
const std::string path_outside = "request path must be relative and stay inside the collection: ";
const std::string extension = "request path must use the .yaml extension: ";
}  // namespace

TEST(RequestPath, Validation) {
    struct Case {
        std::string path;
        std::string message;  // empty: accepted
    };
    // The top-level collection.yaml and environments folder are refused, with or without `./`, but
    // the same names deeper down are accepted. `a/../b.yaml` is refused even though it would end
    // up inside. The explicit lengths keep the embedded NUL: without one, the second such string
    // would be just "a" and get the extension message.
    const Case cases[] = {
        {"collection.yaml", path_outside},
        {"./collection.yaml", path_outside},
        {"environments/dev.yaml", path_outside},
        {"./environments/dev.yaml", path_outside},
        {"../x.yaml", path_outside},
        {"a/../b.yaml", path_outside},
        {"/abs/x.yaml", path_outside},
        {std::string("collection.yaml\0/x.yaml", 24), path_outside},
        {std::string("a\0.yaml", 7), path_outside},
        {"a.json", extension},
        {"a", extension},
        {"", extension},
        {".yaml", extension},
        {"a.YAML", extension},
        {"a.yaml.bak", extension},
        {"a.yaml/", extension},
        {"environments2/a.yaml", ""},
        {"api/environments/dev.yaml", ""},
        {"api/collection.yaml", ""},
        {"a.b.yaml", ""},
        {"./users/get-user.yaml", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = validate_request_path(c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            // Needed before result.error() is read in the next check.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), (AppError{"invalid_path", c.message + kv::base::path_display(c.path), std::nullopt}));
        }
    }
}

TEST(RequestPath, YamlFileNames) {
    for (const char* yes : {"a.yaml", "a.b.yaml", "a..yaml"}) EXPECT_TRUE(is_yaml_file_name(yes)) << yes;
    // The suffix is matched by case and needs a name in front of it, so `.yaml` alone does not
    // count.
    for (const char* no : {"a.yml", "a.YAML", "a.yaml.bak", ".yaml", "..", "yaml", ""}) {
        EXPECT_FALSE(is_yaml_file_name(no)) << no;
    }
}

TEST(RequestPath, Resolve) {
    TempFolder root;
    root.write("users/get.yaml", "x");
    // A folder with a matching name must not pass for a request; it is reported as missing, like a
    // file that is not there.
    fs::create_directories(root / "folder.yaml");
    auto found = resolve_request_path(root.path(), "users/get.yaml");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root / "users/get.yaml");
    for (const char* missing : {"users/none.yaml", "folder.yaml"}) {
        auto r = resolve_request_path(root.path(), missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (AppError{"request_not_found", std::string("request ") + missing + " does not exist",
                                       std::nullopt}));
    }
    // The extension is checked before the disk, since x.txt does not exist either and still gets
    // the extension message.
    EXPECT_EQ(resolve_request_path(root.path(), "x.txt").error().message, extension + "x.txt");
}

TEST(RequestPath, ComparisonsAndOrder) {
    EXPECT_TRUE(same_path("a/b.yaml", "a\\b.yaml"));
    EXPECT_TRUE(same_path("a//b.yaml", "a/b.yaml"));
    EXPECT_FALSE(same_path("a/B.yaml", "a/b.yaml"));
    // Order goes part by part: "a" is a prefix of "a-b.yaml" and so comes first. Comparing the raw
    // text would reverse this, because '-' (0x2D) sorts before '/' (0x2F).
    EXPECT_TRUE(path_parts_less("a/b.yaml", "a-b.yaml"));
    EXPECT_TRUE(path_parts_less("a-b.yaml", "a.yaml"));
    EXPECT_FALSE(path_parts_less("a.yaml", "a/b.yaml"));
    EXPECT_TRUE(path_parts_less("Z.yaml", "a.yaml"));
    EXPECT_TRUE(path_parts_less("z.yaml", "\xc3\xa9.yaml"));  // bytes compare unsigned
    EXPECT_TRUE(path_starts_with("/r/a/b", "/r"));
    // The prefix must end at a component boundary, so /ra is not under /r.
    EXPECT_FALSE(path_starts_with("/ra/b", "/r"));
}

TEST(RequestPath, ConfinementFollowsLinks) {
    TempFolder root, elsewhere;
    fs::create_directory(root / "inside");
    fs::create_directory_symlink(elsewhere.path(), root / "out");
    // A link is not refused as such: this one stays inside the collection, while `out` leads to
    // another folder.
    fs::create_directory_symlink(root / "inside", root / "alias");
    // The target and its parent folder do not exist yet, so the check has to work for files about
    // to be created.
    EXPECT_TRUE(check_inside_collection(root.path(), root / "inside/new/x.yaml", "inside/new/x.yaml"));
    EXPECT_TRUE(check_inside_collection(root.path(), root / "alias/x.yaml", "alias/x.yaml"));
    EXPECT_TRUE(check_inside_collection(root.path(), root / "x.yaml", "x.yaml"));
    auto out = check_inside_collection(root.path(), root / "out/new/x.yaml", "out/new/x.yaml");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (AppError{"invalid_path", path_outside + "out/new/x.yaml", std::nullopt}));
}
