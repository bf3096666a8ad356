#pragma once
// StringMap: text keys to text values, each key once, in ascending byte order of the keys
// (std::string compares bytes as unsigned values, so "Content-Type" sorts before "accept").

#include <map>
#include <string>

namespace kv::model {

using StringMap = std::map<std::string, std::string, std::less<>>;

}  // namespace kv::model
