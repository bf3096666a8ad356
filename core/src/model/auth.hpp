#pragma once
// The authentication of a request or of a collection: basic, bearer or an API key. "No auth" is
// the absent optional of the holder, not a variant.

#include <string>
#include <variant>

namespace kv::model {

enum class ApiKeyLocation { header, query };

struct BasicAuth {
    std::string username;
    std::string password;

    bool operator==(const BasicAuth&) const = default;
};

struct BearerAuth {
    std::string token;

    bool operator==(const BearerAuth&) const = default;
};

struct ApiKeyAuth {
    std::string key;    // header or query parameter name
    std::string value;
    ApiKeyLocation in = ApiKeyLocation::header;

    bool operator==(const ApiKeyAuth&) const = default;
};

// Tagged "basic", "bearer", "apikey" (model/auth_json.hpp).
using Auth = std::variant<BasicAuth, BearerAuth, ApiKeyAuth>;

}  // namespace kv::model
