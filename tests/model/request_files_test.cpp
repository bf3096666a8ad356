/*
 * Runs the calls that save, rename, move, duplicate and delete request files on real files in
 * temporary collections, then checks both what each call returns and what is left on disk. A
 * typical test puts files down, keeps their text, makes a call that must be refused, and compares
 * the text again to show that nothing was written. The saves, renames and duplicates share one
 * lock, which has to be free whenever a test ends; moves, deletes and staged writes take none. The
 * later tests tie the writers to the loader: what a save, move or staged write accepts must load
 * again, and what could not load must leave no trace.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "model/collection.hpp"
#include "model/request_files.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::base::AppError;
using kv::base::Value;
using kv::base::ValueMap;
using kv::test::read_text;
using kv::test::TempFolder;

namespace {

// The lock that the application state would hold.
RequestFileLock file_lock;

// The message for a refused path ends with the path as the caller gave it, so the tests append
// their own argument to this prefix and compare whole messages.
const std::string outside = "request path must be relative and stay inside the collection: ";

// A temporary folder that already counts as a collection, as it holds collection.yaml. The link
// test compares this exact text later to show that the file was not overwritten.
struct RequestFilesRoot : TempFolder {
    RequestFilesRoot() { write("collection.yaml", "name: Demo\n"); }
};

// Fields not set here keep the defaults of Request, so two requests made with the same arguments
// compare equal.
Request make_request(std::string name, std::vector<Example> examples = {}) {
    Request r;
    r.name = std::move(name);
    r.url = "https://example.test";
    r.examples = std::move(examples);
    return r;
}

// Leaving out the body gives an example without one, which is not the same as passing
// Value(nullptr), a body that is null.
Example request_files_example(std::string name, std::optional<Value> body = std::nullopt) {
    Example e;
    e.name = std::move(name);
    e.status = 200;
    e.body = std::move(body);
    return e;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A file that fails
// to read is recorded as a failure and gives an empty request, so the caller carries on and its
// own comparisons then fail too.
Request read_back(const TempFolder& root, const fs::path& rel) {
    auto r = read_request_file(root / rel);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Request{};
}

// Keeps the order of the file, so a comparison with an expected list also catches examples that
// were reordered.
std::vector<std::string> example_names(const Request& r) {
    std::vector<std::string> out;
    for (const auto& e : r.examples) out.push_back(e.name);
    return out;
}

}  // namespace

// Neither a nor a/b exists beforehand; the save has to make both.
TEST(SaveRequest, CreatesFoldersAndFile) {
    RequestFilesRoot root;
    ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "a/b/c.yaml", make_request("C")));
    EXPECT_EQ(read_back(root, "a/b/c.yaml").name, "C");
    EXPECT_EQ(kv::test::names_in(root / "a/b"), (std::vector<std::string>{"c.yaml"}));  // no temporary left
}

// The guard weighs three lists: the examples on disk, those the caller last saw (expected) and
// those it sends. If disk equals expected, the caller's are written. If not, the file's are kept
// when the caller's equal either of the other two. Otherwise the save is refused: disk {a, d},
// expected {a} and caller {a, c} cannot be settled without losing d or c.
TEST(SaveRequest, ExamplesGuard) {
    struct Case {
        std::string name;
        std::vector<std::string> disk, expected, caller;
        std::vector<std::string> written;  // empty with changed=true: refused
        bool changed = false;
    };
    const std::vector<Case> cases = {
        {"file unchanged: the caller's examples", {"a"}, {"a"}, {"a", "b"}, {"a", "b"}},
        {"file gained one, caller kept them: the file's", {"a", "d"}, {"a"}, {"a"}, {"a", "d"}},
        {"caller already has the file's", {"a", "d"}, {"a"}, {"a", "d"}, {"a", "d"}},
        {"all three differ", {"a", "d"}, {"a"}, {"a", "c"}, {}, true},
        {"another order is a change", {"a", "b"}, {"b", "a"}, {"c"}, {}, true},
        {"empty expected list equals a file without examples", {}, {}, {"n"}, {"n"}},
    };
    // The examples differ in name alone, with the same status and no body, so the names in a row
    // decide whether two lists are equal.
    const auto to_examples = [](const std::vector<std::string>& names) {
        std::vector<Example> out;
        for (const auto& n : names) out.push_back(request_files_example(n));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestFilesRoot root;
        // The unchecked save sets up the disk side of the case, as it compares no examples.
        ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "r.yaml", make_request("R", to_examples(c.disk))));
        const std::string before = read_text(root / "r.yaml");
        Request edited = make_request("R edited", to_examples(c.caller));
        auto saved = save_request(file_lock, root.path(), "r.yaml", edited, to_examples(c.expected));
        if (c.changed) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), (AppError{"examples_changed",
                                               "Examples changed on disk. Reload the request before saving your "
                                               "example edits.",
                                               std::nullopt}));
            // A refusal covers the whole request: the new name "R edited" is not written either,
            // although only the examples clash.
            EXPECT_EQ(read_text(root / "r.yaml"), before);
        } else {
            ASSERT_TRUE(saved) << saved.error().message;
            const Request back = read_back(root, "r.yaml");
            EXPECT_EQ(back.name, "R edited");  // the caller's other fields are always written
            EXPECT_EQ(example_names(back), c.written);
        }
    }
}

// The guarded save must read the file to compare examples, so a missing file is an error even when
// the expected list is empty. The unchecked save would create it.
TEST(SaveRequest, GuardNeedsTheFile) {
    RequestFilesRoot root;
    auto saved = save_request(file_lock, root.path(), "gone.yaml", make_request("G"), std::vector<Example>{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "io_error");
    EXPECT_EQ(saved.error().message, "cannot access " + (root / "gone.yaml").string());
    EXPECT_FALSE(fs::exists(root / "gone.yaml"));
    // This is well-formed YAML with a name but no method or url, and the guarded save still
    // reports it as invalid instead of writing over it.
    root.write("bad.yaml", "name: x\n");
    EXPECT_EQ(save_request(file_lock, root.path(), "bad.yaml", make_request("B"), std::vector<Example>{}).error().message,
              "invalid YAML in " + (root / "bad.yaml").string());
}

TEST(SaveRequest, GuardComparesWhatThePageSendsBack) {
    // A body as a file holds it, and as it comes back from the page after a JSON round trip.
    ValueMap file_map;
    // JSON written from a double of 10.0 reads 10, so the page returns an integer; the two must
    // count as equal.
    file_map.emplace_back(Value("price"), Value(10.0));
    // Doubles between 2^63 and 2^64 lie 2048 apart, so this number and the page's
    // 12345678901234567000 both round to 12345678901234567168 and must match.
    file_map.emplace_back(Value("id"), Value(std::uint64_t{12345678901234567890u}));
    // JSON keys are strings, so the number 1 and the boolean true come back as "1" and "true".
    file_map.emplace_back(Value(std::uint64_t{1}), Value("one"));
    file_map.emplace_back(Value(true), Value(-2.5));
    // JSON has no NaN; the page sends null in its place.
    file_map.emplace_back(Value("nan"), Value(std::nan("")));
    // JSON has no tags either, so a tagged value travels as an object whose single key is the tag
    // with "!" before it.
    file_map.emplace_back(
        Value("t"), Value(kv::base::Tagged{"include", std::make_shared<const Value>(Value("x.json"))}));
    ValueMap tag_object;
    tag_object.emplace_back(Value("!include"), Value("x.json"));
    ValueMap page_map;  // keys sorted, numbers as the page's doubles give them
    page_map.emplace_back(Value("1"), Value("one"));
    page_map.emplace_back(Value("id"), Value(std::uint64_t{12345678901234567000u}));
    page_map.emplace_back(Value("nan"), Value(nullptr));
    page_map.emplace_back(Value("price"), Value(std::uint64_t{10}));
    page_map.emplace_back(Value("t"), Value(tag_object));
    page_map.emplace_back(Value("true"), Value(-2.5));

    EXPECT_TRUE(examples_equal({request_files_example("e", Value(file_map))}, {request_files_example("e", Value(page_map))}));
    ValueMap changed = page_map;
    // Index 3 is "price" in the page's sorted order, so this turns 10 into 11 and leaves the rest
    // alone. It shows that the tolerance for the round trip does not hide a real edit.
    changed[3].second = Value(std::uint64_t{11});
    EXPECT_FALSE(examples_equal({request_files_example("e", Value(file_map))}, {request_files_example("e", Value(changed))}));
    // Only keys are matched by their text; as values, the string "10" and the number 10 stay
    // different.
    EXPECT_FALSE(examples_equal({request_files_example("e", Value("10"))}, {request_files_example("e", Value(10))}));
    EXPECT_FALSE(examples_equal({request_files_example("e", Value(nullptr))}, {request_files_example("e")}));  // null body is not no body

    RequestFilesRoot root;
    ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "r.yaml", make_request("R", {request_files_example("e", Value(file_map))})));
    // The same comparison through a real file: the expected example is in the page's form and the
    // disk holds the file's form. Were they taken as different, the added example would make all
    // three lists differ and the save would fail with examples_changed.
    auto saved = save_request(file_lock, root.path(), "r.yaml",
                              make_request("R", {request_files_example("e", Value(page_map)), request_files_example("new")}),
                              std::vector<Example>{request_files_example("e", Value(page_map))});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(example_names(read_back(root, "r.yaml")), (std::vector<std::string>{"e", "new"}));
}

TEST(RenameRequest, NamesAndFiles) {
    RequestFilesRoot root;
    root.write("users/old.yaml", "name: Old\nmethod: GET\nurl: https://u\n");
    root.write("users/new-name.yaml", "name: Other\nmethod: GET\nurl: https://o\n");
    // The blanks around the name are trimmed before it is stored. Its stem new-name is taken in
    // users, so the file becomes new-name-2.yaml and stays in that folder.
    auto renamed = rename_request(file_lock, root.path(), "users/old.yaml", "  New Name ");
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(*renamed, fs::path("users/new-name-2.yaml"));
    EXPECT_FALSE(fs::exists(root / "users/old.yaml"));
    const Request moved = read_back(root, "users/new-name-2.yaml");
    EXPECT_EQ(moved.name, "New Name");
    EXPECT_EQ(moved.url, "https://u");

    root.write("old.yaml", "name: old\nmethod: GET\nurl: https://u\n");
    // The new name gives the stem old, which the request itself occupies. Its own file does not
    // count as taken, so the path stays and only the name inside changes; otherwise it would
    // become old-2.yaml.
    auto same = rename_request(file_lock, root.path(), "old.yaml", "Old");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, fs::path("old.yaml"));
    EXPECT_EQ(read_back(root, "old.yaml").name, "Old");

    const std::string before = read_text(root / "old.yaml");
    EXPECT_EQ(rename_request(file_lock, root.path(), "old.yaml", " \t ").error(),
              (AppError{"invalid_request", "request name is required", std::nullopt}));
    EXPECT_EQ(read_text(root / "old.yaml"), before);
    EXPECT_EQ(rename_request(file_lock, root.path(), "none.yaml", "X").error().code, "request_not_found");
}

TEST(MoveRequest, Moves) {
    RequestFilesRoot root;
    root.write("a/b.yaml", "name: B\nmethod: GET\nurl: https://b\n");
    // The backslash is read as a separator, which makes the target the source itself. That is a
    // success that changes nothing, not a request_exists error.
    ASSERT_TRUE(move_request(root.path(), "a/b.yaml", "a\\b.yaml"));
    EXPECT_TRUE(fs::exists(root / "a/b.yaml"));

    root.write("x/y/z.yaml", "name: Z\nmethod: GET\nurl: https://z\n");
    ASSERT_TRUE(move_request(root.path(), "x/y/z.yaml", "z.yaml"));
    // z.yaml was the last file below x, so the move removes the emptied y and then x.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(read_back(root, "z.yaml").name, "Z");

    EXPECT_EQ(move_request(root.path(), "z.yaml", "a/b.yaml").error(),
              (AppError{"request_exists", "request a/b.yaml already exists", std::nullopt}));
    // The environments folder is inside the collection but not open to requests, and is refused
    // with the same message as a path that leaves it.
    EXPECT_EQ(move_request(root.path(), "z.yaml", "environments/z.yaml").error().message,
              outside + "environments/z.yaml");
    EXPECT_EQ(move_request(root.path(), "nope.yaml", "n.yaml").error().code, "request_not_found");
    ASSERT_TRUE(move_request(root.path(), "z.yaml", "new/deep/z.yaml"));
    EXPECT_EQ(read_back(root, "new/deep/z.yaml").name, "Z");
    EXPECT_TRUE(fs::exists(root / "collection.yaml"));
}

TEST(DuplicateAndDelete, CopiesAndPrunes) {
    RequestFilesRoot root;
    root.write("r.yaml", "name: R\nmethod: GET\nurl: https://r\n");
    EXPECT_EQ(*duplicate_request(file_lock, root.path(), "r.yaml"), fs::path("r-copy.yaml"));
    // Only the file name is made unique. Both copies carry the name "R copy" inside.
    EXPECT_EQ(*duplicate_request(file_lock, root.path(), "r.yaml"), fs::path("r-copy-2.yaml"));
    EXPECT_EQ(read_back(root, "r-copy.yaml").name, "R copy");
    EXPECT_EQ(read_back(root, "r-copy-2.yaml").name, "R copy");

    root.write("a/b/last.yaml", "name: L\nmethod: GET\nurl: https://l\n");
    root.write("a/keep.txt", "x");
    ASSERT_TRUE(delete_request(root.path(), "a/b/last.yaml"));
    // Pruning climbs from the deleted file's folder and stops at the first one that still holds
    // something: a/b goes, a stays because of keep.txt.
    EXPECT_FALSE(fs::exists(root / "a/b"));
    EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
    EXPECT_EQ(delete_request(root.path(), "a/b/last.yaml").error(),
              (AppError{"request_not_found", "request a/b/last.yaml does not exist", std::nullopt}));

    fs::create_directories(root / "p/q");
    prune_empty_folders(root.path(), root / "p/q");
    EXPECT_FALSE(fs::exists(root / "p"));
    // Starting at the collection root itself must leave it standing.
    prune_empty_folders(root.path(), root.path());
    EXPECT_TRUE(fs::exists(root.path()));
}

TEST(RequestFiles, StayInsideTheCollectionThroughLinks) {
    RequestFilesRoot root;
    TempFolder elsewhere;
    elsewhere.write("victim.yaml", "name: V\nmethod: GET\nurl: https://v\n");
    fs::create_directory_symlink(elsewhere.path(), root / "out");
    root.write("r.yaml", "name: R\nmethod: GET\nurl: https://r\n");

    EXPECT_EQ(save_request_unchecked(file_lock, root.path(), "out/new/x.yaml", make_request("X")).error(),
              (AppError{"invalid_path", outside + "out/new/x.yaml", std::nullopt}));
    // The path has to be refused before folders are made, or the save would already have created
    // new on the far side of the link.
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
    EXPECT_EQ(save_request_unchecked(file_lock, root.path(), "out/victim.yaml", make_request("X")).error().code,
              "invalid_path");
    EXPECT_EQ(delete_request(root.path(), "out/victim.yaml").error().message, outside + "out/victim.yaml");
    // A move checks both ends: first the target goes through the link, then the source.
    EXPECT_EQ(move_request(root.path(), "r.yaml", "out/r.yaml").error().message, outside + "out/r.yaml");
    EXPECT_EQ(move_request(root.path(), "out/victim.yaml", "v.yaml").error().message, outside + "out/victim.yaml");
    EXPECT_EQ(read_back(elsewhere, "victim.yaml").name, "V");
    EXPECT_TRUE(fs::exists(root / "r.yaml"));

    // A dangling link is replaced by the file; nothing is created where it points.
    fs::create_symlink(elsewhere / "created.yaml", root / "d.yaml");
    ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "d.yaml", make_request("D")));
    EXPECT_FALSE(fs::exists(elsewhere / "created.yaml"));
    EXPECT_FALSE(fs::is_symlink(root / "d.yaml"));

    // A NUL byte would cut the path at collection.yaml.
    const std::string nul_path("collection.yaml\0/x.yaml", 24);
    EXPECT_EQ(save_request_unchecked(file_lock, root.path(), nul_path, make_request("X")).error().code, "invalid_path");
    EXPECT_EQ(read_text(root / "collection.yaml"), "name: Demo\n");
}

TEST(RequestFileLock, UsableAfterAFailedHolderAndCoversTheNameSearch) {
    try {
        std::lock_guard guard(file_lock);
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // The guard released the lock while the exception unwound, so it can be taken again. A lock
    // taken by try_lock has to be given back by hand, as the calls below use the same one.
    ASSERT_TRUE(file_lock.try_lock());
    file_lock.unlock();

    RequestFilesRoot root;
    root.write("r.yaml", "name: R\nmethod: GET\nurl: https://r\n");
    // Each thread fills its own vector, and they are read only after the joins, so they need no
    // lock.
    std::vector<fs::path> made[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // The index t is captured by value because the loop changes it while the thread runs.
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (auto p = duplicate_request(file_lock, root.path(), "r.yaml")) made[t].push_back(*p);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<fs::path> distinct(made[0].begin(), made[0].end());
    distinct.insert(made[1].begin(), made[1].end());
    // A failed duplicate adds no path, so 20 in total means that none failed, and 20 distinct
    // means that no name was given out twice. Two threads could pick the same free name if the
    // lock did not cover both the search and the write.
    EXPECT_EQ(made[0].size() + made[1].size(), 20u);
    EXPECT_EQ(distinct.size(), 20u);
}

// Without aliases a file is bounded by its size alone: a body of more than a million values is
// saved and read back, as a list and as a mapping.
TEST(SaveRequest, LargeBodiesWithoutAliasesReadBack) {
    RequestFilesRoot root;
    kv::base::ValueList numbers;
    for (std::uint64_t i = 0; i < 1'000'001; ++i) numbers.emplace_back(i % 10);
    ValueMap members;
    // 500,001 pairs make 1,000,002 keys and values, so the mapping passes a million just as the
    // list does.
    for (std::uint64_t i = 0; i < 500'001; ++i) members.emplace_back(Value(fmt::format("k{}", i)), Value(i));
    std::vector<Value> bodies;
    bodies.emplace_back(std::move(numbers));
    bodies.emplace_back(std::move(members));
    for (Value& body : bodies) {
        Request r = make_request("Big");
        // The body is moved into the request, so the comparison below uses r.body; the element in
        // bodies no longer holds it.
        r.body = std::move(body);
        ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "big.yaml", r));
        EXPECT_EQ(read_back(root, "big.yaml").body, r.body);
    }
}

namespace {

// `depth` lists, each holding the next.
Value nested_lists(std::size_t depth) {
    // Depth 0 is the bare number 1 and depth 2 is [[1]]. The number inside adds no level of its
    // own.
    Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = Value(kv::base::ValueList{std::move(v)});
    return v;
}

}  // namespace

// A request nested deeper than the loader reads fails to save with the loader's message and
// leaves the old file as it was; up to the loader's depth it saves and reads back.
TEST(SaveRequest, WhatIsWrittenReadsBackOrIsNotWritten) {
    RequestFilesRoot root;
    ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "r.yaml", make_request("Old")));
    const std::string old_text = read_text(root / "r.yaml");
    struct Case {
        const char* name;
        Request request;
        bool saves;
    };
    // A body of depth 127 plus the request's own level gives 128 and saves; 128 gives 129 and
    // fails. Inside an example three levels are already used, so the limit falls between 125 and
    // 126.
    auto with_body = [](std::size_t depth) {
        Request r = make_request("Body");
        r.body = nested_lists(depth);
        return r;
    };
    // The request is one level and the example's list and mapping two more: 128 in all.
    const Case cases[] = {
        {"body at the loader's depth", with_body(127), true},
        {"body one level deeper", with_body(128), false},
        {"example body at the loader's depth", make_request("Ex", {request_files_example("e", nested_lists(125))}), true},
        {"example body one level deeper", make_request("Ex", {request_files_example("e", nested_lists(126))}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = save_request_unchecked(file_lock, root.path(), "r.yaml", c.request);
        if (c.saves) {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(read_back(root, "r.yaml"), c.request);
            // Puts the old request back, since the failing case that follows compares the file
            // with old_text.
            ASSERT_TRUE(save_request_unchecked(file_lock, root.path(), "r.yaml", make_request("Old")));
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, "yaml_invalid");
        EXPECT_EQ(saved.error().message, "invalid YAML in " + (root / "r.yaml").string());
        ASSERT_TRUE(saved.error().detail);
        // Only the start of the detail is checked, so the test does not depend on the position
        // that follows it.
        EXPECT_TRUE(saved.error().detail->find("recursion limit exceeded at line ") != std::string::npos)
            << *saved.error().detail;
        EXPECT_EQ(read_text(root / "r.yaml"), old_text);
        // A failed save must not leave a temporary file beside the request either.
        EXPECT_EQ(kv::test::names_in(root.path()), (std::vector<std::string>{"collection.yaml", "r.yaml"}));
    }
}

// The writers put a request file only where the loader reads it: 32 folders below the collection
// load, a 33rd fails the whole collection, so no save, move or staged import makes one there,
// and nothing of it (not even its folders) is left.
TEST(RequestFiles, NoWriterGoesDeeperThanTheLoaderReads) {
    // deep(2) gives d/d/r.yaml: the count is of folders, without the file.
    const auto deep = [](int folders) {
        std::string path;
        for (int i = 0; i < folders; ++i) path += "d/";
        return path + "r.yaml";
    };
    struct Road {
        const char* name;
        std::function<kv::base::Status(const fs::path& root, const std::string& path)> write;
    };
    const Road roads[] = {
        {"save", [](const fs::path& root, const std::string& path) {
             return save_request_unchecked(file_lock, root, path, make_request("R"));
         }},
        {"move", [](const fs::path& root, const std::string& path) {
             // The source lies at the root, so only the target can be too deep. After a move that
             // succeeds, the single loaded request also shows that no copy stayed behind.
             TempFolder::write_at(root / "m.yaml", "name: M\nmethod: GET\nurl: https://m\n");
             return move_request(root, "m.yaml", path);
         }},
        {"staged write", [](const fs::path& root, const std::string& path) {
             return write_staged_request_file(root, path, make_request("R"));
         }},
    };
    for (const Road& road : roads) {
        for (const int folders : {max_request_depth, max_request_depth + 1}) {
            SCOPED_TRACE(fmt::format("{}, {} folders", road.name, folders));
            RequestFilesRoot root;
            const std::string path = deep(folders);
            auto written = road.write(root.path(), path);
            if (folders <= max_request_depth) {
                ASSERT_TRUE(written) << written.error().message;
                auto loaded = load_collection(root.path());
                ASSERT_TRUE(loaded) << loaded.error().message;
                ASSERT_EQ(loaded->requests.size(), 1u);
                EXPECT_EQ(loaded->requests[0].path.generic_string(), path);
                continue;
            }
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), path_too_deep(path));
            // Looking for the topmost folder is enough: if it is absent, none of the folders below
            // it were made.
            EXPECT_FALSE(fs::exists(root / "d"));
            // After a refused move m.yaml is still at the root, and the collection must load with
            // it.
            EXPECT_TRUE(load_collection(root.path()));
        }
    }
}
