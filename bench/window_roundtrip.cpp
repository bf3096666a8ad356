// Runs bench/window_roundtrip.mjs under node with this build's program: page calls and events
// through the real window under Xvfb. Needs node, Xvfb and WebKitWebDriver.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kv::bench::window_roundtrip {

int main(int, char**) {
    namespace fs = std::filesystem;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const fs::path program = fs::path(self).parent_path().parent_path() / "desktop" / "kelvanore";
    const fs::path script = fs::path(__FILE__).parent_path() / "window_roundtrip.mjs";
    const std::string command = "KELVANORE_BINARY='" + program.string() + "' DISPLAY= node '" + script.string() + "'";
    const int status = std::system(command.c_str());
    return status == 0 ? 0 : 1;
}

}  // namespace kv::bench::window_roundtrip
