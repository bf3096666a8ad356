/*
 * Turns one URL into the list of addresses it stands for, in a single pass from left to right. The
 * list starts as one empty address; plain text is added to each address in it, and a pattern
 * replaces the list with its combinations with the pattern's texts. The pattern readers return
 * their texts together with the position where the pass goes on, or a reason that becomes part of
 * the error. The limit is checked before the lists are multiplied, so a short URL with huge ranges
 * costs little.
 */
#include "import/curl_glob.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"

namespace kv::import {

namespace {

// The most addresses one URL's globbing pattern may give: each becomes a request of its own.
constexpr std::size_t glob_url_limit = 100;

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a colon and otherwise only hex digits, colons and dots, up to a '%' that begins a zone.
// "[fe80::1%eth0]" passes; "[1-10:2]" has a colon too, but its dash leaves it to be read as a
// range. `close` is meaningful only when the result is true.
bool is_ipv6_literal_at(std::string_view url, std::size_t open, std::size_t& close) {
    close = url.find(']', open);
    if (close == std::string_view::npos || close == open + 1) return false;
    const std::string_view inside = url.substr(open + 1, close - open - 1);
    const std::string_view address = inside.substr(0, inside.find('%'));
    if (address.find(':') == std::string_view::npos) return false;
    return std::all_of(address.begin(), address.end(), [](char c) { return is_hex_char(c) || c == ':' || c == '.'; });
}

bool all_digits(std::string_view s) {
    // all_of is true for an empty text, and the number conversions throw on one, so emptiness is
    // tested first.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The texts of one "[...]" range as curl makes them: letters "[a-z]" or numbers "[1-10]", each
// with an optional ":step"; numbers keep the width of a first number written with leading zeros.
std::optional<std::vector<std::string>> glob_range(std::string_view spec) {
    std::size_t step = 1;
    if (const std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
        const std::string_view step_text = spec.substr(colon + 1);
        // Nine digits fit an unsigned long even where it has 32 bits, so stoul cannot throw.
        if (!all_digits(step_text) || step_text.size() > 9) return std::nullopt;
        step = std::stoul(std::string(step_text));
        // A step of zero would repeat the first value until the limit stops the loop.
        if (step == 0) return std::nullopt;
        spec = spec.substr(0, colon);
    }
    const std::size_t dash = spec.find('-', 1);
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = spec.substr(0, dash);
    const std::string_view to = spec.substr(dash + 1);
    std::vector<std::string> out;
    auto is_letter = [](std::string_view t) {
        return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    };
    if (is_letter(from) && is_letter(to)) {
        if (from[0] > to[0]) return std::nullopt;
        // The widest span, 'A' to 'z', is 57, so a step cut to 64 still ends the loop after the
        // first letter and keeps the int sum small.
        for (int c = from[0]; c <= to[0] && out.size() <= glob_url_limit; c += static_cast<int>(std::min<std::size_t>(step, 64))) {
            out.emplace_back(1, static_cast<char>(c));
        }
        return out;
    }
    // Eighteen digits fit an unsigned long long, for the conversions and for adding a step.
    if (!all_digits(from) || !all_digits(to) || from.size() > 18 || to.size() > 18) return std::nullopt;
    const unsigned long long first = std::stoull(std::string(from));
    const unsigned long long last = std::stoull(std::string(to));
    if (first > last) return std::nullopt;
    // "[08-11]" gives 08, 09, 10, 11; a lone "0" asks for no padding.
    const std::size_t width = from.size() > 1 && from[0] == '0' ? from.size() : 0;
    // Stops at one text over the limit, which is enough for expand_url_glob to see that there are
    // too many.
    for (unsigned long long n = first; n <= last && out.size() <= glob_url_limit; n += step) {
        out.push_back(fmt::format("{:0{}}", n, width));
        if (last - n < step) break;
    }
    return out;
}

// One pattern of a URL: the texts it stands for and where the URL goes on after it.
struct GlobPattern {
    std::vector<std::string> texts;
    std::size_t end = 0;
};

// The "[...]" range that opens at `open`, or why curl refuses it.
std::expected<GlobPattern, std::string> glob_range_at(std::string_view url, std::size_t open) {
    const std::size_t close = url.find(']', open);
    if (close == std::string_view::npos) return std::unexpected("a '[' without its ']'");
    auto texts = glob_range(url.substr(open + 1, close - open - 1));
    if (!texts) return std::unexpected(fmt::format("'{}' is no range", url.substr(open, close + 1 - open)));
    return GlobPattern{std::move(*texts), close + 1};
}

// The "{a,b}" set that opens at `open` (a backslash takes the next character as it is), or why
// curl refuses it.
std::expected<GlobPattern, std::string> glob_set_at(std::string_view url, std::size_t open) {
    // The first text exists before any comma, so "{}" gives one empty text and "{a,}" gives "a"
    // and an empty one.
    std::vector<std::string> texts{std::string()};
    for (std::size_t k = open + 1; k < url.size();) {
        const char d = url[k];
        if (d == '\\' && k + 1 < url.size()) {
            texts.back().push_back(url[k + 1]);
            k += 2;
            continue;
        }
        if (d == '{' || d == '[') return std::unexpected("a pattern inside a '{...}' set");
        if (d == '}') return GlobPattern{std::move(texts), k + 1};
        if (d == ',') texts.emplace_back();
        else texts.back().push_back(d);
        ++k;
    }
    return std::unexpected("a '{' without its '}'");
}

base::AppError glob_error(std::string message) { return base::app_error_from_string("import_error", std::move(message)); }

}  // namespace

base::Result<std::vector<std::string>> expand_url_glob(const std::string& url) {
    std::vector<std::string> out{std::string()};
    auto refuse = [&url](std::string_view why) {
        return base::fail(glob_error(fmt::format("curl refuses the URL '{}': {}; add -g to send it as written", url, why)));
    };
    auto append = [&out](std::string_view text) {
        for (std::string& u : out) u += text;
    };
    // Earlier patterns vary slowest: "{a,b}[1-2]" gives a1, a2, b1, b2.
    auto multiply = [&out](const std::vector<std::string>& texts) {
        std::vector<std::string> next;
        next.reserve(out.size() * texts.size());
        for (const std::string& u : out) {
            for (const std::string& t : texts) next.push_back(u + t);
        }
        out = std::move(next);
    };
    std::size_t i = 0;
    while (i < url.size()) {
        const char c = url[i];
        // The backslash is dropped only before a brace or bracket; elsewhere it stays in the
        // address.
        if (c == '\\' && i + 1 < url.size() && std::string_view("{}[]").find(url[i + 1]) != std::string_view::npos) {
            append(std::string_view(url).substr(i + 1, 1));
            i += 2;
            continue;
        }
        if (c == '[' && i + 1 < url.size() && url[i + 1] == ']') {
            append("[]");
            i += 2;
            continue;
        }
        // Must come before the range reader, which would refuse "[::1]".
        if (std::size_t close = 0; c == '[' && is_ipv6_literal_at(url, i, close)) {
            append(std::string_view(url).substr(i, close + 1 - i));
            i = close + 1;
            continue;
        }
        if (c == '[' || c == '{') {
            const auto pattern = c == '[' ? glob_range_at(url, i) : glob_set_at(url, i);
            if (!pattern) return refuse(pattern.error());
            const std::size_t n = pattern->texts.size();
            // Leaves `i` at the pattern, which the check after the loop takes as the sign of too
            // many addresses: "[1-20]{a,b,c,d,e,f}" stops here with 20 in the list, as 120 would
            // follow.
            if (n > glob_url_limit || out.size() * n > glob_url_limit) break;
            multiply(pattern->texts);
            i = pattern->end;
            continue;
        }
        if (c == '}' || c == ']') return refuse(fmt::format("a '{}' that closes nothing", c));
        append(std::string_view(url).substr(i, 1));
        ++i;
    }
    if (out.size() > glob_url_limit || i < url.size()) {
        return base::fail(glob_error(fmt::format("the URL '{}' stands for more than {} addresses; add -g to send it as written",
                                                 url, glob_url_limit)));
    }
    return out;
}

}  // namespace kv::import
