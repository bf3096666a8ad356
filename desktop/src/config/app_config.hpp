#pragma once
// The built-in application configuration: identity, version and window settings.

#include <string>

namespace kv::config {

struct WindowConfig {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    WindowConfig window;
};

// Builds the application context; runs once at start-up on its own large-stack thread.
AppContext build_generated_context();

}  // namespace kv::config
