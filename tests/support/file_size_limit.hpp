#pragma once
// A write that fails half way through a job, whoever runs the tests (the superuser included, whom
// no folder's permissions stop): the process's file size limit, held low for the life of the
// object. A write past it fails with EFBIG ("File too large") rather than ending the process, as
// SIGXFSZ is ignored meanwhile; children started meanwhile inherit both.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <stdexcept>

namespace kv::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
        old_action_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_action_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_action_ = SIG_DFL;
};

}  // namespace kv::test
