#pragma once
// Whether OpenSSL's libcrypto, loaded by the first call of one of its functions, can serve the
// program: for errors that name the library when a digest or a key operation fails.

#include <optional>
#include <string>

namespace kv::base {

// The file name under which libcrypto is loaded.
inline constexpr const char* crypto_library_name = "libcrypto.so.3";

// Why libcrypto cannot be used ("cannot load libcrypto.so.3: ...", or a function it lacks);
// nothing when it loaded whole. Loads it when no call did yet.
std::optional<std::string> crypto_library_error();

}  // namespace kv::base
