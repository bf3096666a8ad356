#pragma once
// The built-in application configuration: everything about the application that is not a user
// setting. One read-only record, built from constants once per process on a thread of its own
// before the shell exists, and only read afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "config/permissions.hpp"

namespace kv::config {

struct Identity {
    std::string identifier;
    std::string product_name;
    std::string version;
};

// One window, its settings named by the keys the shell knows them by. Each member starts at the
// shell's value for a setting that is not given; sizes and positions are logical pixels.
struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> title;  // not given: the shell's own default title
    bool center = false;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool use_https_scheme = false;
    std::string scroll_bar_style = "default";  // or "fluentOverlay"

    bool drag_drop_enabled = true;
    bool shadow = true;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool fullscreen = false;
    bool transparent = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
    bool disable_input_accessory_view = false;
    int title_bar_style = 0;
    std::optional<std::string> user_agent;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> background_color;
    std::optional<std::string> data_directory;
    std::optional<std::string> proxy_url;
    std::optional<bool> devtools;
};

struct SecuritySettings {
    std::string release_policy;
    std::string development_policy;
};

struct BuildSettings {
    base::Url development_address;
    std::string front_end_folder;
};

// A parsed semantic version: numbers, pre-release identifiers, build metadata.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::string build;
};
// "1.2.3", "1.2.3-rc.1+build": no leading zeros in numeric parts, identifiers of [0-9A-Za-z-].
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence: <0 when a is older than b, 0 when equal (build metadata ignored), >0 when newer.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string version_text;
    std::string author;
    std::string description;
    std::string package_name;
};

// One embedded front-end file: brotli-compressed bytes built into the program.
struct EmbeddedFile {
    std::string_view path;        // "/index.html"
    std::string_view compressed;  // brotli stream
    std::size_t plain_size = 0;
};

// The embedded front end and the policy hashes that go with it.
struct FrontEndTable {
    std::vector<EmbeddedFile> files;  // ordered by path
    // The script hash added to the policy of every page ("'sha256-...'"): the shell's own
    // injected script.
    std::string every_page_hash;
    // Extra script hashes by page path ("/index.html" -> []).
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

    const EmbeddedFile* find(std::string_view path) const;
};

// The 32 x 32 RGBA window icon.
struct WindowIcon {
    int width = 32;
    int height = 32;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct GeneratedContext {
    Identity identity;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    BuildSettings build;
    std::vector<std::string> bundle_icons;
    // Plug-in name to its settings object; one entry, "updater".
    std::map<std::string, nlohmann::json> plugins;
    PackageInfo package;
    FrontEndTable front_end;
    WindowIcon window_icon;
    PageGrants permissions;
};

// The front end embedded in this program, with the shell's injected script and its hash.
const FrontEndTable& embedded_front_end();
// The script that the shell injects into every page of the application (document start).
std::string_view injected_page_script();

// Builds the record from constants. Throws when a constant does not parse (the context thread
// then ends in failure).
GeneratedContext build_generated_context(const FrontEndTable& front_end);

// The body of the context thread: builds the record with the embedded front end.
GeneratedContext context_thread_body();

}  // namespace kv::config
