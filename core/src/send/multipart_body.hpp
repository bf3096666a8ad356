#pragma once
// The multipart form (RFC 7578) of a send's form-data body: the files of its file parts, opened
// before the request goes out and read while it is sent, the form's encoding around them, its
// boundary, and the MIME types that parts are given by their file names or checked against.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "http/client.hpp"

namespace kv::send {

// The open file of a multipart file part and its size when it was opened; closed with the last
// owner (the form, and the transfer while it sends).
struct PartFile {
    int fd = -1;
    std::uint64_t size = 0;

    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();
};

// One part of a multipart form as it is sent.
struct FormPart {
    std::string name;
    std::string content;                     // a text part's value
    std::shared_ptr<const PartFile> file;    // a file part's file
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// Opens a part's file and takes its size; nothing is read yet. Blocking: for the file pool. Only
// a regular file can be sent (a device or a pipe has no size and may never end). The error is
// the system's text ("not a regular file" for any other kind).
std::expected<std::shared_ptr<const PartFile>, std::string> open_part_file(const std::filesystem::path& path);

// The multipart form (RFC 7578) of the parts with `boundary`, as execute_request sends it. Its
// files are read while the request goes out, up to the size each had when it was opened, by
// jobs on `reads` (a blocking pool, never the client's thread), a piece or two ahead of what was
// sent.
std::shared_ptr<http::BodySource> multipart_body(const std::vector<FormPart>& parts, const std::string& boundary,
                                                 base::Runtime::Executor reads);

// A fresh boundary for one form: dashes and 24 random hex digits.
std::string new_multipart_boundary();

// The MIME type for a file name by its extension, "application/octet-stream" when unknown.
std::string_view mime_type_for_file_name(std::string_view file_name);
// Whether a text is a MIME type: type "/" subtype and optional parameters.
bool is_mime_type(std::string_view text);

}  // namespace kv::send
