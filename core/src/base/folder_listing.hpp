#pragma once
// A folder's entries read with readdir: the names and the listing's own file types (d_type), with
// no path built and no stat per entry, for walks over folders of thousands of files.

#include <dirent.h>

#include <cerrno>

namespace kv::base {

// An open folder listing, closed when it goes.
class FolderListing {
public:
    // Opens `folder`; on a failure is_open() is false and errno tells why.
    explicit FolderListing(const char* folder) : dir_(::opendir(folder)) {}
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    ~FolderListing() {
        if (dir_) ::closedir(dir_);
    }

    bool is_open() const { return dir_ != nullptr; }

    // The next entry other than "." and "..", or null at the end (errno 0) or on a failure (errno
    // set, and left as the listing set it until the next call).
    const dirent* next() {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) return nullptr;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            return entry;
        }
    }

private:
    DIR* dir_;
};

}  // namespace kv::base
