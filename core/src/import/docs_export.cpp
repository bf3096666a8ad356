/*
 * Compares a header's whole lower-cased name with a short list, so "COOKIE" is hidden but
 * "X-Cookie" is not.
 */
#include "import/docs_export.hpp"

#include "base/text.hpp"

namespace kv::import {

bool docs_header_hidden(std::string_view name, bool openapi) {
    const std::string lower = base::ascii_lower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") return true;
    return openapi && lower == "content-type";
}

}  // namespace kv::import
