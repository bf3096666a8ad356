// Settings and sync configuration: reading rules, the file text, the compact reply and saving.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "settings/settings_json.hpp"
#include "support/temp_folder.hpp"

namespace {

using kv::settings::AppSettings;
using kv::settings::AutoMode;
using kv::settings::GitRemote;
using kv::settings::S3Remote;
using kv::settings::SyncConfigDto;
using kv::settings::TlsProfile;
using kv::settings::WorkspaceConfig;
using nlohmann::json;

// Folds both outcomes into one string, so a table row needs a single expected column: "<read>" for
// success, otherwise the exact error text. The row's text must itself be well-formed JSON, because
// json::parse throws on anything else before the reader is called.
template <class F>
std::string settings_json_error_of(F reader, const char* text) {
    auto r = reader(json::parse(text));
    return r ? std::string("<read>") : r.error();
}

// Both roots and the single workspace share `folder`, and the workspace has no sync configuration,
// so the written text has no "sync" member for it.
AppSettings default_settings(const std::string& folder) {
    AppSettings s;
    s.collections_root = folder;
    s.active_workspace_root = folder;
    s.workspaces.push_back(WorkspaceConfig{"Personal", folder, std::nullopt});
    return s;
}

// The fields are filled by position, in the same order in which they are later written: endpoint,
// region, bucket, prefix, accessKeyId, secretRef, pathStyle. Several neighbours are plain strings,
// so swapping two of them would still compile.
S3Remote sample_s3() {
    return S3Remote{"https://s3.example.com", "eu-west-1", "team", "ws/a", "AKID", "kelvanore/sync/team/AKID", true};
}

// The whole text is compared, so member order, the two-space indent, the inline "[]" for an empty
// list and the lack of a final newline are all fixed by this test.
TEST(SettingsJsonTest, DefaultSettingsFileText) {
    AppSettings s = default_settings("/home/u/Kelvanore");
    EXPECT_EQ(kv::settings::settings_file_json(s),
              "{\n"
              "  \"collectionsRoot\": \"/home/u/Kelvanore\",\n"
              "  \"activeWorkspaceRoot\": \"/home/u/Kelvanore\",\n"
              "  \"workspaces\": [\n"
              "    {\n"
              "      \"name\": \"Personal\",\n"
              "      \"root\": \"/home/u/Kelvanore\"\n"
              "    }\n"
              "  ],\n"
              "  \"tlsProfiles\": [],\n"
              "  \"onboardingComplete\": false\n"
              "}");
    // The compact form keeps the same member order as the file text and differs only in
    // whitespace.
    EXPECT_EQ(kv::settings::app_settings_to_json(s),
              R"({"collectionsRoot":"/home/u/Kelvanore","activeWorkspaceRoot":"/home/u/Kelvanore",)"
              R"("workspaces":[{"name":"Personal","root":"/home/u/Kelvanore"}],"tlsProfiles":[],"onboardingComplete":false})");
}

TEST(SettingsJsonTest, SyncAndTlsWriting) {
    AppSettings s = default_settings("C:\\Users\\Zoë");
    s.workspaces.push_back(WorkspaceConfig{"Git", "/g", SyncConfigDto{AutoMode::pull, GitRemote{}}});
    s.workspaces.push_back(WorkspaceConfig{"S3", "/s", SyncConfigDto{AutoMode::check, sample_s3()}});
    // These two profiles differ in their last field: with nullopt "rootCaPath" is left out, while
    // an empty string is written as "". Merging the two cases would lose the difference when the
    // file is read back.
    s.tls_profiles.push_back(TlsProfile{"*.corp", "/c.pem", "/k.pem", std::nullopt});
    s.tls_profiles.push_back(TlsProfile{"api", "/c.pem", "/k.pem", ""});
    s.onboarding_complete = true;
    EXPECT_EQ(kv::settings::app_settings_to_json(s),
              R"({"collectionsRoot":"C:\\Users\\Zoë","activeWorkspaceRoot":"C:\\Users\\Zoë","workspaces":[)"
              R"({"name":"Personal","root":"C:\\Users\\Zoë"},)"
              R"({"name":"Git","root":"/g","sync":{"auto":"pull","kind":"git"}},)"
              R"({"name":"S3","root":"/s","sync":{"auto":"check","kind":"s3","endpoint":"https://s3.example.com",)"
              R"("region":"eu-west-1","bucket":"team","prefix":"ws/a","accessKeyId":"AKID",)"
              R"("secretRef":"kelvanore/sync/team/AKID","pathStyle":true}}],)"
              R"("tlsProfiles":[{"domain":"*.corp","certificatePath":"/c.pem","privateKeyPath":"/k.pem"},)"
              R"({"domain":"api","certificatePath":"/c.pem","privateKeyPath":"/k.pem","rootCaPath":""}],)"
              R"("onboardingComplete":true})");
    // The file text is the same document; it reads back to the same record.
    std::string file = kv::settings::settings_file_json(s);
    // The six leading spaces place "sync" inside a workspace entry, and the closing brace without
    // a comma shows that it is the entry's last member.
    EXPECT_NE(file.find("      \"sync\": {\n        \"auto\": \"pull\",\n        \"kind\": \"git\"\n      }\n"),
              std::string::npos);
    EXPECT_EQ(kv::settings::app_settings_from_value(json::parse(file)).value(), s);
}

TEST(SettingsJsonTest, AppSettingsReading) {
    using kv::settings::app_settings_from_value;
    // No member of the top-level record is required, so an empty object and an empty array both
    // give the default record.
    EXPECT_EQ(app_settings_from_value(json::object()).value(), AppSettings{});
    EXPECT_EQ(app_settings_from_value(json::array()).value(), AppSettings{});
    struct Case {
        const char* text;
        const char* expected;
    };
    // Unknown members are ignored, but a known member set to null is a type error and not the same
    // as a missing one. In the row with two faults the error is about `2`, so activeWorkspaceRoot
    // is judged before workspaces although it comes later in the text. The record has five fields,
    // so a sixth array element is refused for its length.
    const Case cases[] = {
        {R"({"future":{"x":1},"collectionsRoot":"/c"})", "<read>"},
        {R"({"workspaces":null})", "invalid type: null, expected a sequence"},
        {R"({"onboardingComplete":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"collectionsRoot":null})", "invalid type: null, expected a string"},
        {R"({"workspaces":[{"name":"a"}]})", "missing field `root`"},
        {R"({"workspaces":[{"name":"a","root":"/a"},{"root":"/b"}]})", "missing field `name`"},
        {R"({"workspaces":[{"name":1}],"activeWorkspaceRoot":2})", "invalid type: integer `2`, expected a string"},
        {R"(["/c","/c",[],[],true,1])", "invalid length 6, expected fewer elements in array"},
        {R"("settings")", "invalid type: string \"settings\", expected struct AppSettings"},
        {R"({"tlsProfiles":[{}]})", "missing field `domain`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_json_error_of(app_settings_from_value, c.text), c.expected);
    }
    // An array fills the fields by position. Two elements set the two roots, and the remaining
    // fields keep their defaults.
    auto partial = app_settings_from_value(json::parse(R"(["/c", "/w"])")).value();
    EXPECT_EQ(partial.active_workspace_root, "/w");
    EXPECT_TRUE(partial.workspaces.empty());
}

TEST(SettingsJsonTest, WorkspaceAndTlsProfileReading) {
    using kv::settings::tls_profile_from_value;
    using kv::settings::workspace_config_from_value;
    struct Case {
        std::expected<WorkspaceConfig, std::string> (*reader)(const json&);
        const char* text;
        const char* expected;
    };
    // As an array a workspace needs at least its name and root; the third element, sync, may be
    // left out. So one element fails with "invalid length 1", two are read, and four are too many.
    // In the object form, a null sync is accepted like an absent one, but any other value must be
    // a valid sync object.
    const Case workspace_cases[] = {
        {workspace_config_from_value, R"({"name":"a","root":"/a","sync":null})", "<read>"},
        {workspace_config_from_value, R"({"name":"a","root":"/a","sync":[]})", "invalid type: sequence, expected struct SyncConfigDto"},
        {workspace_config_from_value, R"({"name":"a","root":"/a","sync":{"kind":"git"}})", "missing field `auto`"},
        {workspace_config_from_value, R"(["a","/a"])", "<read>"},
        {workspace_config_from_value, R"(["a"])", "invalid length 1, expected struct WorkspaceConfig with 3 elements"},
        {workspace_config_from_value, R"(["a","/a",null,4])", "invalid length 4, expected fewer elements in array"},
        {workspace_config_from_value, R"(7)", "invalid type: integer `7`, expected struct WorkspaceConfig"},
    };
    for (const Case& c : workspace_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_json_error_of(c.reader, c.text), c.expected);
    }
    struct TlsCase {
        const char* text;
        const char* expected;
    };
    // Three of the four fields are required, so an array of three is read and one of two is
    // refused. In the object form the missing field is named instead of the length.
    const TlsCase tls_cases[] = {
        {R"(["d","c","k"])", "<read>"},
        {R"(["d","c"])", "invalid length 2, expected struct TlsProfile with 4 elements"},
        {R"(["d","c","k",null,5])", "invalid length 5, expected fewer elements in array"},
        {R"({"domain":"d","privateKeyPath":"k"})", "missing field `certificatePath`"},
        {R"("d")", "invalid type: string \"d\", expected struct TlsProfile"},
    };
    for (const TlsCase& c : tls_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_json_error_of(tls_profile_from_value, c.text), c.expected);
    }
    // Null reads as no value, while the empty string stays a present, empty path. This matches the
    // writer, which omits the first and writes the second.
    EXPECT_EQ(tls_profile_from_value(json::parse(R"({"domain":"d","certificatePath":"c","privateKeyPath":"k","rootCaPath":null})"))->root_ca_path,
              std::nullopt);
    EXPECT_EQ(tls_profile_from_value(json::parse(R"({"domain":"d","certificatePath":"c","privateKeyPath":"k","rootCaPath":""})"))->root_ca_path,
              std::optional<std::string>(""));
    // The generic read_json must reach the same rules as the named reader. The parentheses around
    // the expected profile are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(kv::base::read_json<TlsProfile>(json::parse(R"(["d","c","k"])")).value(), (TlsProfile{"d", "c", "k", std::nullopt}));
}

TEST(SyncConfigJsonTest, Reading) {
    using kv::settings::sync_config_from_value;
    struct Case {
        const char* text;
        const char* expected;
    };
    // The order of checks decides which error is seen. `auto` comes first, then `kind`, then the
    // members of the chosen remote. Among the s3 members a wrong type wins over a missing one:
    // with "bucket":5 the absent region is not reported. `kind` takes a name or an index, so 2 is
    // out of range, while -1, 1.0 and a map are refused as types. Names match by exact case, and
    // the sync object has no array form.
    const Case cases[] = {
        {R"({"kind":"git"})", "missing field `auto`"},
        {R"({"auto":"off"})", "missing field `kind`"},
        {R"({})", "missing field `auto`"},
        {R"({"kind":5})", "missing field `auto`"},  // the remote is judged only after `auto`
        {R"({"auto":"Pull","kind":"git"})", "unknown variant `Pull`, expected one of `off`, `check`, `pull`"},
        {R"({"auto":null,"kind":"git"})", "invalid type: null, expected string or map"},
        {R"({"auto":"off","kind":"S3"})", "unknown variant `S3`, expected `git` or `s3`"},
        {R"({"auto":"off","kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"auto":"off","kind":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"auto":"off","kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"auto":"off","kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"auto":"off","kind":{"s3":null}})", "invalid type: map, expected variant identifier"},
        {R"({"auto":"off","kind":"s3","endpoint":"e","region":"r","bucket":"b","accessKeyId":"a"})", "missing field `prefix`"},
        {R"({"auto":"off","kind":"s3","prefix":"p","accessKeyId":"a"})", "missing field `endpoint`"},
        {R"({"auto":"off","kind":"s3","bucket":5,"endpoint":"e"})", "invalid type: integer `5`, expected a string"},
        {R"({"auto":"off","kind":"s3","secretRef":null})", "invalid type: null, expected a string"},
        {R"({"auto":"off","kind":"s3","pathStyle":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"(["off","git"])", "invalid type: sequence, expected struct SyncConfigDto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_json_error_of(sync_config_from_value, c.text), c.expected);
    }
}

TEST(SyncConfigJsonTest, ReadsAndWritesBack) {
    using kv::settings::sync_config_from_value;
    // value() throws if writing fails, which gtest reports as a failure of this test.
    auto to_text = [](const SyncConfigDto& d) { return kv::base::to_json_text(d).value(); };
    struct Case {
        const char* text;
        const char* written;
    };
    // Input may be loose, but the output has one fixed form. The map {"pull":null} becomes "pull",
    // index 0 becomes "git" and index 1 becomes "s3". Members that belong to s3 are dropped when
    // the kind is git. A missing secretRef reads as an empty string and is then written out, and
    // the members come out in field order whatever their order in the input.
    const Case cases[] = {
        {R"({"auto":"check","kind":"git"})", R"({"auto":"check","kind":"git"})"},
        {R"({"auto":{"pull":null},"kind":0,"endpoint":"e","bucket":"b","pathStyle":true})", R"({"auto":"pull","kind":"git"})"},
        {R"({"pathStyle":false,"kind":1,"auto":"off","endpoint":"e","region":"r","bucket":"b","prefix":"","accessKeyId":"a"})",
         R"({"auto":"off","kind":"s3","endpoint":"e","region":"r","bucket":"b","prefix":"","accessKeyId":"a","secretRef":"","pathStyle":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = sync_config_from_value(json::parse(c.text));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(to_text(*r), c.written);
    }
    // The full s3 remote must survive writing and reading through both the named reader and the
    // generic read_json.
    SyncConfigDto s3{AutoMode::check, sample_s3()};
    EXPECT_EQ(sync_config_from_value(json::parse(to_text(s3))).value(), s3);
    EXPECT_EQ(kv::base::read_json<SyncConfigDto>(json::parse(to_text(s3))).value(), s3);
}

// Here the mode readers are called directly, without a surrounding sync object. A name must match
// by exact case, and a map must have a single key, so "{}" is refused. Unlike `kind`, the mode has
// no index form, so the number 3 is a type error.
TEST(SyncConfigJsonTest, AutoModeReaders) {
    EXPECT_EQ(kv::settings::auto_mode_from_name("check").value(), AutoMode::check);
    EXPECT_EQ(kv::settings::auto_mode_from_name("PULL").error(), "unknown variant `PULL`, expected one of `off`, `check`, `pull`");
    EXPECT_EQ(kv::settings::deserialize_auto_mode(json::parse(R"({"pull":null})")).value(), AutoMode::pull);
    EXPECT_EQ(kv::settings::deserialize_auto_mode(json::parse("{}")).error(), "invalid value: map, expected map with a single key");
    EXPECT_EQ(kv::settings::deserialize_auto_mode(json(3)).error(), "invalid type: integer `3`, expected string or map");
    // Read from the members set aside, the tag also takes the variant's index.
    EXPECT_TRUE(std::holds_alternative<S3Remote>(
        kv::settings::remote_config_from_members(json::parse(R"({"kind":1,"endpoint":"e","region":"r","bucket":"b","prefix":"p","accessKeyId":"a"})"))
            .value()));
}

// gtest builds a new fixture object for each test, so each one has its own `folder_` and entries
// left by one test cannot disturb the counts in another.
class SaveSettingsTest : public ::testing::Test {
protected:
    kv::test::TempFolder folder_;
    // This must stay below `folder_`: members are initialised in declaration order, and the path
    // is taken from the folder object.
    const std::filesystem::path& dir_ = folder_.path();
    // Binary mode keeps the bytes as they are on disk, with no newline translation, so the result
    // can be compared exactly with the settings text. A file that cannot be opened gives an empty
    // string, which then fails the comparison.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(SaveSettingsTest, ReplacesTheFileWithTheFileText) {
    auto path = dir_ / "settings.json";
    {
        // The old content is much longer than the new text, so a save that wrote over it without
        // cutting the file would leave trailing x's and fail the comparison. The unnamed stream is
        // destroyed at the end of the statement, which flushes and closes the file before the save
        // starts.
        std::ofstream(path) << std::string(5000, 'x');
    }
    AppSettings s = default_settings("/data");
    ASSERT_TRUE(kv::settings::save_settings(path, s));
    EXPECT_EQ(read(path), kv::settings::settings_file_json(s));
    // The second save replaces a file that the first one wrote, with a changed flag so that a save
    // which did nothing would be noticed.
    s.onboarding_complete = true;
    ASSERT_TRUE(kv::settings::save_settings(path, s));
    EXPECT_EQ(read(path), kv::settings::settings_file_json(s));
    // Only settings.json is left in the folder: no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(SaveSettingsTest, FailureIsAnIoErrorForTheSettingsPath) {
    // The parent folder does not exist, and saving is expected to fail instead of creating it.
    auto path = dir_ / "missing-folder" / "settings.json";
    auto r = kv::settings::save_settings(path, AppSettings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io_error");
    // The message must name the settings path the caller passed in, not that of a temporary file.
    EXPECT_EQ(r.error().message, "cannot access " + path.string());
    // A folder standing where the file should be: the rename fails and the temporary file goes.
    auto blocked = dir_ / "settings.json";
    // The child makes this a folder with content, so a rename cannot put a file in its place.
    std::filesystem::create_directories(blocked / "child");
    r = kv::settings::save_settings(blocked, AppSettings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io_error");
    // The iterator does not descend, so the one entry is the settings.json folder itself and its
    // child is not counted. A leftover temporary file would raise the count to 2, and so would
    // "missing-folder" if the first save had created it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

}  // namespace
