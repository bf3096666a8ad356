#pragma once
// A system library opened by its name at first use (dlopen) rather than linked into the program,
// so that a start which never needs it never maps it and what it brings. The handle stays open
// until the process ends.

#include <expected>
#include <string>

namespace kv::base {

class SharedLibrary {
public:
    // Opens the library by file name through the dynamic loader's search path, every symbol
    // bound at once. The error reads "cannot load {name}: {the loader's reason}".
    static std::expected<SharedLibrary, std::string> open(const char* name);

    // Binds `out` to the library's symbol, or fails with "{library} has no {symbol}".
    template <class F>
    std::expected<void, std::string> bind(F*& out, const char* symbol) const {
        void* found = find(symbol);
        if (found == nullptr) return std::unexpected(name_ + " has no " + symbol);
        out = reinterpret_cast<F*>(found);
        return {};
    }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* find(const char* symbol) const;

    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace kv::base
