#pragma once
// Dynamic values: the seven "$" names a placeholder may use for a freshly generated value (an
// identifier, a random number, address or character, the current time). They win over variables
// of the same name. Random draws come from a cryptographically strong generator of the calling
// thread; no locks are taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::vars {

// The value of a dynamic name ("$guid", "$randomUUID", "$randomIP", "$timestamp", "$randomInt",
// "$isoTimestamp", "$randomAlphaNumeric", compared exactly), nothing for any other name, or the
// error of "$isoTimestamp".
base::Result<std::optional<std::string>> dynamic_value(std::string_view name);

// A version 4 UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

// The current UTC time as RFC 3339 ("2026-12-15T13:21:09.5Z"), or "internal_error".
base::Result<std::string> iso_timestamp_now();

// The RFC 3339 text of a time given as whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second (below 1,000,000,000): seconds always, the nanoseconds only when
// not zero and without their trailing zeros, then "Z". A year outside 0 to 9999 fails with
// "internal_error".
base::Result<std::string> iso_timestamp(std::int64_t unix_seconds, std::uint32_t nanos);

// A uniformly drawn whole number below `bound` (bound > 0), without modulo bias.
std::uint32_t random_below(std::uint32_t bound);
// One uniformly drawn byte.
std::uint8_t random_byte();

}  // namespace kv::vars
