/*
 * Checks how collections are read from, written to, listed in and deleted from real folders. A
 * test builds a temporary folder, usually starting from one that already holds a valid
 * collection.yaml, adds the entries it is about, runs an operation and compares the contents,
 * their order or the exact error. The loader walks subfolders for requests, takes environments
 * from one folder at the top, and gives either everything or the error of one bad entry. A second
 * loader builds the reply's record by its own path and is held against the first, so a change to
 * one has to be made to both.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/environment_files.hpp"
#include "model/request_files.hpp"
#include "support/staged_folders.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::base::AppError;
using kv::test::TempFolder;

namespace {

// The least that collection.yaml may hold. It is also used as a request file, where it fails for
// want of a method and a URL.
constexpr std::string_view meta_yaml = "name: Demo\n";
// The name is not quoted, so it must be text that YAML reads as a plain string.
std::string request_yaml(std::string_view name) { return fmt::format("name: {}\nmethod: GET\nurl: https://x\n", name); }

// Starts with a collection that loads, so a failure comes from what the test adds. The base class
// has made the folder by the time this constructor writes into it.
struct CollectionFolder : TempFolder {
    CollectionFolder() { write("collection.yaml", meta_yaml); }
};

// Keeps the loader's order, so a comparison with a list tests the sorting too.
std::vector<std::string> collection_request_paths(const Collection& c) {
    std::vector<std::string> out;
    for (const auto& e : c.requests) out.push_back(e.path.string());
    return out;
}

// Drops the value and keeps the error, so that loads with different result types fit the one
// function type in the staging test's table.
template <class T>
kv::base::Status status_of(const kv::base::Result<T>& result) {
    if (!result) return kv::base::fail(result.error());
    return {};
}

}  // namespace

TEST(LoadCollection, EmptyAndMissing) {
    CollectionFolder root;
    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->meta.name, "Demo");
    EXPECT_TRUE(loaded->requests.empty());
    EXPECT_TRUE(loaded->environments.empty());

    // No collection.yaml in here. The error names the missing file, not the folder.
    TempFolder bare;
    auto missing = load_collection(bare.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (AppError{"io_error", "cannot access " + (bare / "collection.yaml").string(),
                                         "No such file or directory (os error 2)"}));
}

TEST(LoadCollection, WhatIsReadAndHowItIsSorted) {
    CollectionFolder root;
    // None of these names counts as a request: wrong extension, wrong case, something after the
    // extension, or nothing before it. Their text is broken YAML, so if one were read after all,
    // the load would fail.
    for (const char* ignored : {"a.yml", "a.YAML", "a.yaml.bak", ".yaml", "notes.txt", "env/x.json"}) {
        root.write(ignored, "not: [a request");
    }
    root.write("a.yaml", request_yaml("a"));
    root.write("a-b.yaml", request_yaml("a-b"));
    root.write("a/b.yaml", request_yaml("a/b"));
    // A folder is walked whatever its name, even one that ends in .yaml.
    root.write("x.yaml/inside.yaml", request_yaml("in a folder named like a file"));
    root.write(".hidden/h.yaml", request_yaml("hidden"));
    // "environments" is special at the top of the collection alone; further down it is a folder of
    // requests like any other.
    root.write("api/environments/dev.yaml", request_yaml("nested environments folder"));
    root.write("environments/b.yaml", "name: b\n");
    root.write("environments/B.yaml", "name: B\n");
    root.write("environments/a.yaml", "name: a\n");
    // Environments are not looked for in subfolders, and this broken file would show it if they
    // were.
    root.write("environments/sub/c.yaml", "not read at all: [");
    // The name ends in the random part, not in .yaml, so it is no request.
    root.write(".a.yaml.tmp-Xy12Zq", "a temporary file left by a crash");

    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message << " " << loaded.error().detail.value_or("");
    // Sorted part by part. The folder "a" is shorter than "a-b.yaml" and comes first; as whole
    // strings "a-b.yaml" would, because '-' (0x2D) is below '/' (0x2F).
    EXPECT_EQ(collection_request_paths(*loaded), (std::vector<std::string>{".hidden/h.yaml", "a/b.yaml", "a-b.yaml", "a.yaml",
                                                                "api/environments/dev.yaml", "x.yaml/inside.yaml"}));
    std::vector<std::string> names;
    for (const auto& e : loaded->environments) names.push_back(e.name);
    // By bytes, so the capital B (0x42) precedes a (0x61).
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(loaded->requests[1].request.name, "a/b");
}

TEST(LoadCollection, EnvironmentsFileIsIgnored) {
    CollectionFolder root;
    // A plain file under that name means no environments; it is not an error.
    root.write("environments", "a file, not a folder");
    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->environments.empty());
}

TEST(LoadCollection, OneBadFileFailsTheLoad) {
    struct Case {
        std::string name;
        std::function<fs::path(const TempFolder&)> setup;  // returns the path the error names
        std::string code;
        std::optional<std::string> detail;  // checked when given
    };
    // Each setup breaks one thing in a folder that would otherwise load and returns the path the
    // message has to name. Where the detail is left open, its wording belongs to the YAML reader
    // and is tested elsewhere or not at all; that there is one is still checked.
    const std::vector<Case> cases = {
        {"inner collection.yaml is a request",
         [](const TempFolder& t) { return t.write("sub/collection.yaml", meta_yaml); }, "yaml_invalid", {}},
        {"request not UTF-8", [](const TempFolder& t) { return t.write("bad.yaml", "name: \xff\xfe\n"); }, "io_error",
         "stream did not contain valid UTF-8"},
        {"request does not parse", [](const TempFolder& t) { return t.write("r.yaml", "name: only\n"); },
         "yaml_invalid", {}},
        {"request in a folder is a dangling link",
         [](const TempFolder& t) {
             t.write("sub/fine.yaml", request_yaml("fine"));
             // The link has a request's name and is therefore taken for one, and reading it finds
             // no target. The error names the link, not the place it points to.
             fs::create_symlink(t / "nowhere.yaml", t / "sub/gone.yaml");
             return t / "sub/gone.yaml";
         },
         "io_error", "No such file or directory (os error 2)"},
        {"folder with a YAML name among the environments",
         [](const TempFolder& t) {
             // Among the environments a folder with such a name is read as a file and fails, while
             // among the requests it would be walked.
             fs::create_directories(t / "environments/x.yaml");
             return t / "environments/x.yaml";
         },
         "io_error", "Is a directory (os error 21)"},
        {"environment does not parse", [](const TempFolder& t) { return t.write("environments/e.yaml", "- 1\n"); },
         "yaml_invalid", {}},
        {"collection.yaml does not parse", [](const TempFolder& t) { return t.write("collection.yaml", "[1, 2]\n"); },
         "yaml_invalid", {}},
        // Entries that are no regular files are refused unopened: a FIFO would never answer, a
        // device would read as empty or without end.
        {"request is a FIFO",
         [](const TempFolder& t) {
             ::mkfifo((t / "sub/a.yaml").c_str(), 0600);
             return t / "sub/a.yaml";
         },
         "io_error", "not a regular file"},
        {"request is a link to a device",
         [](const TempFolder& t) {
             // The check has to follow the link and judge its target: the link itself is neither a
             // device nor a regular file.
             fs::create_symlink("/dev/null", t / "b.yaml");
             return t / "b.yaml";
         },
         "io_error", "not a regular file"},
        {"environment is a FIFO",
         [](const TempFolder& t) {
             // mkfifo does not create missing folders, so this one has to be there first.
             fs::create_directories(t / "environments");
             ::mkfifo((t / "environments/e.yaml").c_str(), 0600);
             return t / "environments/e.yaml";
         },
         "io_error", "not a regular file"},
        {"collection.yaml is a link to a device",
         [](const TempFolder& t) {
             // The constructor has already written a real collection.yaml, and a link cannot be
             // created over an existing file.
             fs::remove(t / "collection.yaml");
             fs::create_symlink("/dev/null", t / "collection.yaml");
             return t / "collection.yaml";
         },
         "io_error", "not a regular file"},
        {"request larger than the limit",
         [](const TempFolder& t) {
             const fs::path big = t.write("big.yaml", "");
             // Growing the file with resize_file gives one byte more than the limit without
             // building a text of that size in memory.
             fs::resize_file(big, max_model_file_bytes + 1);
             return big;
         },
         "io_error", "file is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionFolder root;
        // These two are fine and still do not come back: one bad file means no collection at all,
        // not a partial one. The second also creates the folder "sub" that some setups use.
        root.write("good.yaml", request_yaml("good"));
        root.write("sub/fine.yaml", request_yaml("fine"));
        const fs::path named = c.setup(root);
        auto loaded = load_collection(root.path());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, c.code);
        // The code decides the wording: file system errors say the path cannot be accessed,
        // content errors that its YAML is invalid.
        EXPECT_EQ(loaded.error().message,
                  (c.code == "io_error" ? "cannot access " : "invalid YAML in ") + named.string());
        EXPECT_TRUE(loaded.error().detail.has_value());
        if (c.detail) {
            EXPECT_EQ(loaded.error().detail, c.detail);
        }
    }
}

TEST(LoadCollection, DepthLimit) {
    CollectionFolder root;
    fs::path deep = root.path();
    // Thirty-two folders below the root, the deepest level that is still read, with a request
    // inside the last.
    for (int level = 1; level <= 32; ++level) deep /= "d";
    root.write(fs::relative(deep, root.path()) / "deep.yaml", request_yaml("deep"));
    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->requests.size(), 1u);

    // Level 33. The folder is empty, so it is the depth that fails the load and not a file found
    // there.
    fs::create_directory(deep / "empty");
    auto too_deep = load_collection(root.path());
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), (AppError{"path_too_deep",
                                          "request nesting exceeds 32 levels at " + (deep / "empty").string(),
                                          std::nullopt}));

    CollectionFolder looped;
    // The link leads back to the root, and the walk follows links to folders. Nothing but the
    // depth limit ends it.
    fs::create_directory_symlink(looped.path(), looped / "loop");
    EXPECT_EQ(load_collection(looped.path()).error().code, "path_too_deep");
}

TEST(CollectionMetaFile, SaveAndCreate) {
    CollectionFolder root;
    CollectionMeta meta;
    // Blank, so the save is refused before the file is touched, as the unchanged text below shows.
    meta.name = "   ";
    EXPECT_EQ(save_collection_meta(root.path(), meta).error(),
              (AppError{"invalid_collection", "collection name is required", std::nullopt}));
    EXPECT_EQ(kv::test::read_text(root / "collection.yaml"), meta_yaml);

    meta.name = " Spaced ";
    // Spaces around a name that is not blank are kept. Afterwards the folder holds collection.yaml
    // alone, so the save leaves no temporary file behind.
    ASSERT_TRUE(save_collection_meta(root.path(), meta));
    EXPECT_EQ(read_collection_meta(root.path())->name, " Spaced ");
    EXPECT_EQ(kv::test::names_in(root.path()), (std::vector<std::string>{"collection.yaml"}));

    TempFolder fresh;
    // The target folder does not exist yet; creating the files creates it and an environments
    // folder too.
    ASSERT_TRUE(create_collection_files(fresh / "new", "New API"));
    EXPECT_TRUE(fs::is_directory(fresh / "new/environments"));
    auto loaded = load_collection(fresh / "new");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->meta.name, "New API");
    // Compared as a whole, so the new file may set nothing beyond the name.
    CollectionMeta expected;
    expected.name = "New API";
    EXPECT_EQ(loaded->meta, expected);

    // The name is checked first: no collection.yaml appears for an empty one.
    EXPECT_EQ(create_collection_files(fresh / "blank", "").error().code, "invalid_collection");
    EXPECT_FALSE(fs::exists(fresh / "blank/collection.yaml"));

    // A file stands where the folder should be. The error names that path, not something below it.
    fresh.write("file", "x");
    auto blocked = create_collection_files(fresh / "file", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "cannot access " + (fresh / "file").string());
}

TEST(CollectionFolders, ListAndDelete) {
    TempFolder workspace;
    workspace.write("collection.yaml", meta_yaml);  // the workspace itself is never listed
    // Listed are the direct subfolders that hold a collection.yaml which is a file. So "plain"
    // fails for having none, "dir-named" because its one is a folder, and "deeper" because it lies
    // a level too far down. A link to a collection counts and is listed under the link's own name.
    workspace.write("b/collection.yaml", meta_yaml);
    workspace.write("a/collection.yaml", meta_yaml);
    workspace.write("B/collection.yaml", meta_yaml);
    workspace.write("plain/readme.txt", "x");
    fs::create_directories(workspace / "dir-named/collection.yaml");
    workspace.write("deeper/inner/collection.yaml", meta_yaml);
    workspace.write("file.yaml", "x");
    fs::create_directory_symlink(workspace / "a", workspace / "link");

    auto listed = list_collection_folders(workspace.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "link"}));

    EXPECT_EQ(list_collection_folders(workspace / "missing").error().message,
              "cannot access " + (workspace / "missing").string());

    // A folder that is no collection is refused before anything in it is removed.
    EXPECT_EQ(delete_collection_folder(workspace / "plain").error(),
              (AppError{"invalid_collection", (workspace / "plain").string() + " is not a collection folder",
                        std::nullopt}));
    EXPECT_TRUE(fs::exists(workspace / "plain/readme.txt"));
    ASSERT_TRUE(delete_collection_folder(workspace / "b"));
    EXPECT_FALSE(fs::exists(workspace / "b"));
}

// An import's staging folder (".import-" and six letters or digits, holding the program's
// marker) is no collection, though it may hold a collection.yaml: a crash before its rename
// leaves it, and a sweep removes it with whatever it holds. No listing shows it, no load walks
// into it (nor through a link), and nothing opens or writes it. A folder of that name without
// the marker is the user's, listed and walked like any other.
TEST(CollectionFolders, AStagingFolderIsNoCollection) {
    TempFolder workspace;
    workspace.write("api/collection.yaml", meta_yaml);
    workspace.write("api/own.yaml", request_yaml("own"));
    // The same contents twice: once beside the collections, where the listing could show it, and
    // once inside a collection, where the loader could walk into it.
    for (const char* staging : {".import-Ab12Cd", "api/.import-Zz99Yy"}) {
        workspace.write(fmt::format("{}/collection.yaml", staging), "name: Big API\n");
        workspace.write(fmt::format("{}/users/get.yaml", staging), request_yaml("staged"));
        // The marker makes the difference. With the name alone these would be treated as the
        // user's folders.
        kv::test::mark_staging_folder(workspace / staging);
    }
    // A link has an ordinary name, so hiding by name would miss it. What counts is the folder it
    // leads to.
    fs::create_symlink(workspace / ".import-Ab12Cd", workspace / "alias");
    fs::create_symlink(workspace / "api/.import-Zz99Yy", workspace / "api/inner-alias");
    // "notes" has five letters where the pattern wants six. "Us3r01" has six, but that folder
    // holds no marker; the two below, inside "api", have none either.
    workspace.write(".import-notes/collection.yaml", meta_yaml);  // not a staging name
    workspace.write(".import-Us3r01/collection.yaml", meta_yaml);  // a staging name, but the user's
    workspace.write("api/.import-backup/x.yaml", request_yaml("backup"));
    workspace.write("api/sub/.import-Ab12Cd/z.yaml", request_yaml("user"));

    auto listed = list_collection_folders(workspace.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.filename().string());
    // The user's two folders are shown along with the real collection, and neither the staging
    // folder nor its alias is. "U" (0x55) sorts before "n" (0x6E).
    EXPECT_EQ(names, (std::vector<std::string>{".import-Us3r01", ".import-notes", "api"}));
    auto outer = load_collection(workspace / "api");
    ASSERT_TRUE(outer) << outer.error().message;
    EXPECT_EQ(collection_request_paths(*outer),
              (std::vector<std::string>{".import-backup/x.yaml", "own.yaml", "sub/.import-Ab12Cd/z.yaml"}));

    const fs::path staging = workspace / ".import-Ab12Cd";
    RequestFileLock lock;
    // Reads and writes are brought to one signature, so every operation can be tried on every root
    // below.
    const std::vector<std::pair<std::string, std::function<kv::base::Status(const fs::path&)>>> operations = {
        {"load", [](const fs::path& r) { return status_of(load_collection(r)); }},
        {"load for a reply", [](const fs::path& r) { return status_of(load_collection_dto(r)); }},
        {"save the meta",
         [](const fs::path& r) {
             CollectionMeta meta;
             meta.name = "Mine";
             return save_collection_meta(r, meta);
         }},
        {"save a request",
         [&lock](const fs::path& r) {
             // The request is valid and no examples are expected, so the place it would be saved
             // to is the sole reason to refuse it.
             Request request;
             request.name = "mine";
             return save_request(lock, r, "mine.yaml", request, std::nullopt);
         }},
        {"delete a request",
         [&staging](const fs::path& r) { return delete_request(r, fs::relative(staging / "users/get.yaml", r)); }},
        {"save an environment",
         [](const fs::path& r) {
             Environment environment;
             environment.name = "Dev";
             return save_environment(r, std::nullopt, environment);
         }},
        {"create a collection", [](const fs::path& r) { return create_collection_files(r, "New"); }},
        {"delete it", [](const fs::path& r) { return delete_collection_folder(r); }},
    };
    // The staging folder itself, a folder inside it, both again through a link, and a spelling
    // with "..". The check must therefore resolve the path and look at the folders above it, while
    // the message repeats the root as it was given.
    for (const fs::path& root : {staging, staging / "users", workspace / "alias", workspace / "alias/users",
                                 workspace / ".import-Ab12Cd/../.import-Ab12Cd"}) {
        for (const auto& [what, operation] : operations) {
            const kv::base::Status done = operation(root);
            // Ends the test at once on an unexpected success, because the next line reads the
            // error, which a success does not have.
            ASSERT_FALSE(done) << what << " in " << root;
            EXPECT_EQ(done.error(), (AppError{"invalid_collection", root.string() + " is not a collection folder",
                                              std::nullopt}))
                << what;
        }
    }
    // The refused operations, deletes among them, must have left the folder as it was: the marker,
    // the settings and one request in its folder. The iteration order is not fixed, so the list is
    // sorted first.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(staging)) left.push_back(fs::relative(e.path(), staging).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".kelvanore-staged", "collection.yaml", "users", "users/get.yaml"}));
}

TEST(CollectionDtoRecord, PathsAsTextWithForwardSlashes) {
    TempFolder parent;
    // The byte 0xFF cannot occur in UTF-8, but Linux allows it in a file name.
    const fs::path root = parent / "bad\xff-name";
    fs::create_directories(root / "users");
    kv::test::TempFolder::write_at(root / "collection.yaml", meta_yaml);
    kv::test::TempFolder::write_at(root / "users/get-user.yaml", request_yaml("Get user"));
    // One file whose name contains a backslash; there is no folder "back".
    kv::test::TempFolder::write_at(root / "back\\slash.yaml", request_yaml("Backslash"));
    auto dto = load_collection_dto(root);
    ASSERT_TRUE(dto) << dto.error().message;
    // EF BF BD is U+FFFD, the replacement character. The reply is text, so the byte that is not
    // UTF-8 has to be exchanged for it, while the folder is still read by its real name.
    EXPECT_EQ(dto->root, parent.path().string() + "/bad\xef\xbf\xbd-name");
    ASSERT_EQ(dto->requests.size(), 2u);
    // The backslash in the file name is shown as a slash, so this text no longer tells a file of
    // that name from one in a folder "back".
    EXPECT_EQ(dto->requests[0].path, "back/slash.yaml");
    EXPECT_EQ(dto->requests[1].path, "users/get-user.yaml");
    EXPECT_EQ(dto->requests[1].request.name, "Get user");
}

// A request file whose aliases replay more text than the reader allows is refused as invalid
// YAML: a 100 KB text replayed ten, a hundred and a thousand times stands for 111 MB, ten
// thousand times more passes the bound.
TEST(LoadCollection, AFileThatAliasesBlowUpIsRefused) {
    CollectionFolder root;
    std::string text = "name: r\nmethod: GET\nurl: http://x\nbody:\n  a: &a '" + std::string(100'000, 'x') + "'\n";
    text += "  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
    text += "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    text += "  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n";
    text += "  e: [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n";
    const fs::path file = root.write("r.yaml", text);
    auto loaded = load_collection(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "yaml_invalid");
    EXPECT_EQ(loaded.error().message, "invalid YAML in " + file.string());
    ASSERT_TRUE(loaded.error().detail);
    // The column depends on where in the line the bound is passed, so just the text before it is
    // compared.
    EXPECT_TRUE(loaded.error().detail->starts_with("aliases expand past 128 MiB of text at line 9 column ")) << *loaded.error().detail;
}

// Files that begin with a byte order mark load like the same files without it.
TEST(LoadCollection, FilesMayBeginWithAByteOrderMark) {
    CollectionFolder root;
    const std::string bom = "\xEF\xBB\xBF";
    // The mark is tried on each of the three kinds of file, so that none of their readers can miss
    // it. If it were kept, it would become part of the first key and "name" would be missing.
    root.write("collection.yaml", bom + "name: Marked\n");
    root.write("r.yaml", bom + "name: R\nmethod: GET\nurl: http://x\n");
    root.write("environments/e.yaml", bom + "name: E\nvariables: {}\n");
    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message << " " << loaded.error().detail.value_or("");
    EXPECT_EQ(loaded->meta.name, "Marked");
    ASSERT_EQ(loaded->requests.size(), 1u);
    EXPECT_EQ(loaded->requests[0].request.name, "R");
    ASSERT_EQ(loaded->environments.size(), 1u);
    EXPECT_EQ(loaded->environments[0].name, "E");
}

// Opening a collection removes what crashed saves left more than an hour ago in the folders the
// loader walks, but never inside a folder reached through a link, and never a user's file that
// only has the name of one.
TEST(LoadCollection, RemovesStaleTemporariesOfCrashedSaves) {
    CollectionFolder root;
    TempFolder outside;
    // Makes a file that looks two hours old, past the one-hour limit. The time is set last because
    // writing the file sets it to now. With marked false it is a user's file that merely has such
    // a name.
    const auto stale = [](const fs::path& p, bool marked = true) {
        TempFolder::write_at(p, "partial");
        if (marked) kv::test::mark_temporary_file(p);
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
        return p;
    };
    // One in the root, one two folders down and one among the environments: the cleaning has to
    // reach each kind of folder the loader visits.
    const std::vector<fs::path> removed = {stale(root / ".collection.yaml.tmp-aB3dE9"),
                                           stale(root / "sub/deeper/.r.yaml.tmp-000000"),
                                           stale(root / "environments/.e.yaml.tmp-zZzZzZ")};
    // Each ends in six letters or digits, just like a real leftover, and is just as old. Only the
    // missing marker tells them apart.
    const std::vector<fs::path> users = {stale(root / ".report.tmp-2024q1", false),
                                         stale(root / "sub/deeper/.r.yaml.tmp-backup", false),
                                         stale(root / "environments/.prod.yaml.tmp-old001", false)};
    const fs::path fresh = root.write(".r.yaml.tmp-aB3dE9", "partial");
    // Old and marked, so it would be removed if it lay in the collection itself. It is reached
    // through the link made next, and must stay.
    const fs::path through_link = stale(outside / "linked/.x.yaml.tmp-aB3dE9");
    fs::create_directory_symlink(outside / "linked", root / "linked");
    root.write("sub/deeper/r.yaml", request_yaml("R"));

    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The one real request is listed. The folder behind the link adds nothing, as it holds no
    // request file.
    EXPECT_EQ(collection_request_paths(*loaded), (std::vector<std::string>{"sub/deeper/r.yaml"}));
    for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : users) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(through_link));
}

// Enough files that several threads read them; the results are joined in the walk's order.
TEST(LoadCollection, ManyFilesKeepTheirOrderAndTheFirstFailure) {
    CollectionFolder root;
    // Enough files for several reading threads, and for the heap steps and the second thread
    // that builds the entries.
    constexpr int count = 2'100;
    // Each file carries its own number as the name, so a result joined at the wrong place shows as
    // a path and a name that do not match.
    for (int i = 0; i < count; ++i) root.write(fmt::format("bulk/r-{}.yaml", i), request_yaml(fmt::format("r{}", i)));
    // Part by part: the folder "a" sorts before the file "a b.yaml", though "a/" is above "a " as bytes.
    root.write("a/x.yaml", request_yaml("ax"));
    root.write("a b.yaml", request_yaml("ab"));
    auto loaded = load_collection(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    const std::vector<std::string> paths = collection_request_paths(*loaded);
    ASSERT_EQ(paths.size(), count + 2u);
    EXPECT_EQ(paths[0], "a/x.yaml");
    EXPECT_EQ(paths[1], "a b.yaml");
    // Within the folder names compare as text, not as numbers: "r-1.yaml" comes before "r-10.yaml"
    // because '.' (0x2E) is below '0' (0x30), and both come long before "r-2.yaml".
    EXPECT_EQ(paths[2], "bulk/r-0.yaml");
    EXPECT_EQ(paths[3], "bulk/r-1.yaml");
    EXPECT_EQ(paths[4], "bulk/r-10.yaml");
    // Cuts the number out of the path: "bulk/r-" is 7 characters and ".yaml" is 5, together 12.
    // For "bulk/r-10.yaml", 14 long, that leaves 2 characters from position 7: "10", and the name
    // must be "r10".
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(loaded->requests[i].request.name, paths[i] == "a/x.yaml"   ? "ax"
                                                    : paths[i] == "a b.yaml" ? "ab"
                                                                             : "r" + paths[i].substr(7, paths[i].size() - 12));
    }

    // Two broken files: the one the folder lists first is named, as when files are read one by one.
    root.write("bulk/r-17.yaml", "name: only\n");
    // Both lack a method and a URL. With several threads reading, either may fail first in time,
    // and that must not decide which one is reported.
    root.write("bulk/r-523.yaml", "name: only\n");
    fs::path first;
    // The order in which a folder lists its files is up to the file system, so the test asks the
    // folder itself. Nothing is written to it between this and the load, so the loader should see
    // the same order.
    for (const auto& entry : fs::directory_iterator(root / "bulk")) {
        const std::string name = entry.path().filename().string();
        if (name == "r-17.yaml" || name == "r-523.yaml") {
            first = entry.path();
            break;
        }
    }
    auto broken = load_collection(root.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "invalid YAML in " + first.string());
}

// The reply's record is read on its own path: it holds what load_collection holds, in the same
// order, and fails as load_collection fails (a broken file met before a too-deep folder is named).
TEST(CollectionDtoRecord, HoldsWhatLoadCollectionHoldsAndFailsAlike) {
    CollectionFolder root;
    // Spread over the folders g0 to g6 by the remainder of seven, so the order across folders is
    // compared as well as the order within one.
    for (int i = 0; i < 600; ++i) {
        root.write(fmt::format("g{}/r-{}.yaml", i % 7, i), request_yaml(fmt::format("r{}", i)));
    }
    root.write("a b.yaml", request_yaml("ab"));
    // Has a header and another method, so the comparison also covers fields that the short files
    // leave empty.
    root.write("a/x.yaml", "name: ax\nmethod: POST\nurl: https://x\nheaders:\n  Accept: text/plain\n");
    auto loaded = load_collection(root.path());
    auto dto = load_collection_dto(root.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(dto) << dto.error().message;
    EXPECT_EQ(dto->meta, loaded->meta);
    ASSERT_EQ(dto->requests.size(), loaded->requests.size());
    for (std::size_t i = 0; i < dto->requests.size(); ++i) {
        // One record holds the path as text and the other as a path object, so they are brought to
        // the same form first.
        EXPECT_EQ(dto->requests[i].path, loaded->requests[i].path.string());
        EXPECT_EQ(dto->requests[i].request, loaded->requests[i].request);
    }
    // The folder "a" sorts before the file "a b.yaml", as in the other loader. Fixed here too,
    // since the loop above would pass if both were wrong in the same way.
    EXPECT_EQ(dto->requests[0].path, "a/x.yaml");
    EXPECT_EQ(dto->requests[0].request.headers.at("Accept"), "text/plain");

    // An empty code means that the expected one depends on the listing order and is worked out in
    // the loop.
    struct Case {
        std::string name;
        std::function<void(const TempFolder&)> setup;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"a broken request file", [](const TempFolder& t) { t.write("g3/r-3.yaml", "name: only\n"); }, "yaml_invalid"},
        {"a folder too deep",
         [](const TempFolder& t) {
             // Counting from 0 to 33 makes 34 folders, two more than the 32 levels allowed.
             fs::path deep = t.path();
             for (int level = 0; level <= 33; ++level) deep /= "d";
             fs::create_directories(deep);
         },
         "path_too_deep"},
        {"a broken file beside a folder too deep",
         [](const TempFolder& t) {
             // The broken file and the chain of folders lie side by side in "d". Both would fail
             // the load, so this shows that the two loaders agree on which comes first.
             t.write("d/broken.yaml", "name: only\n");
             fs::path deep = t / "d";
             for (int level = 0; level <= 33; ++level) deep /= "e";
             fs::create_directories(deep);
         },
         {}},  // whichever of the two the folder lists first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionFolder broken;
        // Files that load, spread as above. The first case overwrites one of them: 3 % 7 is 3, so
        // g3/r-3.yaml exists.
        for (int i = 0; i < 300; ++i) broken.write(fmt::format("g{}/r-{}.yaml", i % 7, i), request_yaml("r"));
        c.setup(broken);
        auto failed = load_collection(broken.path());
        auto failed_dto = load_collection_dto(broken.path());
        ASSERT_FALSE(failed);
        ASSERT_FALSE(failed_dto);
        std::string code = c.code;
        if (code.empty()) {
            // A new iterator stands on the first entry listed. "d" holds just broken.yaml and the
            // folder "e", so whichever is first decides the code.
            const fs::path listed_first = fs::directory_iterator(broken / "d")->path();
            code = listed_first.filename() == "broken.yaml" ? "yaml_invalid" : "path_too_deep";
        }
        EXPECT_EQ(failed.error().code, code);
        // Compares code, message and detail together, so both loaders must also name the same path
        // and not just fail in the same way.
        EXPECT_EQ(failed_dto.error(), failed.error());
    }
}
