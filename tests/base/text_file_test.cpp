// The whole-file readers: only regular files are read, a FIFO or a device is refused without
// being opened, and every read stops at its size limit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/text_file.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using kv::test::TempFolder;

namespace {

// The three readers, each giving the text it read or its error's message.
struct Reader {
    const char* name;
    std::function<std::string(const fs::path&, std::size_t)> read;
};

template <class Expected>
std::string text_or_error(const Expected& read) {
    return read ? "read: " + *read : "error: " + read.error().message();
}

const Reader readers[] = {
    {"read_file_bytes", [](const fs::path& p, std::size_t limit) { return text_or_error(kv::base::read_file_bytes(p, limit)); }},
    {"read_utf8_file", [](const fs::path& p, std::size_t limit) { return text_or_error(kv::base::read_utf8_file(p, limit)); }},
    {"read_utf8_file_into",
     [](const fs::path& p, std::size_t limit) {
         std::string out = "left from before";
         const std::error_code error = kv::base::read_utf8_file_into(p.c_str(), out, limit);
         return error ? "error: " + error.message() : "read: " + out;
     }},
};

}  // namespace

TEST(TextFile, ReadsRegularFilesWithinTheirLimitAndRefusesEverythingElse) {
    TempFolder folder;
    const fs::path fifo = folder / "pipe.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, folder / "to-pipe.yaml");
    fs::create_symlink("/dev/null", folder / "null.yaml");
    fs::create_symlink("/dev/zero", folder / "zero.yaml");
    folder.write("small.yaml", "0123456789");
    folder.write("linked-target.yaml", "via a link");
    fs::create_symlink(folder / "linked-target.yaml", folder / "linked.yaml");
    fs::create_directory(folder / "dir.yaml");

    struct Case {
        fs::path path;
        std::size_t limit;
        std::string expected;
    };
    const std::string not_regular = "error: not a regular file";
    const Case cases[] = {
        {fifo, 1 << 20, not_regular},
        {folder / "to-pipe.yaml", 1 << 20, not_regular},
        {folder / "null.yaml", 1 << 20, not_regular},
        {folder / "zero.yaml", 1 << 20, not_regular},
        {folder / "dir.yaml", 1 << 20, "error: Is a directory"},
        {folder / "missing.yaml", 1 << 20, "error: No such file or directory"},
        {folder / "small.yaml", 10, "read: 0123456789"},
        {folder / "small.yaml", 9, "error: file is larger than 9 bytes"},
        {folder / "linked.yaml", 1 << 20, "read: via a link"},
        // A file whose size the system does not tell is still cut at the limit.
        {"/proc/self/status", 16, "error: file is larger than 16 bytes"},
    };
    for (const Reader& reader : readers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + " " + c.path.string() + " limit " + std::to_string(c.limit));
            EXPECT_EQ(reader.read(c.path, c.limit), c.expected);
        }
    }
    // A file past the limit is refused by its size, before a byte is read.
    const fs::path sparse = folder / "sparse.yaml";
    folder.write("sparse.yaml", "");
    fs::resize_file(sparse, (std::size_t{64} << 20) + 1);
    EXPECT_EQ(readers[0].read(sparse, std::size_t{64} << 20), "error: file is larger than 64 MiB");
}
