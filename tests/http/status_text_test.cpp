// The reason phrases that the mock's status lines and the S3 and download errors carry.

#include <gtest/gtest.h>

#include "http/status_text.hpp"

namespace kv::http {
namespace {

TEST(StatusText, PhrasesAreTheCurrentStandardNames) {
    struct Case {
        int status;
        const char* line;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {102, "102 Processing"},
        {103, "103 Early Hints"},
        {305, "305 Use Proxy"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {508, "508 Loop Detected"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {42, "042 <unknown status code>"},
        {600, "600 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_line_text(c.status), c.line) << c.status;
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_TRUE(reason_phrase(-1).empty());
}

}  // namespace
}  // namespace kv::http
