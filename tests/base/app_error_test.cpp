/*
 * Pins the exact wording of errors and read messages, the path checks, and the repair of broken
 * UTF-8. Most expectations compare whole literal strings, so changing one character of a message
 * fails a test. The path checks run on real entries in a temporary folder and return either a path
 * or an error with a code, message and detail. The tests share no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/app_error.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::base;

TEST(AppError, UserAndDisplayTexts) {
    EXPECT_EQ(app_error_text(app_error_new("io_error", "cannot access x")), "cannot access x");
    EXPECT_EQ(app_error_text(app_error_with_detail("io_error", "cannot access x", "denied")), "cannot access x: denied");
    // The display form leads with the code and drops the detail; the text form does the reverse.
    EXPECT_EQ(app_error_display(app_error_with_detail("io_error", "cannot access x", "denied")), "io_error: cannot access x");
}

TEST(PathChecks, ErrorsInStepOrder) {
    const kv::test::TempFolder temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "file.txt") << "x";
    // Errors about the wrong kind of entry name the resolved path, which differs from `dir` if the
    // temporary folder is reached through a link. The error for a missing path repeats the input
    // instead.
    const fs::path canon = fs::canonical(dir);

    auto rel = require_existing_dir("sub");
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error(), app_error_new("invalid_path", "path must be absolute"));

    auto missing = require_existing_dir((dir / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "io_error");
    EXPECT_EQ(missing.error().message, "cannot access " + (dir / "nope").string());
    EXPECT_EQ(missing.error().detail, "No such file or directory (os error 2)");

    auto not_dir = require_existing_dir((dir / "file.txt").string());
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().message, (canon / "file.txt").string() + " is not a directory");

    auto not_file = require_existing_file((dir / "sub").string());
    ASSERT_FALSE(not_file);
    EXPECT_EQ(not_file.error().message, (canon / "sub").string() + " is not a file");

    // Path comparison tells "sub/" from "sub", so a trailing slash left in the result would fail
    // here.
    for (const std::string& form : {(dir / "sub/").string(), (dir / "sub/.").string(), (dir / "sub/../sub").string()}) {
        auto ok = require_existing_dir(form);
        ASSERT_TRUE(ok) << form;
        EXPECT_EQ(*ok, canon / "sub");
    }

    // A NUL byte would make the system call see a shorter, different path.
    std::string with_nul = dir.string() + std::string("\0/sub", 5);
    // The explicit length 5 keeps the NUL and the "/sub" after it; cut at the NUL, the path would
    // name the existing folder and pass.
    auto nul = require_existing_dir(with_nul);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code, "io_error");
}

TEST(PathChecks, ForwardSlashes) {
    EXPECT_EQ(to_forward_slashes(fs::path("a\\b\\c.yaml")), "a/b/c.yaml");
    EXPECT_EQ(to_forward_slashes(fs::path("a/b/c.yaml")), "a/b/c.yaml");
    // 0xFF can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(to_forward_slashes(fs::path(std::string("a\xff.yaml"))), "a\xEF\xBF\xBD.yaml");
}

TEST(ReadMessages, DescriptionsAndVariantLists) {
    EXPECT_EQ(describe_null(Dialect::json), "null");
    EXPECT_EQ(describe_null(Dialect::yaml), "unit value");
    // The ".0" stays, which keeps a whole float distinct from an integer.
    EXPECT_EQ(describe_float(1.0), "floating point `1.0`");
    EXPECT_EQ(describe_float(1.5), "floating point `1.5`");
    EXPECT_EQ(describe_integer(std::int64_t{-5}), "integer `-5`");
    EXPECT_EQ(describe_string("a\"b"), "string \"a\\\"b\"");
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"examples", "passthrough"};
    const std::string_view three[] = {"mock", "hybrid", "passthrough"};
    // The wording depends on the count: one name stands alone, two are joined by "or", three
    // follow "one of".
    EXPECT_EQ(expected_variant_list(one), "`a`");
    EXPECT_EQ(msg_unknown_variant("x", two), "unknown variant `x`, expected `examples` or `passthrough`");
    EXPECT_EQ(msg_unknown_variant("Mock", three), "unknown variant `Mock`, expected one of `mock`, `hybrid`, `passthrough`");
}

TEST(Text, LossyUtf8AndTrim) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one replacement
    // No-break space (C2 A0) and ideographic space (E3 80 80) are trimmed too; the inner space
    // stays.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0 x y\t\n\xE3\x80\x80"), "x y");
    EXPECT_TRUE(is_blank(" \t\xE2\x80\xA8"));
}
