#pragma once
// The records inside a request file: saved examples with their mock condition, the parts of a
// multipart body and the pair of script texts (also carried by a collection).

#include <cstdint>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "model/string_map.hpp"

namespace kv::model {

// The condition under which the mock server answers with an example. A present When with two
// empty maps matches every request and differs from an absent one.
struct When {
    StringMap param;   // query parameters the incoming request must carry
    StringMap header;  // headers the incoming request must carry

    bool operator==(const When&) const = default;
};

// A saved response of a request.
struct Example {
    std::string name;
    std::uint16_t status = 0;
    StringMap headers;
    std::optional<base::Value> body;
    std::optional<When> when;

    bool operator==(const Example&) const = default;
};

enum class FormDataKind { text, file };

// One part of a multipart body; for a file part `value` is the path of the file sent.
struct FormDataPart {
    std::string name;
    std::string value;
    FormDataKind kind = FormDataKind::text;
    std::optional<std::string> content_type;  // an empty text counts as present

    bool operator==(const FormDataPart&) const = default;
};

// Script texts; a text that is empty or only white space means no script for that phase.
struct Script {
    std::string pre_request;
    std::string post_response;

    bool operator==(const Script&) const = default;
};

// True when both texts are empty once Unicode white space is trimmed from both ends.
bool script_is_empty(const Script& script);

}  // namespace kv::model
