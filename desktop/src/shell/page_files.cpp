/*
 * Turns a request path into a file ready to send. serve_front_end finds the table entry, unpacks
 * its Brotli data, and takes both the content type and the policy from the path of the entry
 * found, not from the path requested. response_headers then turns the result into headers. Nothing
 * is cached: each request decompresses its file again.
 */
#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/app_error.hpp"

namespace kv::shell {

const config::EmbeddedFile* find_front_end_file(const config::FrontEndTable& table, std::string_view request_path) {
    std::string path(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html". The last
    // one makes an unknown path show the start page, so null means that the table lacks even that.
    const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                   std::string("/index.html")};
    for (const std::string& candidate : candidates) {
        if (const config::EmbeddedFile* file = table.find(candidate)) return file;
    }
    return nullptr;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                  {".ico", "image/x-icon"},
        {".webp", "image/webp"},                {".woff2", "font/woff2"},
        {".woff", "font/woff"},                 {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must come after the last slash: in "/v1.2/readme" it belongs to a folder, so the
    // file has no extension. The comparison below is case-sensitive.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view ext = path.substr(dot);
        for (const auto& [e, type] : types) {
            if (e == ext) return type;
        }
    }
    return "application/octet-stream";
}

std::string page_policy(const config::FrontEndTable& table, std::string_view policy, std::string_view page_path) {
    // The policy passed in must not have a script-src of its own, since browsers keep the first of
    // two equal directives and would ignore the hashes added here.
    std::string out = fmt::format("{}; script-src 'self' {}", policy, table.every_page_hash);
    if (auto it = table.page_hashes.find(page_path); it != table.page_hashes.end()) {
        for (const std::string& hash : it->second) {
            out += ' ';
            out += hash;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> response_headers(const ServedFile& served) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type", served.content_type);
    if (served.policy) headers.emplace_back("Content-Security-Policy", *served.policy);
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    return headers;
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t plain_size) {
    std::string out(plain_size, '\0');
    // The decoder reads size as the room available and overwrites it with the bytes produced. With
    // 10 expected, a stream of 8 succeeds but fails the size comparison, and one of 12 does not
    // fit and fails in the decoder.
    std::size_t size = plain_size;
    // One byte more than expected lets a longer stream show itself as a size mismatch.
    if (plain_size == 0) out.resize(1), size = 1;
    const auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                                &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return std::nullopt;
    // This matters for an expected size of 0, where it removes the spare byte again.
    out.resize(size);
    return out;
}

base::Result<ServedFile> serve_front_end(const config::FrontEndTable& table, std::string_view request_path,
                                         std::string_view policy) {
    const config::EmbeddedFile* file = find_front_end_file(table, request_path);
    if (file == nullptr) {
        return base::fail(base::app_error_from_string("io_error", fmt::format("no front-end file for {}", request_path)));
    }
    std::optional<std::string> body = brotli_decompress(file->compressed, file->plain_size);
    if (!body) return base::fail(base::app_error_from_string("io_error", fmt::format("cannot decompress {}", file->path)));
    ServedFile served;
    served.path = std::string(file->path);
    // A request for "/settings" that falls back to "/index.html" is thus typed as HTML and gets
    // that page's script hashes.
    served.content_type = std::string(content_type_for(file->path));
    served.body = std::move(*body);
    if (served.path.ends_with(".html")) served.policy = page_policy(table, policy, served.path);
    return served;
}

}  // namespace kv::shell
