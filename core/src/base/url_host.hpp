#pragma once
// What the URL parser and the IDNA step take from the host parser, inside the URL module. For
// base/url*.cpp only; everything else goes through base/url.hpp.

#include <string>
#include <string_view>

#include "base/url.hpp"

namespace kv::base::url_detail {

inline constexpr UrlError err_host_missing{"missing host"};
inline constexpr UrlError err_empty_result{"domain name is empty after IDNA processing"};

// The host parser (base/url_host.cpp): a bracketed IPv6 address, an opaque host of a non-special
// URL (`is_opaque`), or a domain, percent-decoded, through IDNA and read as IPv4 where its last
// label is a number.
UrlResult<Host> host_parse(std::string_view in, bool is_opaque);

// The domain to ASCII step (base/url_idna.cpp): UTS #46 processing through ICU, or lower-casing
// alone for an all-ASCII domain. An empty result is the caller's to refuse.
UrlResult<std::string> to_ascii(std::string_view domain);

}  // namespace kv::base::url_detail
