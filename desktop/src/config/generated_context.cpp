/*
 * Assembles the application's built-in record from constants, and parses, compares and looks up
 * what goes with it. context_thread_body passes the embedded front end to build_generated_context,
 * which fills the record part by part and throws if its own address or version constant does not
 * parse. The version parser splits text into views and checks each piece; compare_versions relies
 * on the forms that the parser lets through.
 */
#include "config/generated_context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kv::config {

namespace {

constexpr std::string_view release_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost data:; "
    "style-src 'self' 'unsafe-inline'";
// Differs from the release policy just by the WebSocket source on port 1420, the port of the
// development address set below; the two change together.
constexpr std::string_view development_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost ws://localhost:1420; img-src 'self' asset: "
    "http://asset.localhost data:; style-src 'self' 'unsafe-inline'";

// The base64 text of the minisign public-key file that release signatures verify against.
constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTVERUFDNjg3MDkyRDRBMgpSV1NpMUpKd2FLemVWU2M3Vlp5cFFIUDJpOW40NjlXYUVVZ0FsU3ZFYmZjL2JGcVRKOEZid08wQgo=";

constexpr std::string_view release_endpoint = "https://releases.kelvanore.app/releases/latest-{{target}}.json";
constexpr std::string_view storage_endpoint =
    "https://objects.kelvanore-storage.net/kv7f3a9c21:kelvanore-releases/releases/latest-{{target}}.json";

bool all_of_class(std::string_view s, bool digits_only) {
    // Refusing empty text is what rejects empty identifiers, as in "1.0.0-" or "1.0.0-a..b".
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [digits_only](char c) {
        const bool digit = c >= '0' && c <= '9';
        if (digits_only) return digit;
        return digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // "0" passes and "01" does not. A number too large for 64 bits fails in from_chars below and
    // also gives nullopt.
    if (!all_of_class(s, true) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part. The parts
// are views into `s`, so its characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// A round teal badge with a light ring: the program's window icon.
WindowIcon make_window_icon() {
    WindowIcon icon;
    icon.rgba.resize(static_cast<std::size_t>(icon.width * icon.height * 4));
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            // Measures from the pixel's centre to the middle of the 32-pixel square: columns 15
            // and 16 give -0.5 and 0.5, so the badge is symmetric. The 16.0 and the radii below
            // are tied to that size.
            const double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * icon.width + x) * 4)];
            if (r > 15.5) {
                px[0] = px[1] = px[2] = px[3] = 0;
            } else if (r > 12.5) {
                px[0] = 0xe0, px[1] = 0xf2, px[2] = 0xf1, px[3] = 0xff;
            } else {
                px[0] = 0x0f, px[1] = 0x76, px[2] = 0x6e, px[3] = 0xff;
            }
        }
    }
    return icon;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // Build metadata is cut off first because it may contain '-': in "1.2.3+a-b" the dash must not
    // start a pre-release part. A second '+' fails the identifier check.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        const std::string_view build = core.substr(plus + 1);
        for (std::string_view id : split(build, '.')) {
            if (!all_of_class(id, false)) return std::nullopt;
        }
        v.build = std::string(build);
        core = core.substr(0, plus);
    }
    // The first dash ends the numbers; later ones belong to identifiers, so "1.2.3-x-y" has the
    // single identifier "x-y".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(core.substr(dash + 1), '.')) {
            if (!all_of_class(id, false)) return std::nullopt;
            // Leading zeros are refused in all-digit identifiers, so "rc.01" fails while "0a"
            // passes. compare_versions depends on this when it compares lengths.
            if (all_of_class(id, true) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre_release.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    auto major = numeric_part(numbers[0]), minor = numeric_part(numbers[1]), patch = numeric_part(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major, v.minor = *minor, v.patch = *patch;
    return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A version with pre-release identifiers comes before the same version without.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // For 1.0.0 against 1.0.0-rc this compares 1 with 0 and gives 1, newer; with both lists
        // empty it gives 0.
        return three_way(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_of_class(x, true), yn = all_of_class(y, true);
        // Digits are compared as text, so their size has no limit: "9" against "10" is decided by
        // length, and equal lengths by character order.
        if (xn && yn) {
            if (int c = three_way(x.size(), y.size())) return c;  // no leading zeros: longer is larger
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers come first
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // With all shared identifiers equal, the longer list is newer: "rc" comes before "rc.1".
    return three_way(a.pre_release.size(), b.pre_release.size());
}

const EmbeddedFile* FrontEndTable::find(std::string_view path) const {
    // The binary search needs `files` sorted by path in string_view order; an unsorted table would
    // miss entries. The returned pointer refers into `files` and lasts until that vector changes
    // or goes away.
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

// The build's version (CMake's project version) and the one the program reports are one.
static_assert(std::string_view(KELVANORE_VERSION) == "0.3.4");

GeneratedContext build_generated_context(const FrontEndTable& front_end) {
    GeneratedContext context;
    // The version literal stands here and in the assertion above; a new version changes both
    // together with the build's.
    context.identity = Identity{"com.kelvanore.desktop", "Kelvanore", "0.3.4"};

    // Settings not assigned below keep the defaults of WindowSettings.
    WindowSettings window;
    window.label = "main";
    window.create = true;
    window.url = "index.html";
    window.title = context.identity.product_name;
    window.center = true;
    window.width = 1280;
    window.height = 820;
    window.min_width = 900;
    window.min_height = 620;
    context.windows.push_back(std::move(window));

    context.security = SecuritySettings{std::string(release_policy), std::string(development_policy)};

    auto development_address = base::parse_url("http://localhost:1420/");
    if (!development_address) throw std::runtime_error("the development address does not parse");
    context.build = BuildSettings{std::move(*development_address), "../dist"};

    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};

    // The JSON library reads the outer list of name and value pairs as an object, and the two
    // endpoint strings as an array.
    context.plugins.emplace("updater", nlohmann::json{{"endpoints", {release_endpoint, storage_endpoint}},
                                                      {"pubkey", update_public_key}});

    // The package keeps both the parsed version and its text.
    auto version = parse_semantic_version(context.identity.version);
    if (!version) throw std::runtime_error("the version does not parse");
    context.package = PackageInfo{context.identity.product_name, std::move(*version), context.identity.version,
                                  "Kelvanore", "Fast local-first API client", "kelvanore-desktop"};

    context.permissions = build_page_grants();
    context.window_icon = make_window_icon();
    // Copies the table, but the paths and compressed bytes in it stay views, so the data they
    // point to must outlive the record.
    context.front_end = front_end;
    return context;
}

GeneratedContext context_thread_body() { return build_generated_context(embedded_front_end()); }

}  // namespace kv::config
