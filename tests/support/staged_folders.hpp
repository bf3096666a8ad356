#pragma once
// Staging folders as the program leaves them: with its marker in them, made by a process that
// has ended (a process of another boot) or by this test's process. And the temporary files of
// its atomic writes as a crash leaves them: with the program's mark on them.

#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/atomic_file.hpp"
#include "base/staged_entry.hpp"

namespace kv::test {

// Makes `folder` (and its parents) and puts the program's marker in it. `alive`: the marker
// names this process; else a process of another boot, which has surely ended.
inline void mark_staging_folder(const std::filesystem::path& folder, bool alive = false) {
    std::filesystem::create_directories(folder);
    std::string boot = "00000000-0000-0000-0000-000000000000";
    std::string start = "1";
    if (alive) {
        std::ifstream id("/proc/sys/kernel/random/boot_id");
        std::getline(id, boot);
        std::ifstream stat("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::string rest = text.substr(text.rfind(')') + 2);
        for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
        start = rest.substr(0, rest.find(' '));
    }
    std::ofstream out(folder / std::string(base::staged_marker_name));
    out << "kelvanore staging folder\nboot " << boot << "\npid " << (alive ? ::getpid() : 1) << "\nstart " << start
        << "\n";
    if (!out) throw std::runtime_error("cannot mark " + folder.string());
}

// Puts the program's mark of a temporary file (base::temporary_mark) on the file `path`, as a
// write cut short leaves it.
inline void mark_temporary_file(const std::filesystem::path& path) {
    if (::setxattr(path.c_str(), base::temporary_mark.data(), "1", 1, 0) != 0) {
        throw std::runtime_error("cannot mark " + path.string() + " as a temporary file");
    }
}

}  // namespace kv::test
