/*
 * Decides whether an address is the application's own page: it must parse and match the page's
 * scheme and host exactly.
 */
#include "base/url.hpp"
#include "shell/window_launch.hpp"

namespace kv::shell {

bool is_local_page(std::string_view uri, const config::GeneratedContext& context) {
    auto url = base::parse_url(uri);
    if (!url) return false;
#ifdef KELVANORE_DEVELOPMENT_SERVER
    const base::Url& dev = context.build.development_address;
    if (url->scheme == dev.scheme && url->host && dev.host && url->host->text == dev.host->text && url->port == dev.port) {
        return true;
    }
#else
    static_cast<void>(context);
#endif
    // A port, user name or password makes the address foreign, even when scheme and host match.
    return url->scheme == page_scheme && url->host && url->host->text == page_host && !url->port &&
           url->username.empty() && url->password.empty();
}

}  // namespace kv::shell
