/*
 * Puts a finished import on disk and gives the importers the helpers they build it with. An
 * importer draws each request path from one UsedPaths, which keeps the paths distinct and collects
 * the folders that had to be flattened; note_flattened_folders then turns those into notes. The
 * record goes to write_imported_collection, which checks the text of collection.yaml before it
 * writes a file and stops at the first failure.
 */
#include "import/imported_collection.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/folder_lock.hpp"
#include "base/json_read.hpp"
#include "base/json_structured.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "model/environment_files.hpp"
#include "model/file_limits.hpp"
#include "model/naming.hpp"
#include "model/request_files.hpp"
#include "model/request_path.hpp"

namespace kv::import {

namespace fs = std::filesystem;

// Two paths of which neither is less than the other count as the same one, so this order decides
// what UsedPaths takes for a duplicate and which requests share a counter in next_number.
bool PathPartsOrder::operator()(const fs::path& a, const fs::path& b) const {
    return model::path_parts_less(a, b);
}

base::Status write_imported_collection(model::RequestFileLock& lock, const fs::path& folder,
                                       const ImportedCollection& collection,
                                       const std::optional<std::string>& openapi_url, ImportWrite mode) {
    // Comes before create_directories, because the system's file calls end a path at its first NUL
    // and would make a folder of another, shorter name.
    if (base::has_nul(folder)) return base::fail(model::path_outside_error(folder));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));

    model::CollectionMeta meta;
    meta.name = collection.name;
    meta.notes = collection.notes;
    meta.variables = collection.variables;
    meta.auth = collection.auth;
    meta.script = collection.script;
    meta.openapi_url = openapi_url;
    const fs::path meta_path = folder / "collection.yaml";
    // The text is built, read back and measured before either mode writes, so a refusal here
    // leaves a folder with no new file in it.
    auto text = model::collection_meta_to_yaml(meta);
    if (!text) return base::fail(base::yaml_error_for_path(meta_path, std::move(text.error())));
    // The collection must open again: what is written is read back first.
    if (auto back = model::collection_meta_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(meta_path, std::move(back.error())));
    }
    if (auto refused = model::refuse_oversized_model_file(meta_path, *text); !refused) return refused;
    // In place, collection.yaml goes first. `held` ends with this block, so it does not reach into
    // the saves below.
    if (mode == ImportWrite::in_place) {
        // A live folder: under its lock, which every writer of the collection's files holds.
        auto held = base::lock_folder(folder);
        if (!held) return base::fail(base::io_error_for_path(folder, held.error()));
        if (auto error = base::write_file_atomically(meta_path, *text)) {
            return base::fail(base::io_error_for_path(meta_path, error));
        }
    }

    for (const ImportedRequest& entry : collection.requests) {
        auto saved = mode == ImportWrite::staged ? model::write_staged_request_file(folder, entry.path, entry.request)
                                                 : model::save_request(lock, folder, entry.path, entry.request, std::nullopt);
        if (!saved) return saved;
    }
    for (const model::Environment& environment : collection.environments) {
        auto saved = mode == ImportWrite::staged ? model::write_staged_environment_file(folder, environment)
                                                 : model::save_environment(folder, std::nullopt, environment);
        if (!saved) return saved;
    }
    // A failed save has returned by now, so a staging folder that is only partly filled gets no
    // collection.yaml.
    if (mode == ImportWrite::staged) {
        if (auto error = base::write_unflushed_new_file(meta_path, *text)) {
            return base::fail(base::io_error_for_path(meta_path, error));
        }
    }
    return {};
}

fs::path request_file_candidate(std::string_view stem, std::string_view folder, std::optional<unsigned> n) {
    std::string file = n ? fmt::format("{}-{}.yaml", stem, *n) : fmt::format("{}.yaml", stem);
    if (folder.empty()) return fs::path(std::move(file));
    return fs::path(std::string(folder)) / file;
}

namespace {

// The first `most` non-empty parts of a "/"-separated folder text, and whether it has more.
std::pair<std::string, bool> folder_parts(std::string_view folder, std::size_t most) {
    std::string out;
    std::size_t parts = 0;
    std::size_t start = 0;
    // Empty parts are skipped and not counted: with `most` 1, "a/" gives {"a", false}, while
    // "a//b" gives {"a", true}, since "b" is a second real part.
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        if (end > start) {
            if (parts == most) return {std::move(out), true};
            if (!out.empty()) out += '/';
            out.append(folder.substr(start, end - start));
            ++parts;
        }
        start = end + 1;
    }
    return {std::move(out), false};
}

}  // namespace

fs::path unique_request_path(UsedPaths& used, std::string_view folder, std::string_view name) {
    const std::string stem = model::import_file_stem(name);
    auto [kept, deeper] = folder_parts(folder, max_import_folder_depth);
    if (deeper) {
        // One part more than is kept names the first folder lost. Requests in different folders
        // below it give the same text, and flattened_seen lets it into `flattened` once.
        std::string below = folder_parts(folder, max_import_folder_depth + 1).first;
        if (used.flattened_seen.insert(below).second) used.flattened.push_back(std::move(below));
    }
    const fs::path first = request_file_candidate(stem, kept, std::nullopt);
    if (used.insert(first).second) return first;
    // The counter belongs to the unnumbered path. Three requests with the stem "get" in one folder
    // become get.yaml, get-2.yaml and get-3.yaml; if another request already holds get-2.yaml, the
    // loop below steps on to 3.
    unsigned& n = used.next_number.try_emplace(first, 2u).first->second;
    fs::path candidate = request_file_candidate(stem, kept, n);
    while (!used.insert(candidate).second) candidate = request_file_candidate(stem, kept, ++n);
    // Leaves the number after the one just taken, so the next request of this name does not try
    // the taken ones again.
    ++n;
    return candidate;
}

// To be called once, after the last path is drawn: each call appends the lines for all of
// `used.flattened` again.
void note_flattened_folders(const UsedPaths& used, std::string& notes) {
    for (const std::string& below : used.flattened) {
        const std::string kept = folder_parts(below, max_import_folder_depth).first;
        append_note_line(notes, fmt::format("Folders nested deeper than {} levels were flattened: the requests of '{}' and "
                                            "of the folders inside it are in '{}'.",
                                            max_import_folder_depth, below, kept));
    }
}

base::Value graphql_body_from_parts(std::string query, const nlohmann::ordered_json* variables) {
    base::ValueMap body;
    body.emplace_back(base::Value("query"), base::Value(std::move(query)));
    if (variables == nullptr || variables->is_null()) return base::Value(std::move(body));
    // Stays empty when the value is nested too deep for json_nesting_exceeds, and the body then
    // holds the query alone.
    std::optional<base::Value> carried;
    if (variables->is_string()) {
        const auto& text = variables->get_ref<const std::string&>();
        if (base::is_blank(text)) return base::Value(std::move(body));
        // Members in the order of the text.
        auto parsed = base::parse_json_structured(text);
        carried = parsed ? std::move(*parsed) : base::Value(text);
    } else if (variables->is_object() && variables->empty()) {
        return base::Value(std::move(body));
    } else if (!base::json_nesting_exceeds(*variables)) {
        carried = base::value_from_json(*variables);
    }
    if (carried) body.emplace_back(base::Value("variables"), std::move(*carried));
    return base::Value(std::move(body));
}

base::Result<model::Method> parse_import_method(std::string_view text) {
    if (auto method = model::parse_method(text)) return *method;
    // Only for the message. The range test changes ASCII letters alone, whatever the locale, and
    // leaves the bytes of other UTF-8 characters as they are.
    std::string upper(text);
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return base::fail(base::app_error_from_string("import_error", fmt::format("unsupported method '{}'", upper)));
}

std::string_view without_byte_order_mark(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

void append_note_line(std::string& notes, std::string_view line) {
    if (!notes.empty()) notes += '\n';
    notes.append(line);
}

bool file_path_leaves_import(std::string_view path) {
    if (path.empty()) return false;
    if (path.front() == '/' || path.front() == '\\') return true;
    // Judged by the characters and not by std::filesystem, whose idea of an absolute path depends
    // on the system the program runs on.
    const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    if (drive) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        // The whole part must be "..": "a/../b" counts although it ends up inside, while "a..b"
        // does not.
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string file_part_outside_note(std::string_view part_name, std::string_view path) {
    return fmt::format("File part '{}' points outside the imported collection ({}); check it before sending.", part_name,
                       path);
}

// For a file part `value` is the path; a text part is passed over even if its value looks like
// one.
void note_file_parts_outside(model::Request& request) {
    for (const model::FormDataPart& part : request.form_data) {
        if (part.kind == model::FormDataKind::file && file_path_leaves_import(part.value)) {
            append_note_line(request.notes, file_part_outside_note(part.name, part.value));
        }
    }
}

}  // namespace kv::import
