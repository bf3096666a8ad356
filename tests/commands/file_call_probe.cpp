// Stands in front of the C library's file and directory calls for the whole test program and
// counts the calls made on an io thread of the runtime. The program's own code and the C++
// library reach these through the dynamic linker, so a definition here comes first; the real
// function is looked up behind it. Only system headers that declare none of these are included
// here, so the definitions below are the first declarations this file sees.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "commands/file_call_probe.hpp"

namespace kv::test::probe {

std::atomic<int> io_thread_calls{0};
std::atomic<int> other_calls{0};
std::atomic<const char*> first_io_thread_call{nullptr};

namespace {

// A sanitizer's runtime opens files of its own while it reports or symbolizes a stack (a
// suppressed race, say) on whatever thread it runs: those calls are not the program's.
bool from_sanitizer_runtime(const void* caller) {
    Dl_info info{};
    if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const std::string_view object = info.dli_fname;
    return object.find("libtsan") != std::string_view::npos || object.find("libasan") != std::string_view::npos ||
           object.find("libubsan") != std::string_view::npos;
}

// Every test of the program passes through here, so the caller is looked up (dladdr) only for a
// call on an io thread, the one the tests count one by one.
void count(const char* name, const void* caller) {
    if (called_on_io_thread()) {
        if (from_sanitizer_runtime(caller)) return;
        const char* none = nullptr;
        first_io_thread_call.compare_exchange_strong(none, name);
        ++io_thread_calls;
    } else {
        ++other_calls;
    }
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void reset() {
    io_thread_calls = 0;
    other_calls = 0;
    first_io_thread_call = nullptr;
}

}  // namespace kv::test::probe

using kv::test::probe::count;
using kv::test::probe::real;

struct stat;
struct __dirstream;

extern "C" {

int open(const char* path, int flags, ...) {
    count("open", __builtin_return_address(0));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto next = real<int (*)(const char*, int, ...)>("open");
    return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    count("openat", __builtin_return_address(0));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    va_end(args);
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    count("fopen", __builtin_return_address(0));
    static auto next = real<FILE* (*)(const char*, const char*)>("fopen");
    return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    count("fopen64", __builtin_return_address(0));
    static auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
    return next(path, mode);
}

// Joining a thread blocks as a file call does (a client's driver thread is joined when the
// client goes).
int pthread_join(pthread_t thread, void** result) {
    count("pthread_join", __builtin_return_address(0));
    static auto next = real<int (*)(pthread_t, void**)>("pthread_join");
    return next(thread, result);
}

int fsync(int fd) {
    count("fsync", __builtin_return_address(0));
    static auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

int mkdir(const char* path, mode_t mode) noexcept {
    count("mkdir", __builtin_return_address(0));
    static auto next = real<int (*)(const char*, mode_t)>("mkdir");
    return next(path, mode);
}

int rename(const char* from, const char* to) noexcept {
    count("rename", __builtin_return_address(0));
    static auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

int remove(const char* path) noexcept {
    count("remove", __builtin_return_address(0));
    static auto next = real<int (*)(const char*)>("remove");
    return next(path);
}

int unlink(const char* path) noexcept {
    count("unlink", __builtin_return_address(0));
    static auto next = real<int (*)(const char*)>("unlink");
    return next(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    count("unlinkat", __builtin_return_address(0));
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    return next(dir, path, flags);
}

int rmdir(const char* path) noexcept {
    count("rmdir", __builtin_return_address(0));
    static auto next = real<int (*)(const char*)>("rmdir");
    return next(path);
}

int stat(const char* path, struct stat* buffer) noexcept {
    count("stat", __builtin_return_address(0));
    static auto next = real<int (*)(const char*, struct stat*)>("stat");
    return next(path, buffer);
}

int lstat(const char* path, struct stat* buffer) noexcept {
    count("lstat", __builtin_return_address(0));
    static auto next = real<int (*)(const char*, struct stat*)>("lstat");
    return next(path, buffer);
}

__dirstream* fdopendir(int fd) {
    count("fdopendir", __builtin_return_address(0));
    static auto next = real<__dirstream* (*)(int)>("fdopendir");
    return next(fd);
}

char* realpath(const char* path, char* resolved) noexcept {
    count("realpath", __builtin_return_address(0));
    static auto next = real<char* (*)(const char*, char*)>("realpath");
    return next(path, resolved);
}

}  // extern "C"
