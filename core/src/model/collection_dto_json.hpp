#pragma once
// The declared JSON form of a request entry {"path", "request"}: written in the collection
// replies and read from the native export files.

#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "model/collection_dto.hpp"

template <>
struct kv::base::Record<kv::model::RequestEntryDto> {
    using R = kv::model::RequestEntryDto;
    static constexpr std::string_view name = "RequestEntryDto";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("request", &R::request));
};
