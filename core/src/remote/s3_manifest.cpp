#include "remote/s3_manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace kv::remote {

KV_DEFINE_JSON_FORMS(Manifest)

namespace {

// The bytes with each byte that is not part of valid UTF-8 replaced by `escape`.
std::string replace_invalid_utf8(std::string_view bytes, std::string_view escape) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = base::utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += escape;
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest_text(std::string_view bytes, std::vector<std::string>* dropped) {
    auto strict = base::read_json_text<Manifest>(bytes);
    if (strict || base::is_valid_utf8(bytes)) return strict;
    // Another writer put bytes that are not UTF-8 into the manifest. An entry whose path holds
    // them names no file a workspace can have: it is dropped, and the next manifest written
    // leaves it out. Anywhere else they leave the manifest invalid. The bytes are read twice,
    // standing for two different escapes: the entries that both readings give alike are those
    // that no such byte touched.
    auto first = base::read_json_text<Manifest>(replace_invalid_utf8(bytes, "\\u0000"));
    auto second = base::read_json_text<Manifest>(replace_invalid_utf8(bytes, "\\u0001"));
    if (!first || !second || first->version != second->version) return strict;
    Manifest out{first->version, {}};
    for (auto& [path, entry] : first->files) {
        auto other = second->files.find(path);
        if (other == second->files.end()) continue;
        if (other->second != entry) return strict;
        out.files.emplace_hint(out.files.end(), path, std::move(entry));
    }
    // A third reading with U+FFFD for each such byte names the dropped entries; it fails when two
    // of them read alike, and then none is named.
    if (dropped != nullptr) {
        if (auto shown = base::read_json_text<Manifest>(replace_invalid_utf8(bytes, "\\ufffd"))) {
            for (const auto& entry : shown->files) {
                if (!out.files.contains(entry.first)) dropped->push_back(entry.first);
            }
        }
    }
    return out;
}

std::expected<std::string, std::string> manifest_to_json(const Manifest& manifest) {
    return base::to_json_text(manifest, base::JsonStyle::pretty);
}

}  // namespace kv::remote
