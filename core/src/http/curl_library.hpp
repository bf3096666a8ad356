#pragma once
// libcurl for the whole program. The program does not link libcurl: it is loaded, with what it
// brings (TLS, LDAP, Kerberos, SSH, PSL...), by the first client, S3 connection or download that
// needs it, so that a start which sends nothing never maps those libraries.

#include "base/result.hpp"

namespace kv::http {

// libcurl loaded and set up (curl_global_init), once, by its first caller; it lasts until the
// process ends. Fails with "http_config_error" "cannot build HTTP client; check the network and
// TLS settings", the detail naming what failed (libcurl not found, its set-up refused).
base::Status curl_global_ready();

// libcurl's process-wide set-up for as long as the object lives (tests and benches that drive
// libcurl themselves).
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

// "http_config_error" "cannot build HTTP client; check the network and TLS settings": a client
// that cannot be built, without or with the detail of what failed.
base::AppError client_build_error();
base::AppError client_build_error(std::string detail);

}  // namespace kv::http
