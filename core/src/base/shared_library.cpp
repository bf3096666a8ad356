#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace kv::base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* name) {
    // Local binding: the library's symbols serve only the pointers bound from it.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(std::string("cannot load ") + name + ": " + (why != nullptr ? why : "not found"));
    }
    return SharedLibrary(handle, name);
}

void* SharedLibrary::find(const char* symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace kv::base
