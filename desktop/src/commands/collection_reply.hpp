#pragma once
// The reply form of every command that answers with the whole collection as it is on disk.

#include "commands/command_spec.hpp"
#include "model/collection_dto.hpp"

namespace kv::commands {

template <>
struct ReplyForm<model::CollectionDto> {
    // The record stays with the caller, which frees it once the reply is on its way.
    static ReplyText write(const model::CollectionDto& dto) { return model::collection_dto_reply(dto); }
};

}  // namespace kv::commands
