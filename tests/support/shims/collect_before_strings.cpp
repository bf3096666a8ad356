// A shim the script tests preload into a script host: before each string the host's own code
// makes through the engine's API, it runs a full collection. A collection moves the young
// strings and objects, so a pointer the host holds unrooted across the making of a string then
// reads whatever the engine puts at the old place next (at once, since the young generation is
// empty after it and the next string is made right there), instead of in one run in thousands,
// when the young generation happens to fill up at that very string.
//
// The engine's own code calls these functions directly, not through the symbols the shim
// replaces, so only the host's calls collect. The names are the engine's (C++, mangled) symbols.

#include <js/GCAPI.h>
#include <js/String.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class Function>
Function engine_function(const char* symbol) {
    void* found = ::dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) {
        std::fprintf(stderr, "collect_before_strings: the engine has no %s\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

}  // namespace

JSString* JS_NewStringCopyN(JSContext* cx, const char* s, size_t n) {
    static const auto made = engine_function<JSString* (*)(JSContext*, const char*, size_t)>(
        "_Z17JS_NewStringCopyNP9JSContextPKcm");
    JS_GC(cx);
    return made(cx, s, n);
}

JSString* JS_NewStringCopyZ(JSContext* cx, const char* s) {
    static const auto made = engine_function<JSString* (*)(JSContext*, const char*)>("_Z17JS_NewStringCopyZP9JSContextPKc");
    JS_GC(cx);
    return made(cx, s);
}

JSString* JS_NewUCStringCopyN(JSContext* cx, const char16_t* s, size_t n) {
    static const auto made = engine_function<JSString* (*)(JSContext*, const char16_t*, size_t)>(
        "_Z19JS_NewUCStringCopyNP9JSContextPKDsm");
    JS_GC(cx);
    return made(cx, s, n);
}

JSString* JS_NewStringCopyUTF8N(JSContext* cx, const JS::UTF8Chars chars) {
    static const auto made = engine_function<JSString* (*)(JSContext*, const JS::UTF8Chars)>(
        "_Z21JS_NewStringCopyUTF8NP9JSContextN2JS9UTF8CharsE");
    JS_GC(cx);
    return made(cx, chars);
}
