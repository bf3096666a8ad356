// The URL as an object: the URL and origin serializers and the texts of the URL API's attributes.
// The parser is in base/url_parser.cpp, the host parser in base/url_host.cpp and base/url_idna.cpp,
// the percent-encode sets in base/url_percent.hpp.

#include "base/url.hpp"

#include <string>

#include "base/url_syntax.hpp"

namespace kv::base {

namespace {

// The scheme table, by the names that the functions below use.
using url_detail::scheme_kind;
using url_detail::SchemeKind;

}  // namespace

// -------------------------------------------------------------------------------------------------
// Public interface

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme;
    out += "://";
    out += host.text;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string serialize_url(const Url& url, bool exclude_fragment) {
    std::string out;
    out.reserve(url.scheme.size() + url.path.size() + (url.host ? url.host->text.size() : 0) +
                (url.query ? url.query->size() + 1 : 0) + (url.fragment ? url.fragment->size() + 1 : 0) + 16);
    out += url.scheme;
    out += ':';
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out += ':';
                out += url.password;
            }
            out += '@';
        }
        out += url.host->text;
        if (url.port) {
            out += ':';
            out += std::to_string(*url.port);
        }
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
        // Without a host, a path whose first segment is empty would read back as an authority.
        out += "/.";
    }
    out += url.path;
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (!exclude_fragment && url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

std::string Url::href() const { return serialize_url(*this); }
std::string Url::href_without_fragment() const { return serialize_url(*this, true); }
std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
    if (!host) return {};
    if (!port) return host->text;
    return host->text + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host ? host->text : std::string(); }
std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }
std::string Url::pathname() const { return path; }
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

Origin Url::origin() const {
    Origin o;
    const SchemeKind k = scheme_kind(scheme);
    if (scheme == "blob") {
        auto inner = parse_url(path);
        if (inner) {
            const SchemeKind ik = scheme_kind(inner->scheme);
            if (ik == SchemeKind::http || ik == SchemeKind::https) return inner->origin();
        }
        return o;
    }
    if (k == SchemeKind::other || k == SchemeKind::file || !host) return o;
    o.opaque = false;
    o.scheme = scheme;
    o.host = *host;
    o.port = port;
    return o;
}

}  // namespace kv::base
