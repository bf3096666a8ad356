/*
 * Exercises saving, renaming and deleting environments as YAML files, on real temporary folders. A
 * fixture seeds a collection folder, the tests call the save and delete functions on it, and then
 * compare the file list, the name held inside a file or the returned error. Steps inside one test
 * share a folder, so a step starts from the files the earlier ones left and their order matters.
 * The central rule is that an environment is found by the name its file holds, while the name of a
 * new file is derived from the environment's name.
 */
#include <gtest/gtest.h>

#include "model/environment_files.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::base::AppError;
using kv::test::names_in;
using kv::test::read_text;
using kv::test::TempFolder;

namespace {

// Seeds only collection.yaml. The environments folder is left out on purpose: it appears with the
// first save or env_file call, and the Delete test depends on its absence.
struct EnvironmentFilesRoot : TempFolder {
    EnvironmentFilesRoot() { write("collection.yaml", "name: Demo\n"); }
    // File name and held name are independent, so a test can build a folder where the two
    // disagree.
    void env_file(const std::string& file, const std::string& name) const {
        write("environments/" + file, "name: " + name + "\n");
    }
    std::vector<std::string> files() const { return names_in(path() / "environments"); }
    // A file that does not parse yields a marker text, so the comparison fails with a readable
    // value and an empty result is not dereferenced.
    std::string name_in(const std::string& file) const {
        auto env = environment_from_yaml(read_text(path() / "environments" / file));
        return env ? env->name : "<unreadable>";
    }
};

Environment env(std::string name) {
    Environment e;
    e.name = std::move(name);
    return e;
}

const AppError required{"invalid_environment", "environment name is required", std::nullopt};

}  // namespace

TEST(EnvironmentFiles, FileNames) {
    // Two spaces give two hyphens, so runs are not collapsed. Outer spaces, as in " Prod ", are
    // trimmed and leave no hyphen.
    EXPECT_EQ(*environment_file_path("/e", "QA  EU"), fs::path("/e/qa--eu.yaml"));
    EXPECT_EQ(*environment_file_path("/e", " Prod "), fs::path("/e/prod.yaml"));
    // The last entry is one non-ASCII character as UTF-8 bytes. A name that leaves nothing for the
    // file name gets the same error as a blank one.
    for (const char* blank : {"", "   ", "!!!", "\xe6\x97\xa5"}) {
        EXPECT_EQ(environment_file_path("/e", blank).error(), required) << blank;
    }
}

TEST(EnvironmentFiles, SaveNewRenameAndRefuse) {
    EnvironmentFilesRoot root;
    ASSERT_TRUE(save_environment_new(root.path(), env("Staging")));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"staging.yaml"}));
    EXPECT_EQ(root.name_in("staging.yaml"), "Staging");

    // "staging!" and "Staging" both map to staging.yaml, so the clash is found through the file
    // name, while the message quotes the name as given.
    EXPECT_EQ(save_environment_new(root.path(), env("staging!")).error(),
              (AppError{"environment_exists", "environment 'staging!' already exists", std::nullopt}));
    EXPECT_EQ(save_environment_new(root.path(), env("Staging")).error().code, "environment_exists");

    // Only the case changes, so the target is the environment's own file and must not count as
    // taken.
    ASSERT_TRUE(save_environment(root.path(), "Staging", env("STAGING")));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"staging.yaml"}));
    EXPECT_EQ(root.name_in("staging.yaml"), "STAGING");

    ASSERT_TRUE(save_environment(root.path(), "STAGING", env("QA")));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"qa.yaml"}));

    root.env_file("live.yaml", "Live");
    const std::string qa_before = read_text(root / "environments/qa.yaml");
    // A refused rename must leave both sides intact: the source is compared as whole text, the
    // target by its name.
    EXPECT_EQ(save_environment(root.path(), "QA", env("Live")).error().code, "environment_exists");
    EXPECT_EQ(read_text(root / "environments/qa.yaml"), qa_before);
    EXPECT_EQ(root.name_in("live.yaml"), "Live");

    // No file holds "Gone", so the save creates a file as if the environment were new.
    ASSERT_TRUE(save_environment(root.path(), "Gone", env("Fresh")));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"fresh.yaml", "live.yaml", "qa.yaml"}));

    // Every missing folder above the environments folder is created.
    ASSERT_TRUE(save_environment_new(root / "new/collection", env("Staging")));
    EXPECT_EQ(names_in(root / "new/collection/environments"), (std::vector<std::string>{"staging.yaml"}));

    EnvironmentFilesRoot other;
    EXPECT_EQ(save_environment_new(other.path(), env("   ")).error(), required);
    // The environments folder is made even though the blank name is refused.
    EXPECT_TRUE(fs::is_directory(other / "environments"));
    // The old name must be usable too; a valid new name does not make up for it.
    EXPECT_EQ(save_environment(other.path(), "", env("Ok")).error(), required);
}

TEST(EnvironmentFiles, FoundByTheNameTheyHold) {
    // a.yaml holds Staging; staging.yaml holds another environment.
    EnvironmentFilesRoot root;
    root.env_file("a.yaml", "Staging");
    root.env_file("staging.yaml", "Other");

    // The lookup picks a.yaml by its content. Going by file name would have replaced staging.yaml,
    // which holds "Other".
    ASSERT_TRUE(save_environment(root.path(), "Staging", env("Live")));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"live.yaml", "staging.yaml"}));
    EXPECT_EQ(root.name_in("staging.yaml"), "Other");

    root.env_file("b.yaml", "Beta");
    ASSERT_TRUE(save_environment(root.path(), "Beta", env("Beta")));  // edited in its own file
    EXPECT_EQ(root.name_in("b.yaml"), "Beta");
    EXPECT_FALSE(fs::exists(root / "environments/beta.yaml"));

    // No file holds "Staging" any more, and the file named after it belongs to "Other".
    EXPECT_EQ(save_environment(root.path(), "Staging", env("Staging")).error().code, "environment_exists");
    // Deleting succeeds because nothing holds the name, and it does not fall back to the file
    // called staging.yaml.
    ASSERT_TRUE(delete_environment(root.path(), "Staging"));
    EXPECT_EQ(root.name_in("staging.yaml"), "Other");

    ASSERT_TRUE(delete_environment(root.path(), "Other"));
    ASSERT_TRUE(delete_environment(root.path(), "Beta"));
    EXPECT_EQ(root.files(), (std::vector<std::string>{"live.yaml"}));
}

TEST(EnvironmentFiles, Delete) {
    EnvironmentFilesRoot root;
    EXPECT_TRUE(delete_environment(root.path(), "Nothing"));  // no environments folder
    EXPECT_FALSE(fs::exists(root / "environments"));
    ASSERT_TRUE(save_environment_new(root.path(), env("Dev")));
    EXPECT_TRUE(delete_environment(root.path(), "Missing"));
    ASSERT_TRUE(delete_environment(root.path(), "Dev"));
    EXPECT_TRUE(root.files().empty());
    EXPECT_EQ(delete_environment(root.path(), " ").error(), required);
    // Missing folders on the way count as nothing to delete, the collection folder included.
    EXPECT_TRUE(delete_environment(root / "gone", "Dev"));
    EXPECT_FALSE(fs::exists(root / "gone"));

    TempFolder elsewhere;
    elsewhere.write("dev.yaml", "name: Dev\n");
    EnvironmentFilesRoot linked;
    // The link target has a dev.yaml that a delete following the link would remove; the final file
    // list proves that neither call reached it.
    fs::create_directory_symlink(elsewhere.path(), linked / "environments");
    EXPECT_EQ(delete_environment(linked.path(), "Dev").error().code, "invalid_path");
    EXPECT_EQ(save_environment_new(linked.path(), env("New")).error().code, "invalid_path");
    EXPECT_EQ(names_in(elsewhere.path()), (std::vector<std::string>{"dev.yaml"}));
}
