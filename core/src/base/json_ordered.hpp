#pragma once
// An ordered JSON object built member by member without searching it: nlohmann::ordered_json
// looks a key up by walking its members, which makes an object of many members built key by key
// take time in the square of its size.

#include <cstddef>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kv::base {

class OrderedObjectBuilder {
public:
    // A new key goes last; a repeated key keeps its first place and takes the last value.
    void set(std::string key, nlohmann::ordered_json value);
    // Appends a key that the caller knows the object does not hold yet.
    void append(std::string key, nlohmann::ordered_json value);
    // The object, its members in the order set.
    nlohmann::ordered_json finish() &&;

private:
    nlohmann::ordered_json::object_t members_;
    std::unordered_map<std::string, std::size_t> at_;  // filled by set: each key's place
};

}  // namespace kv::base
