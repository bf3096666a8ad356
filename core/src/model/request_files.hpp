#pragma once
// Changes to the request files of a collection folder: save (with the guard on examples changed
// on disk), rename, move, duplicate, delete, and removal of the folders they leave empty.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/folder_lock.hpp"
#include "base/result.hpp"
#include "model/request.hpp"
#include "model/request_file_lock.hpp"

namespace kv::model {

// Same length and, position by position, equal examples. Bodies compare as the page sees them
// after a JSON round trip: numbers by value whatever their kind, mapping keys as text and in any
// order, tagged values as one-entry mappings, non-finite numbers as null.
bool examples_equal(const std::vector<Example>& a, const std::vector<Example>& b);

// Saves `request` at root/path under `lock`, and under the folder's lock from the look at the
// file's examples to the write. With `expected_examples` (the examples the caller last read) the
// file must exist; when its examples changed meanwhile the disk's examples are kept, or
// "examples_changed" is returned when the caller changed them too.
base::Status save_request(RequestFileLock& lock, const std::filesystem::path& root, const std::filesystem::path& path, Request request,
                          const std::optional<std::vector<Example>>& expected_examples);
base::Status save_request_unchecked(RequestFileLock& lock, const std::filesystem::path& root, const std::filesystem::path& path,
                                    Request request);

// save_request with expected examples for a mock recording's draft, whose fields other than its
// examples were those of the file when the recording read it (`recorded`, the draft as the
// recording made it): each of those fields that the caller left as it came takes the value that
// the file holds now, so that saving the draft adds its examples without undoing the edits made
// to the file's other fields since; a field the caller changed is the caller's.
base::Status save_recorded_draft(RequestFileLock& lock, const std::filesystem::path& root,
                                 const std::filesystem::path& path, Request request,
                                 const std::vector<Example>& expected_examples, const Request& recorded);

// Makes the folders of root/path that are missing (never through a link that leads out of the
// collection) and takes the lock of the file's folder (base::lock_folder), which every writer of a
// file of the collection holds while it checks and writes, creates or removes the file: the
// request file changes below, the sync apply, the collection's and the environments' files.
base::Result<base::FolderLock> lock_request_folder(const std::filesystem::path& root, const std::filesystem::path& path);

// Writes the request's YAML file atomically, creating its folders, under the folder's lock (not
// under a RequestFileLock).
base::Status write_request_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                const Request& request);

// The same path rules and text as write_request_file, for a private staging folder (made by
// create_staging_folder) in which a collection is made whole before it is renamed into place:
// the file must be new and is written without a flush (the caller flushes the folder once);
// takes no lock (nobody else writes in such a folder).
base::Status write_staged_request_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                       const Request& request);

// New request files for a writer of many that must never replace a file (the OpenAPI sync). Each
// is checked as write_request_file checks it (the links of its folder once per folder), its
// folders are made, and its text is written without a flush to a marked temporary beside its path
// (write). publish then flushes the file system once and gives every temporary its path, in the
// order written; where a file holds that path by then (saved, moved or renamed there meanwhile,
// by this program or another), it is left as it is and the temporary takes the next path that
// `other_path` offers. The temporaries not published go with the object.
class NewRequestFiles {
public:
    explicit NewRequestFiles(std::filesystem::path root);
    ~NewRequestFiles();
    NewRequestFiles(const NewRequestFiles&) = delete;
    NewRequestFiles& operator=(const NewRequestFiles&) = delete;

    // The errors of write_request_file; on an error nothing of this request is written.
    base::Status write(const std::filesystem::path& path, const Request& request);

    std::size_t size() const { return files_.size(); }

    // Under `lock`, after one flush: each temporary given its path, or while something holds the
    // path tried, the path that other_path(index of the file) gives next, in the same folder.
    // Stops at the first failure ("io_error" for the flushed folder or the path tried, or the
    // error of the folder's check); the files published before it stay.
    base::Status publish(RequestFileLock& lock,
                         const std::function<std::filesystem::path(std::size_t index)>& other_path);

private:
    struct File {
        std::filesystem::path path;  // relative to the root, as written
        std::string temporary;       // the temporary's file name, in the folder of `path`
    };
    std::filesystem::path root_;
    std::vector<File> files_;
    std::size_t published_ = 0;  // files_ before this index have their names
    std::set<std::filesystem::path> ready_folders_;  // relative folders checked and made by write
};

// Gives the request a new name and a file named after it in the same folder (under `lock`);
// returns the new relative path.
base::Result<std::filesystem::path> rename_request(RequestFileLock& lock, const std::filesystem::path& root,
                                                   const std::filesystem::path& path, std::string_view new_name);

// Moves a request file; never replaces an existing file ("request_exists"). Holds the locks of
// both folders.
base::Status move_request(const std::filesystem::path& root, const std::filesystem::path& from,
                          const std::filesystem::path& to);

// Copies a request next to itself as "<name> copy" in "<stem>-copy.yaml" (numbered when taken);
// returns the copy's relative path. Runs under `lock`.
base::Result<std::filesystem::path> duplicate_request(RequestFileLock& lock, const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

// Deletes a request file under its folder's lock.
base::Status delete_request(const std::filesystem::path& root, const std::filesystem::path& path);

// Removes `folder` and then its parents while they are empty, stopping at `root` (never removed)
// or at the first folder that cannot be removed. Never fails.
void prune_empty_folders(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace kv::model
