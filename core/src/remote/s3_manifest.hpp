#pragma once
// The bucket's manifest ".kelvanore-manifest.json": the list of every synced file stored in the
// bucket with its hash record, its one reader and its writer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "remote/sync_files.hpp"

namespace kv::remote {

inline constexpr std::string_view manifest_name = ".kelvanore-manifest.json";

struct Manifest {
    std::uint16_t version = 0;
    FileMap files;
    bool operator==(const Manifest&) const = default;
};

// The manifest from the object's bytes: an object ("version", "files") or an array of at most
// those two; unknown keys skipped, repeated keys refused, nothing but white space after it. The
// error is the reader's message with its line and column. An entry whose path holds bytes that
// are not UTF-8 is dropped; its path, each such byte shown as U+FFFD, goes into `dropped` when
// one is given (ascending).
std::expected<Manifest, std::string> read_manifest_text(std::string_view bytes,
                                                        std::vector<std::string>* dropped = nullptr);
// Two-space indented JSON, "version" then "files", no line break at the end.
std::expected<std::string, std::string> manifest_to_json(const Manifest& manifest);

KV_DECLARE_JSON_FORMS(Manifest);

}  // namespace kv::remote

template <>
struct kv::base::Record<kv::remote::Manifest> {
    using R = kv::remote::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("version", &R::version),
        defaulted_field("files", &R::files));
};
