#include "remote/s3_manifest.hpp"

#include <nlohmann/json.hpp>

namespace kv::remote {

KV_DEFINE_JSON_FORMS(Manifest)

std::expected<Manifest, std::string> read_manifest_text(std::string_view bytes) {
    return base::read_json_text<Manifest>(bytes);
}

std::expected<std::string, std::string> manifest_to_json(const Manifest& manifest) {
    return base::to_json_text(manifest, base::JsonStyle::pretty);
}

}  // namespace kv::remote
