#pragma once
// The records of collection.yaml and of the environment files: collection metadata with its
// mock settings, environments and the values of variables.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/auth.hpp"
#include "model/request_parts.hpp"

namespace kv::model {

struct LatencyRange {
    std::uint64_t min = 0;
    std::uint64_t max = 0;  // not required to be at least min

    bool operator==(const LatencyRange&) const = default;
};

// Fixed milliseconds, or a range to pick from.
using Latency = std::variant<std::uint64_t, LatencyRange>;

struct MockRules {
    std::optional<Latency> latency_ms;
    std::optional<std::uint8_t> chaos;     // failure percentage; a file may hold 0 to 255
    std::optional<std::string> upstream;   // an empty text counts as present

    bool empty() const { return !latency_ms && !chaos && !upstream; }
    bool operator==(const MockRules&) const = default;
};

// A value kept in the OS credential store under this key.
struct VariableSecret {
    std::string keychain;

    bool operator==(const VariableSecret&) const = default;
};

// Plain text, or a credential-store reference.
using VariableValue = std::variant<std::string, VariableSecret>;

// Variable name to value, in ascending byte order of the names.
using VariableMap = std::map<std::string, VariableValue, std::less<>>;

struct CollectionMeta {
    std::string name;
    std::string notes;
    VariableMap variables;
    std::optional<Auth> auth;
    MockRules mock;
    std::optional<std::string> openapi_url;
    Script script;

    bool operator==(const CollectionMeta&) const = default;
};

struct Environment {
    std::string name;
    VariableMap variables;

    bool operator==(const Environment&) const = default;
};

std::expected<std::string, std::string> collection_meta_to_yaml(const CollectionMeta& meta);
std::expected<CollectionMeta, std::string> collection_meta_from_yaml(std::string_view text);
std::expected<std::string, std::string> environment_to_yaml(const Environment& environment);
std::expected<Environment, std::string> environment_from_yaml(std::string_view text);

}  // namespace kv::model
