#pragma once
// The engine's rooting header, read before anything else by every source of the host (the build
// passes this file with -include). GCC 12 reports -Wdangling-pointer inside it wherever a JS::Rooted is made: a Rooted
// stores its own address in the context's list of roots and takes it out again in its destructor,
// which the warning cannot see (a known false positive of that compiler with this header). The
// warning is silenced for the header's own lines only, so that one in the host's code still shows.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
#include <js/RootingAPI.h>
#pragma GCC diagnostic pop
