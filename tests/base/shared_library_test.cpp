/*
 * Checks that a shared library can be opened by name and its functions bound to typed pointers,
 * and that a failure of either step names what was not found.
 */
#include "base/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using kv::base::SharedLibrary;

TEST(SharedLibrary, AMissingLibraryOrSymbolIsNamedInTheError) {
    auto missing = SharedLibrary::open("libkelvanore-absent.so.0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot load libkelvanore-absent.so.0: ")) << missing.error();
    EXPECT_NE(missing.error().find("libkelvanore-absent.so.0: cannot open shared object file"), std::string::npos)
        << "the loader's reason follows";

    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error();
    std::size_t (*length)(const char*) = nullptr;
    ASSERT_TRUE(libc->bind(length, "strlen"));
    EXPECT_EQ(length("seven c"), 7u);

    // Starts as null so that the last check can tell that a failed bind left no address in it.
    void (*absent)() = nullptr;
    auto unbound = libc->bind(absent, "kelvanore_absent_symbol");
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error(), "libc.so.6 has no kelvanore_absent_symbol");
    EXPECT_EQ(absent, nullptr);
}

}  // namespace
