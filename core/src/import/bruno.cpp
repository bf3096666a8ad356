/*
 * Imports API requests written as .bru text, either a single request or a whole collection folder.
 * The text is first cut into named blocks holding raw text or key/value entries, and lookup
 * helpers then build each request from them. For a folder, headers and auth are handed down from
 * folder to subfolder, while variables, notes and used paths collect in one shared state.
 * Collection variables have to be in that state before the walk, because variables met later do
 * not replace them. Several settings that cannot be carried over become note lines, while a .bru
 * file that fails to load ends the import.
 */
#include "import/bruno.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "import/imported_collection.hpp"
#include "import/postman_request.hpp"
#include "model/naming.hpp"

namespace kv::import {

namespace fs = std::filesystem;

namespace {

// Blocks with these names keep their content as text. A block closed by "}" whose name is missing
// here is read as key/value lines instead, and find_text_block would then not find it.
constexpr std::array<std::string_view, 11> text_block_names{
    "body",         "docs",         "tests",        "body:xml",           "body:json",          "body:text",
    "body:sparql",  "body:graphql", "body:graphql:vars", "script:pre-request", "script:post-response"};

constexpr std::array<std::string_view, 9> method_block_names{"get",     "post", "put",   "patch", "delete",
                                                             "options", "head", "trace", "connect"};

bool is_text_block_name(std::string_view name) {
    return std::find(text_block_names.begin(), text_block_names.end(), name) != text_block_names.end();
}

bool is_method_block_name(std::string_view name) {
    return std::find(method_block_names.begin(), method_block_names.end(), name) != method_block_names.end();
}

std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }

// Lines split at "\n" with a "\r" before it dropped; a final "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// Removes at most the given number of spaces and leaves deeper indentation alone: "    x" with a
// limit of 2 becomes "  x". Tabs are not counted.
std::string_view drop_leading_spaces(std::string_view line, std::size_t most) {
    std::size_t n = 0;
    while (n < most && n < line.size() && line[n] == ' ') ++n;
    return line.substr(n);
}

std::string join_lines(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

// A leading "~" marks an entry as switched off: "~limit" is stored as "limit" with enabled false.
// The entry is kept in the block, and the lookups below pass over it.
BruEntry entry_from_key(std::string_view key, std::string value) {
    BruEntry e;
    if (key.starts_with("~")) {
        e.enabled = false;
        key = trim(key.substr(1));
    }
    e.key = std::string(key);
    e.value = std::move(value);
    return e;
}

// Several names may share a line: "a, ~b" yields "a" and a disabled "b", both with empty values.
// Empty pieces, such as the one after a trailing comma, are dropped.
void read_list_lines(std::span<const std::string_view> lines, std::vector<BruEntry>& out) {
    for (std::string_view line : lines) {
        std::size_t start = 0;
        // The bound includes line.size(), so a comma at the very end leads to one last empty piece
        // rather than a read past the line.
        while (start <= line.size()) {
            const std::size_t comma = line.find(',', start);
            const std::string_view piece =
                trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!piece.empty()) out.push_back(entry_from_key(piece, {}));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
}

// Reads one "key: value" entry per line, except for values in triple quotes, which may run over
// several lines. Blank lines, lines starting with "@" and lines without a colon yield no entry.
void read_dictionary_lines(std::span<const std::string_view> lines, std::vector<BruEntry>& out) {
    std::size_t k = 0;
    while (k < lines.size()) {
        const std::string_view t = trim(lines[k]);
        ++k;
        if (t.empty() || t.front() == '@') continue;
        if (t.back() == '[') {
            // A nested array is not read: skip through its closing line.
            while (k < lines.size() && trim(lines[k]) != "]") ++k;
            if (k < lines.size()) ++k;
            continue;
        }
        const std::size_t colon = t.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(t.substr(0, colon));
        const std::string_view value = trim(t.substr(colon + 1));
        // Six characters are the least that can hold both quote marks. Without that bound a lone
        // "'''" would pass as its own opening and closing, and the size minus 6 would wrap around.
        if (value.size() >= 6 && value.starts_with("'''") && value.ends_with("'''")) {
            out.push_back(entry_from_key(key, std::string(value.substr(3, value.size() - 6))));
            continue;
        }
        // The value continues on the following lines up to one holding only "'''", or to the end
        // of the block. Each line loses up to four spaces of indentation, and the lines are joined
        // with "\n".
        if (value.starts_with("'''")) {
            std::vector<std::string_view> body;
            while (k < lines.size() && trim(lines[k]) != "'''") body.push_back(drop_leading_spaces(lines[k++], 4));
            if (k < lines.size()) ++k;
            out.push_back(entry_from_key(key, join_lines(body)));
            continue;
        }
        out.push_back(entry_from_key(key, std::string(value)));
    }
}

// A "}" in the first column, optionally followed by white space.
bool closes_block(std::string_view line) { return line.starts_with("}") && trim(line.substr(1)).empty(); }

// ---- lookups over a block list -------------------------------------------------------------

template <class Fn>
void for_enabled(const std::vector<BruBlock>& blocks, std::string_view name, Fn fn) {
    for (const BruBlock& b : blocks) {
        if (b.is_text || b.name != name) continue;
        for (const BruEntry& e : b.entries) {
            if (e.enabled) fn(e);
        }
    }
}

// The first enabled match wins, unlike insert_entries, where the last one does. The pointer leads
// into the given list and is good only while that list is unchanged.
const BruEntry* find_entry(const std::vector<BruBlock>& blocks, std::string_view name, std::string_view key) {
    for (const BruBlock& b : blocks) {
        if (b.is_text || b.name != name) continue;
        for (const BruEntry& e : b.entries) {
            if (e.enabled && e.key == key) return &e;
        }
    }
    return nullptr;
}

// A missing entry and an entry with an empty value both come back as an empty string. Callers that
// must tell them apart use find_entry.
std::string block_entry_value(const std::vector<BruBlock>& blocks, std::string_view name, std::string_view key) {
    const BruEntry* e = find_entry(blocks, name, key);
    return e == nullptr ? std::string() : e->value;
}

const std::string* find_text_block(const std::vector<BruBlock>& blocks, std::string_view name) {
    for (const BruBlock& b : blocks) {
        if (b.is_text && b.name == name) return &b.text;
    }
    return nullptr;
}

// Tells whether the block is there at all, even when it is empty or all its entries are disabled.
bool names_block(const std::vector<BruBlock>& blocks, std::string_view name) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const BruBlock& b) { return b.name == name; });
}

// Overwrites what the map already holds under the same key. This is how a folder's or a request's
// own headers replace inherited ones.
void insert_entries(const std::vector<BruBlock>& blocks, std::string_view name, model::StringMap& map) {
    for_enabled(blocks, name, [&](const BruEntry& e) { map.insert_or_assign(e.key, e.value); });
}

// Leading white space stays, so the indentation of a script's first line survives: "  a \n"
// becomes "  a".
std::string rtrim(std::string_view s) {
    while (!s.empty()) {
        const std::string_view t = base::trim_unicode_space(s);
        // Only the end is trimmed: keep what precedes the trimmed part.
        const std::size_t end = static_cast<std::size_t>(t.data() - s.data()) + t.size();
        if (t.empty()) return {};
        return std::string(s.substr(0, end));
    }
    return {};
}

// A blank block counts as absent, which keeps bruno_script from adding separators around nothing.
std::optional<std::string> script_text(const std::vector<BruBlock>& blocks, std::string_view name) {
    const std::string* t = find_text_block(blocks, name);
    if (t == nullptr || base::is_blank(*t)) return std::nullopt;
    return rtrim(*t);
}

// ---- the inherited context and the request -------------------------------------------------

struct BrunoInherited {
    model::StringMap headers;
    std::optional<model::Auth> auth;
    // The collection folder that relative file paths are joined to. It is empty when a single
    // request is imported without a folder.
    std::optional<fs::path> base_folder;
};

// Builds the auth for a mode from its matching "auth:..." block; missing entries become empty
// strings. An unknown mode gives no auth and adds a line to the notes. The inherited auth is used
// only when the mode is "inherit".
std::optional<model::Auth> bruno_auth(const std::vector<BruBlock>& blocks, std::string_view mode,
                                      const std::optional<model::Auth>& inherited, std::string& notes) {
    if (mode.empty() || mode == "none") return std::nullopt;
    if (mode == "basic") {
        return model::BasicAuth{block_entry_value(blocks, "auth:basic", "username"),
                                block_entry_value(blocks, "auth:basic", "password")};
    }
    if (mode == "bearer") return model::BearerAuth{block_entry_value(blocks, "auth:bearer", "token")};
    if (mode == "apikey") {
        return model::ApiKeyAuth{block_entry_value(blocks, "auth:apikey", "key"),
                                 block_entry_value(blocks, "auth:apikey", "value"),
                                 block_entry_value(blocks, "auth:apikey", "placement") == "queryparams"
                                     ? model::ApiKeyLocation::query
                                     : model::ApiKeyLocation::header};
    }
    if (mode == "inherit") return inherited;
    append_note_line(notes, fmt::format("Bruno auth '{}' is not supported; auth left empty.", mode));
    return std::nullopt;
}

// Post-response script and tests share one field, with the tests last: "A" and "B" become "A", an
// empty line, then "B". With only tests present there is no leading gap.
model::Script bruno_script(const std::vector<BruBlock>& blocks) {
    model::Script script;
    if (auto pre = script_text(blocks, "script:pre-request")) script.pre_request = std::move(*pre);
    auto post = script_text(blocks, "script:post-response");
    auto tests = script_text(blocks, "tests");
    if (post) script.post_response = std::move(*post);
    if (tests) {
        if (!script.post_response.empty()) script.post_response += "\n\n";
        script.post_response += *tests;
    }
    return script;
}

// Whether a file part's path, as joined, lies inside the Bruno folder it was imported from.
bool lies_below(const fs::path& path, const fs::path& folder) {
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // the empty last part of a folder written with a final "/"
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return pi != p.end();
}

// Turns each enabled entry into one text part, or into one file part for each path in an
// "@file(...)" value. File parts that lead outside the import folder are still added, with a line
// in the notes that names them.
std::vector<model::FormDataPart> bruno_multipart_parts(const std::vector<BruBlock>& blocks,
                                                       const std::optional<fs::path>& base_folder,
                                                       std::string& notes) {
    std::vector<model::FormDataPart> parts;
    for_enabled(blocks, "body:multipart-form", [&](const BruEntry& e) {
        std::string_view value = e.value;
        std::optional<std::string> content_type;
        // The content type is cut off before the value is looked at, since the "@file(...)" test
        // needs the closing parenthesis at the end. The marker "@contentType(" is 13 characters
        // long.
        if (const std::size_t at = value.find("@contentType("); at != std::string_view::npos) {
            std::string_view ct = value.substr(at + 13);
            while (!ct.empty() && ct.back() == ')') ct.remove_suffix(1);
            content_type = std::string(trim(ct));
            value = trim(value.substr(0, at));
        }
        if (value.size() > 6 && value.starts_with("@file(") && value.ends_with(")")) {
            // Removes the 6 characters of "@file(" and the final ")": "@file(a.txt|b.png)" has 18
            // characters, and the 11 from position 6 are "a.txt|b.png".
            std::string_view list = value.substr(6, value.size() - 7);
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t bar = list.find('|', start);
                const std::string_view piece =
                    trim(list.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
                if (!piece.empty()) {
                    const fs::path written(piece);
                    std::string shown(piece);
                    // Without a base folder the path as written is all there is to judge by. With
                    // one, the joined path is checked as well.
                    bool outside = file_path_leaves_import(piece);
                    if (base_folder) {
                        const fs::path joined = written.is_relative() ? *base_folder / written : written;
                        shown = base::path_display(joined);
                        outside = outside || !lies_below(joined, *base_folder);
                    }
                    if (outside) append_note_line(notes, file_part_outside_note(e.key, shown));
                    // The parts made from one entry share its key and content type, so the content
                    // type is copied here rather than moved.
                    parts.push_back(model::FormDataPart{e.key, std::move(shown), model::FormDataKind::file, content_type});
                }
                if (bar == std::string_view::npos) break;
                start = bar + 1;
            }
            return;
        }
        parts.push_back(model::FormDataPart{e.key, std::string(value), model::FormDataKind::text, content_type});
    });
    return parts;
}

// The given name has to be in lower case, because only the letters of the stored headers are
// lowered before comparing.
bool has_header_ignoring_case(const model::StringMap& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        const std::string& k = h.first;
        if (k.size() != name.size()) return false;
        for (std::size_t i = 0; i < k.size(); ++i) {
            char a = k[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (a != name[i]) return false;
        }
        return true;
    });
}

// Builds one request from its blocks. The inherited headers and auth come from the folders above,
// and path parameters are added to the variables shared by the whole import. Only a missing method
// block or a method that parse_import_method turns down makes it fail.
base::Result<model::Request> parse_bru_request(const std::vector<BruBlock>& blocks, std::string_view default_name,
                                               const BrunoInherited& inherited, model::VariableMap& variables) {
    // The first method block in the file decides the method, and its name is then the key for
    // looking up url, auth and body.
    const auto method_block = std::find_if(blocks.begin(), blocks.end(),
                                           [](const BruBlock& b) { return is_method_block_name(b.name); });
    if (method_block == blocks.end()) {
        return base::fail(base::app_error_new("import_error", "bru request without a method block (get, post, ...)"));
    }
    const std::string method_name = method_block->name;
    auto method = parse_import_method(method_name);
    if (!method) return base::fail(std::move(method.error()));

    model::Request request;
    request.method = *method;
    const std::string meta_name = block_entry_value(blocks, "meta", "name");
    request.name = meta_name.empty() ? std::string(default_name) : meta_name;
    // The docs go in first by plain assignment. Later steps append their own lines to the notes,
    // so moving this down would wipe them.
    if (const std::string* docs = find_text_block(blocks, "docs")) request.notes = std::string(trim(*docs));
    request.url = url_path_params_to_placeholders(strip_query_and_fragment(block_entry_value(blocks, method_name, "url")));
    // Both block names fill the same map, so on a shared key the entry from "query" replaces the
    // one from "params:query".
    insert_entries(blocks, "params:query", request.params);
    insert_entries(blocks, "query", request.params);
    // The variables are shared between requests, so the first value stored under a name stays. If
    // two requests both define "id", the one read first supplies it.
    for_enabled(blocks, "params:path", [&](const BruEntry& e) { variables.try_emplace(e.key, e.value); });
    // Inherited headers are copied first so that the request's own can replace them.
    request.headers = inherited.headers;
    insert_entries(blocks, "headers", request.headers);

    const BruEntry* auth_entry = find_entry(blocks, method_name, "auth");
    // A method block without an auth entry counts as "none" and does not inherit; only an explicit
    // "inherit" takes the folder's auth.
    request.auth = bruno_auth(blocks, auth_entry == nullptr ? "none" : auth_entry->value, inherited.auth, request.notes);

    const BruEntry* body_entry = find_entry(blocks, method_name, "body");
    const std::string body = body_entry == nullptr ? "none" : body_entry->value;
    std::string_view default_type;
    // Sets the raw mode and the default media type even when the text block is missing, in which
    // case the body is left as it was.
    auto raw_body = [&](std::string_view block, std::string_view media) {
        if (const std::string* t = find_text_block(blocks, block)) request.body = base::Value(*t);
        request.body_mode = model::BodyMode::raw;
        default_type = media;
    };
    if (body == "json") raw_body("body:json", "application/json");
    else if (body == "text") raw_body("body:text", "text/plain");
    else if (body == "xml") raw_body("body:xml", "application/xml");
    else if (body == "sparql") raw_body("body:sparql", "application/sparql-query");
    else if (body == "graphql") {
        const std::string* query = find_text_block(blocks, "body:graphql");
        const std::string* vars = find_text_block(blocks, "body:graphql:vars");
        // The variables are passed on as a JSON string holding the block's text, not as a parsed
        // object. Without a block the pointer below is null.
        const nlohmann::ordered_json vars_text = vars == nullptr ? nlohmann::ordered_json() : nlohmann::ordered_json(*vars);
        request.body = graphql_body_from_parts(query == nullptr ? std::string() : *query,
                                               vars == nullptr ? nullptr : &vars_text);
        request.body_mode = model::BodyMode::graphql;
    } else if (body == "formUrlEncoded") {
        // One "key=value" pair goes on each line, so enabled entries a: 1 and b: 2 become
        // "a=1\nb=2".
        std::string text;
        bool first = true;
        for_enabled(blocks, "body:form-urlencoded", [&](const BruEntry& e) {
            if (!first) text += '\n';
            first = false;
            text += e.key;
            text += '=';
            text += e.value;
        });
        request.body = base::Value(std::move(text));
        request.body_mode = model::BodyMode::urlencoded;
    } else if (body == "multipartForm") {
        request.form_data = bruno_multipart_parts(blocks, inherited.base_folder, request.notes);
        request.body_mode = model::BodyMode::formdata;
    } else if (body == "file") {
        append_note_line(request.notes, "Bruno body:file was not imported; attach the file again in Kelvanore.");
    }
    // Only the raw modes set a default type. It gives way to a Content-Type from the request or an
    // outer folder, whatever the case of its letters.
    if (!default_type.empty() && !has_header_ignoring_case(request.headers, "content-type")) {
        request.headers.insert_or_assign("Content-Type", std::string(default_type));
    }

    std::string unsupported;
    // These blocks are only named in the notes, joined by commas, so that the reader knows what to
    // carry over by hand.
    for (std::string_view name : {"vars:pre-request", "vars:post-response", "assert"}) {
        if (!names_block(blocks, name)) continue;
        if (!unsupported.empty()) unsupported += ", ";
        unsupported += name;
    }
    if (!unsupported.empty()) append_note_line(request.notes, fmt::format("Bruno blocks not imported: {}.", unsupported));
    request.script = bruno_script(blocks);
    return request;
}

base::Result<std::vector<BruBlock>> read_bru_file(const fs::path& path) {
    auto text = base::read_utf8_file(path);
    if (!text) return base::fail(base::io_error_for_path(path, text.error()));
    return parse_bru_blocks(*text);
}

// ---- the folder import ---------------------------------------------------------------------

// The entries of a folder sorted by name (byte order); entries that cannot be read are left out.
base::Result<std::vector<fs::path>> list_sorted_paths(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return base::fail(base::io_error_for_path(folder, ec));
        out.push_back(it->path());
    }
    // A failed increment leaves the iterator at the end, so the loop stops as if it were done.
    // This check is what reports a listing that was cut short.
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return out;
}

// Identifies a folder whatever path leads to it. Both fields are needed, since inode numbers are
// unique only within one device.
struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link and its target give the same id. The loop check in
    // the walk depends on this.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string file_name_text(const fs::path& p) { return base::path_display(p.filename()); }

// State shared by the whole walk. Unlike BrunoInherited it is not copied for each folder, so what
// one folder adds is seen by the folders after it.
struct FolderImport {
    fs::path root;
    // Folder names to pass over at any depth, compared as whole names.
    std::set<std::string, std::less<>> skip;
    UsedPaths used;
    std::vector<ImportedRequest> requests;
    model::VariableMap variables;
    std::string notes;
};

// One folder being walked, with its sorted entries and how far the walk got through them.
struct WalkFrame {
    fs::path folder;
    // The folder's place in the import, built from file stems and joined with "/". It is empty for
    // the collection folder.
    std::string relative;
    BrunoInherited inherited;
    std::vector<fs::path> entries;
    std::size_t next = 0;
    // Empty when the folder's identity could not be read; such a frame matches nothing in the loop
    // check.
    std::optional<FileId> id;
};

// Works out what a folder hands down, and returns its import path through relative. A folder
// without folder.bru takes its file name as display name and passes the parent's headers and auth
// on unchanged.
base::Result<BrunoInherited> enter_folder(FolderImport& state, const fs::path& folder, const WalkFrame& parent,
                                          std::string& relative) {
    std::vector<BruBlock> blocks;
    const fs::path folder_bru = folder / "folder.bru";
    if (is_file(folder_bru)) {
        auto read = read_bru_file(folder_bru);
        if (!read) return base::fail(std::move(read.error()));
        blocks = std::move(*read);
    }
    std::string display = block_entry_value(blocks, "meta", "name");
    if (display.empty()) display = file_name_text(folder);
    const std::string stem = model::import_file_stem(display);
    relative = parent.relative.empty() ? stem : fmt::format("{}/{}", parent.relative, stem);

    BrunoInherited inherited;
    inherited.headers = parent.inherited.headers;
    insert_entries(blocks, "headers", inherited.headers);
    // An absent mode passes the parent's auth on, while the mode "none" clears it for everything
    // below.
    if (const BruEntry* mode = find_entry(blocks, "auth", "mode")) {
        inherited.auth = bruno_auth(blocks, mode->value, parent.inherited.auth, state.notes);
    } else {
        inherited.auth = parent.inherited.auth;
    }
    inherited.base_folder = parent.inherited.base_folder;
    // Folder scripts are copied into the notes in full, so their text is not lost although they
    // are not run.
    for (std::string_view name : {"script:pre-request", "script:post-response", "tests"}) {
        const std::string* t = find_text_block(blocks, name);
        if (t == nullptr || base::is_blank(*t)) continue;
        append_note_line(state.notes,
                         fmt::format("Bruno folder '{}' {} (folder scripts are not supported yet):\n{}", display, name,
                                     rtrim(*t)));
    }
    model::StringMap folder_vars;
    insert_entries(blocks, "vars:pre-request", folder_vars);
    // Names already present stay as they are, so a collection variable wins over a folder's, and
    // an outer folder's over one further down.
    for (auto& [name, value] : folder_vars) state.variables.try_emplace(name, value);
    return inherited;
}

// The walk keeps its own stack of folders instead of recursing, so a deep tree cannot exhaust the
// call stack; folder links are followed, but a folder already on the way down from the
// collection folder (same device and inode) ends the import instead of looping.
base::Status walk_bruno_folder(FolderImport& state, BrunoInherited top) {
    std::vector<WalkFrame> stack;
    {
        auto entries = list_sorted_paths(state.root);
        if (!entries) return base::fail(std::move(entries.error()));
        stack.push_back(WalkFrame{state.root, {}, std::move(top), std::move(*entries), 0, file_id(state.root)});
    }
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next >= frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Moving next on before the entry is handled means that each "continue" below goes to the
        // following entry. The path is copied, so it stays usable after the stack grows.
        const fs::path entry = frame.entries[frame.next++];
        const std::string name = file_name_text(entry);
        if (is_folder(entry)) {
            if (name.starts_with(".") || state.skip.contains(name)) continue;
            // Only the environments folder directly in the collection is left out, as
            // read_environments handles it. One further down is walked like any other folder.
            if (name == "environments" && stack.size() == 1) continue;
            const std::optional<FileId> id = file_id(entry);
            // Only folders still on the stack count, so two links side by side to one folder are
            // both imported. A link to a folder above is an error.
            if (id && std::any_of(stack.begin(), stack.end(), [&](const WalkFrame& f) { return f.id == id; })) {
                return base::fail(base::app_error_from_string(
                    "import_error", fmt::format("folder {} leads back to a folder above it", base::path_display(entry))));
            }
            std::string relative;
            auto inherited = enter_folder(state, entry, frame, relative);
            if (!inherited) return base::fail(std::move(inherited.error()));
            auto entries = list_sorted_paths(entry);
            if (!entries) return base::fail(std::move(entries.error()));
            // `frame` is not used past this point: the push may move the stack.
            stack.push_back(WalkFrame{entry, std::move(relative), std::move(*inherited), std::move(*entries), 0, id});
            continue;
        }
        // The two settings files are not requests: enter_folder and import_bruno_folder read them.
        if (name.size() < 4 || !name.ends_with(".bru") || name == "folder.bru" || name == "collection.bru") continue;
        if (!is_file(entry)) continue;
        std::string_view default_name = name;
        while (default_name.ends_with(".bru")) default_name.remove_suffix(4);
        auto request = [&]() -> base::Result<model::Request> {
            auto blocks = read_bru_file(entry);
            if (!blocks) return base::fail(std::move(blocks.error()));
            return parse_bru_request(*blocks, default_name, frame.inherited, state.variables);
        }();
        if (!request) {
            // One bad request ends the whole import, so the message is prefixed with the path of
            // the file to look at.
            return base::fail(base::app_error_from_string(
                "import_error", fmt::format("{}: {}", base::path_display(entry), request.error().message)));
        }
        fs::path path = unique_request_path(state.used, frame.relative, request->name);
        state.requests.push_back(ImportedRequest{std::move(path), std::move(*request)});
    }
    return {};
}

// Takes a non-blank "name" from the configuration, else the folder's own name. Paths such as "/"
// or "." have no usable name and give the fixed fallback.
std::string collection_name(const nlohmann::json& config, const fs::path& folder) {
    if (config.is_object()) {
        auto it = config.find("name");
        if (it != config.end() && it->is_string()) {
            const std::string_view t = trim(it->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        }
    }
    fs::path p = folder;
    // A path with a final "/" has an empty file name: "/a/shop/" is cut to "/a/shop" first and
    // gives "shop".
    if (p.filename().empty()) p = p.parent_path();
    const fs::path last = p.filename();
    if (last.empty() || last == "." || last == "..") return "bruno-import";
    return file_name_text(p);
}

// A collection without an environments folder is not an error. Each .bru file in it becomes one
// environment named after the file, so "dev.bru" gives "dev".
base::Status read_environments(const fs::path& root, const std::string& collection, ImportedCollection& out) {
    const fs::path folder = root / "environments";
    if (!is_folder(folder)) return {};
    auto entries = list_sorted_paths(folder);
    if (!entries) return base::fail(std::move(entries.error()));
    const std::string stem = model::import_file_stem(collection);
    for (const fs::path& path : *entries) {
        const std::string native = path.filename().native();
        if (!base::is_valid_utf8(native) || native.size() < 4 || !native.ends_with(".bru")) continue;
        auto blocks = read_bru_file(path);
        if (!blocks) return base::fail(std::move(blocks.error()));
        model::Environment env;
        env.name = native.substr(0, native.size() - 4);
        for_enabled(*blocks, "vars", [&](const BruEntry& e) { env.variables.insert_or_assign(e.key, e.value); });
        // Runs after the plain variables, so a secret replaces one with the same name. Only a
        // reference is stored: with the stem "shop" and the key "token" it ends in "shop/token".
        for_enabled(*blocks, "vars:secret", [&](const BruEntry& e) {
            env.variables.insert_or_assign(e.key, model::VariableSecret{fmt::format("kelvanore/{}/{}", stem, e.key)});
        });
        out.environments.push_back(std::move(env));
    }
    return {};
}

}  // namespace

// A line outside a block that ends in "{" or "[" opens one, and the text before the bracket is its
// name; other lines there are ignored. The blocks own copies of their text, so the input need not
// outlive them.
std::vector<BruBlock> parse_bru_blocks(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::vector<BruBlock> blocks;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view t = trim(lines[i]);
        ++i;
        if (t.empty() || (t.back() != '{' && t.back() != '[')) continue;
        BruBlock block;
        block.name = std::string(trim(t.substr(0, t.size() - 1)));
        const std::size_t start = i;
        if (t.back() == '[') {
            while (i < lines.size() && trim(lines[i]) != "]") ++i;
            read_list_lines(std::span(lines).subspan(start, i - start), block.entries);
        } else {
            while (i < lines.size() && !closes_block(lines[i])) ++i;
            const std::span<const std::string_view> content = std::span(lines).subspan(start, i - start);
            if (is_text_block_name(block.name)) {
                block.is_text = true;
                std::vector<std::string_view> kept;
                kept.reserve(content.size());
                // Two spaces of block indentation are removed from each line, so the line "    x"
                // of a body is stored as "  x".
                for (std::string_view line : content) kept.push_back(drop_leading_spaces(line, 2));
                block.text = join_lines(kept);
            } else {
                read_dictionary_lines(content, block.entries);
            }
        }
        if (i < lines.size()) ++i;  // the closing line
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Looks only for a line that opens a method block and does not parse the rest, so a true result
// does not mean that the import will succeed.
bool is_bru_request(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        const std::string_view t = trim(line);
        if (t.empty() || t.back() != '{') continue;
        if (is_method_block_name(trim(t.substr(0, t.size() - 1)))) return true;
    }
    return false;
}

// Imports a single request with nothing inherited and no base folder, so paths of file parts stay
// as they are written.
base::Result<ImportedCollection> import_bruno_request(std::string_view text) {
    const std::vector<BruBlock> blocks = parse_bru_blocks(text);
    ImportedCollection out;
    out.name = "bruno-import";
    auto request = parse_bru_request(blocks, "request", BrunoInherited{}, out.variables);
    if (!request) return base::fail(std::move(request.error()));
    UsedPaths used;
    fs::path path = unique_request_path(used, "", request->name);
    out.requests.push_back(ImportedRequest{std::move(path), std::move(*request)});
    return out;
}

base::Result<ImportedCollection> import_bruno_folder(const fs::path& folder) {
    auto config_text = base::read_utf8_file(folder / "bruno.json");
    // Any failure to read this file, not only its absence, is reported as the folder not being a
    // collection.
    if (!config_text) {
        return base::fail(
            base::app_error_new("import_error", "not a Bruno collection: bruno.json not found in the selected folder"));
    }
    auto config = base::parse_json_value(*config_text);
    if (!config) return base::fail(base::app_error_with_detail("import_error", "invalid bruno.json", std::move(config.error())));

    ImportedCollection out;
    out.name = collection_name(*config, folder);
    FolderImport state;
    state.root = folder;
    state.skip = {"node_modules", ".git"};
    if (config->is_object()) {
        auto ignore = config->find("ignore");
        if (ignore != config->end() && ignore->is_array()) {
            // Names from the configuration are added to the two fixed ones; items that are not
            // strings are passed over.
            for (const nlohmann::json& name : *ignore) {
                if (name.is_string()) state.skip.insert(name.get<std::string>());
            }
        }
    }
    std::vector<BruBlock> blocks;
    const fs::path collection_bru = folder / "collection.bru";
    if (is_file(collection_bru)) {
        auto read = read_bru_file(collection_bru);
        if (!read) return base::fail(std::move(read.error()));
        blocks = std::move(*read);
    }
    if (const std::string* docs = find_text_block(blocks, "docs")) state.notes = std::string(trim(*docs));
    model::StringMap collection_vars;
    insert_entries(blocks, "vars:pre-request", collection_vars);
    // Filled before the walk, because folders and requests only add names that are not there yet.
    for (auto& [name, value] : collection_vars) state.variables.insert_or_assign(name, value);
    const BruEntry* mode = find_entry(blocks, "auth", "mode");
    // Nothing lies above the collection, so the mode "inherit" gives no auth here. The result goes
    // to the collection itself and not into top, so it is not copied into the requests.
    out.auth = bruno_auth(blocks, mode == nullptr ? "none" : mode->value, std::nullopt, state.notes);
    BrunoInherited top;
    insert_entries(blocks, "headers", top.headers);
    top.base_folder = folder;

    if (auto r = walk_bruno_folder(state, std::move(top)); !r) return base::fail(std::move(r.error()));
    // Has to follow the walk, which is what fills the used paths.
    note_flattened_folders(state.used, state.notes);
    if (auto r = read_environments(folder, out.name, out); !r) return base::fail(std::move(r.error()));
    out.script = bruno_script(blocks);
    // The notes, variables and requests are moved out last, once the steps that add to them are
    // done.
    out.notes = std::move(state.notes);
    out.variables = std::move(state.variables);
    out.requests = std::move(state.requests);
    return out;
}

}  // namespace kv::import
