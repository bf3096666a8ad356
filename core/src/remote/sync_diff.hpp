#pragma once
// The unified diff of one synced file: the local copy is the old side, the remote copy the new.

#include <optional>
#include <string>
#include <string_view>

namespace kv::remote {

// The empty text when both copies (absent counts as empty) are equal; else the diff in GNU's
// unified form, headers "--- local/{path}" and "+++ remote/{path}", 3 lines of context.
std::string sync_unified_diff(std::string_view path, const std::optional<std::string>& local,
                              const std::optional<std::string>& remote);

}  // namespace kv::remote
