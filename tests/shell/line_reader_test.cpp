// The bridge's line reader: lines up to the limit, a longer one refused and read past.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/line_reader.hpp"

using kv::shell::LineReader;

namespace {

// What the reader makes of the input with a limit of 8 bytes: each line as it is, "<too long>"
// for a refused one, up to the end.
std::vector<std::string> read_all(const std::string& input) {
    const int fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error("cannot make the input");
    }
    std::vector<std::string> out;
    {
        LineReader reader(fd, 8);
        std::string_view line;
        for (;;) {
            const LineReader::Got got = reader.next(line);
            if (got == LineReader::Got::line) out.emplace_back(line);
            else if (got == LineReader::Got::too_long) out.emplace_back("<too long>");
            else break;
        }
    }
    close(fd);
    return out;
}

}  // namespace

TEST(LineReader, LinesUpToTheLimitPassAndLongerOnesAreReadPastToTheirLineBreak) {
    const std::string long_line(100'000, 'x');
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a\n\nb", {"a", "", "b"}},
        {"12345678\nok\n", {"12345678", "ok"}},
        {"123456789\nok\n", {"<too long>", "ok"}},
        {"12345678", {"12345678"}},
        {"123456789", {"<too long>"}},
        {long_line + "\nok\n", {"<too long>", "ok"}},
        {long_line + "\n" + long_line + "\n12345678\n", {"<too long>", "<too long>", "12345678"}},
        {"ok\n" + long_line, {"ok", "<too long>"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.input), c.lines) << c.input.substr(0, 20);
    }
}
