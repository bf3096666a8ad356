#pragma once
// The reply form of every command that answers with the whole collection as it is on disk.

#include <utility>

#include "commands/command_spec.hpp"
#include "model/collection_dto.hpp"

namespace kv::commands {

template <>
struct ReplyForm<model::CollectionDto> {
    static ReplyText write(model::CollectionDto dto) { return model::collection_dto_reply(std::move(dto)); }
};

}  // namespace kv::commands
