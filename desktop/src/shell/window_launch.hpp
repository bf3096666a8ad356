#pragma once
// What the program hands to the window, which lives in a module of its own (loaded only when the
// window opens, so that `--bridge` and `invoke` never load GTK or WebKit). No GTK here.

#include <functional>
#include <string>

#include "config/generated_context.hpp"
#include "shell/page_calls.hpp"
#include "shell/shell.hpp"

namespace kv::shell {

struct WindowLaunch {
    const config::GeneratedContext* context = nullptr;
    const PageCalls* calls = nullptr;
    SetupHook setup;
    // Started by WebKitWebDriver: automation is allowed and the driver gets the window's view.
    bool automation = false;
    // Called with the shell once its loop has ended, before the module returns.
    std::function<void(Shell&)> after_loop;

    // Filled by the window: the exit code, and the shell's error text when it failed.
    int exit_code = 0;
    std::string error;
};

// The module's entry point, looked up by name.
inline constexpr const char* window_entry_symbol = "kelvanore_window_main";
using WindowEntry = void (*)(WindowLaunch*);

// The page address: the scheme, host and start page that the window serves its pages under.
inline constexpr std::string_view page_scheme = "kelvanore";
inline constexpr std::string_view page_host = "localhost";

// Whether `uri` is one of the application's own pages (kelvanore://localhost/...; in a
// development build also the development address).
bool is_local_page(std::string_view uri, const config::GeneratedContext& context);

}  // namespace kv::shell
