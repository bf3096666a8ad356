#pragma once
// Downloading one text document over http or https, for the import by URL and the OpenAPI
// re-sync: a client of its own for the one download (no cookies, no TLS profile), 20 seconds
// in all, redirects followed, the body decoded as UTF-8 with U+FFFD for invalid sequences.

#include <string>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kv::base {
class Runtime;
}

namespace kv::http {

// The text at `address`, or: "invalid_url" "invalid URL" (the parser's text as detail),
// "invalid_url" "only http and https URLs are supported", "download_failed" with "cannot build
// HTTP client", "cannot download {address}", "{address} answered {status line}" or "cannot read
// response body". The client is built on a file job (it reads the system's root store).
base::Task<base::Result<std::string>> fetch_url_text(base::Runtime& runtime, std::string address);

}  // namespace kv::http
