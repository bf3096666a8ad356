// The domain to ASCII step of the host parser: UTS #46 processing through ICU, which is loaded
// by the first domain that is not plain ASCII (never at start), or lower-casing alone for an
// all-ASCII domain.

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/shared_library.hpp"
#include "base/url_host.hpp"
#include "base/url_syntax.hpp"

namespace kv::base {

namespace url_detail {

namespace {

constexpr UrlError err_domain{"invalid domain name"};

// ICU's names carry its major version (uidna_openUTS46 is uidna_openUTS46_72 in ICU 72).
#define KV_ICU_TEXT(name) #name
#define KV_ICU_NAME(name) KV_ICU_TEXT(name)

// UTS #46 through ICU, shared by every parse (the ICU object is immutable and thread-safe). ICU
// (libicuuc and its 30 MB of data) is loaded by the first domain that is not plain ASCII, not at
// start; without it such a domain is refused with the loader's error, which names the library.
struct Uts46 {
    const UIDNA* idna = nullptr;
    decltype(&::uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
    // Why `idna` is missing; kept for the process's life, as the refusals point into it.
    std::string error;
};

const Uts46& uts46() {
    static const Uts46 loaded = [] {
        constexpr const char* name = "libicuuc.so." KV_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
        Uts46 u;
        auto icu = SharedLibrary::open(name);
        if (!icu) return Uts46{.error = std::move(icu.error())};
        decltype(&::uidna_openUTS46) open = nullptr;
        auto bound = icu->bind(open, KV_ICU_NAME(uidna_openUTS46));
        if (bound) bound = icu->bind(u.name_to_ascii, KV_ICU_NAME(uidna_nameToASCII_UTF8));
        if (!bound) return Uts46{.error = std::move(bound.error())};
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = open(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        if (U_FAILURE(status)) return Uts46{.error = std::string(name) + " cannot set up domain name processing"};
        u.idna = p;
        return u;
    }();
    return loaded;
}
#undef KV_ICU_NAME
#undef KV_ICU_TEXT

// The errors that the standard's settings turn off: CheckHyphens false and VerifyDnsLength false.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domains longer than this are refused before IDNA processing (ICU works on 32-bit lengths and
// no real host name comes near it).
constexpr std::size_t max_domain_bytes = 1 << 20;

}  // namespace

UrlResult<std::string> to_ascii(std::string_view domain) {
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(domain);
        for (char& c : out) c = lower(c);
        return out;
    }
    if (domain.size() > max_domain_bytes) return std::unexpected(err_domain);
    const Uts46& icu = uts46();
    if (!icu.idna) return std::unexpected(UrlError{icu.error});
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = icu.name_to_ascii(icu.idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::unexpected(err_domain);
        if ((info.errors & ~ignored_idna_errors) != 0) return std::unexpected(err_domain);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::unexpected(err_domain);
}

}  // namespace url_detail

}  // namespace kv::base
