#pragma once
// The locks of the request files of collection folders.
//
// RequestFileLock serialises the program's whole saves of request files with the mock recorder:
// the application state holds the program's one and passes it to the request file changes
// (request_files.hpp), and the recorder holds it while it loads a collection and records an
// exchange. A plain mutex: it is not re-entrant, and a holder that fails leaves it usable.
//
// Beneath it, every program writer of a file in a collection folder holds the lock of the file's
// folder (base::lock_folder) while it checks the file and replaces, creates or removes it: the
// request file changes take it themselves (save, rename, duplicate, move, delete), and so do the
// writers that hold no RequestFileLock (the sync apply, the collection's and the environments'
// files). That lock holds against other program instances on the same folders too. Order: a
// RequestFileLock (or an environment file lock) before any folder lock, never after one.

#include <mutex>

namespace kv::model {

class RequestFileLock {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

}  // namespace kv::model
