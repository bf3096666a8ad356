#pragma once
// Serving the embedded front end to the window: the lookup with its fallbacks, decompression,
// the Content-Type by extension and, on pages, the content security policy with the script
// hashes that go with the page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/generated_context.hpp"

namespace kv::shell {

struct ServedFile {
    std::string path;  // the table's path that answered ("/index.html")
    std::string content_type;
    std::string body;
    // Set on HTML pages: the Content-Security-Policy header's value.
    std::optional<std::string> policy;
};

// The table entry for a requested path: the path loses its leading "/", "" becomes
// "index.html"; then the path, the path + ".html", the path + "/index.html" and last
// "index.html" are looked up. Null when none is there.
const config::EmbeddedFile* find_front_end_file(const config::FrontEndTable& table, std::string_view request_path);

// "text/javascript; charset=utf-8" for .js and .mjs, and so on; "application/octet-stream" when
// the extension is not known.
std::string_view content_type_for(std::string_view path);

// "<policy>; script-src 'self' <every-page hash>[ <page hashes>]".
std::string page_policy(const config::FrontEndTable& table, std::string_view policy, std::string_view page_path);

// Looks the file up and decompresses it; an HTML page carries the policy. Errors: "io_error"
// "no front-end file for {}" when nothing is found, "io_error" "cannot decompress {}".
base::Result<ServedFile> serve_front_end(const config::FrontEndTable& table, std::string_view request_path,
                                         std::string_view policy);

// The HTTP headers of a served file, in the order they go out: Content-Type, the
// Content-Security-Policy on pages, and X-Content-Type-Options: nosniff. WebKit takes a scheme
// response's type from this map once the map is set, so the map must carry the type: under
// nosniff a style sheet without one is refused.
std::vector<std::pair<std::string, std::string>> response_headers(const ServedFile& served);

// Brotli-decompresses into a buffer of the known plain size; nothing when the stream is corrupt
// or its length differs.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size);

}  // namespace kv::shell
