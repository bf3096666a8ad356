#include "app/run.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "config/app_config.hpp"
#include "http/client.hpp"
#include "shell/headless_shell.hpp"

namespace kv::app {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

constexpr const char* usage_text =
    "usage: kelvanore --bridge\n"
    "       kelvanore invoke NAME [ARGS_JSON]\n"
    "The desktop window is not part of this build yet; use the bridge or invoke.\n";

struct ContextJob {
    std::optional<config::AppContext> context;
};

void* context_thread_body(void* arg) {
    pthread_setname_np(pthread_self(), "kv-app-context");
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = config::build_generated_context();
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

// Builds the application context on a new thread with an 8 MiB stack and waits for it.
// Stops the program when the thread cannot be created or the build fails.
std::optional<config::AppContext> build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    bool created = pthread_attr_init(&attr) == 0;
    if (created) {
        created = pthread_attr_setstacksize(&attr, context_stack_size) == 0 &&
                  pthread_create(&thread, &attr, &context_thread_body, &job) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!created) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        return std::nullopt;
    }
    return std::move(job.context);
}

// The mode from the command line, or nothing after printing the usage text.
std::optional<shell::HeadlessMode> parse_command_line(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && first == "--bridge") return shell::HeadlessMode{};
    if ((argc == 3 || argc == 4) && first == "invoke") {
        shell::HeadlessMode mode{shell::HeadlessMode::Kind::invoke, argv[2], nlohmann::json::object()};
        if (argc == 4) {
            // Read as the bridge reads its lines, so that no depth of nesting overflows the stack.
            std::optional<shell::BridgeText> args = shell::read_bridge_text(argv[3]);
            if (!args || !args->value.is_object()) {
                std::fputs("kelvanore: ARGS_JSON must be a JSON object\n", stderr);
                std::fputs(usage_text, stderr);
                return std::nullopt;
            }
            mode.args = std::move(args->value);
        }
        return mode;
    }
    std::fputs(usage_text, stderr);
    return std::nullopt;
}

// A hidden command set for the tests of the program itself, switched on by the environment.
bool test_commands_enabled() {
    const char* value = std::getenv("KELVANORE_TEST_COMMANDS");
    return value != nullptr && std::string_view(value) == "1";
}

// Ends the running mock session, if any: its listener closes and requests still in flight are
// answered without storing traffic.
base::Task<void> end_mock_session(std::shared_ptr<AppState> state) {
    std::shared_ptr<mock::MockSession> session;
    {
        auto slot = co_await state->mock_session.lock();
        session = std::exchange(*slot, nullptr);
    }
    mock::drop_mock_session(std::move(session));
}

}  // namespace

int run(int argc, char** argv) {
    // A closed standard output or peer must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // libcurl is set up once, before any other thread starts, and cleaned up at the end.
    const http::CurlGlobal curl;

    // 1. The shell's configuration: what it is to serve.
    std::optional<shell::HeadlessMode> mode = parse_command_line(argc, argv);
    if (!mode) return 2;

    // 2-3. The native dialogs and the updater belong to the window; the headless shell has
    // neither.
    // 4-5. The setup hook and the command handler.
    // The table outlives the runtime, whose end destroys any task still suspended.
    const commands::CommandTable table = commands::make_command_table(test_commands_enabled());
    // Shared so that the shell's state store can hold a weak link to it.
    const auto runtime = std::make_shared<base::Runtime>();
    shell::SetupHook setup = &setup_app;
    shell::CommandHandler handler = [runtime = runtime.get(), &table](shell::Call& call) {
        return commands::dispatch_command(*runtime, table, call);
    };

    // 6. The application context, on its own thread.
    std::optional<config::AppContext> context = build_context_on_thread();
    if (!context) return 4;

    // 7. The shell, serving on this thread.
    auto shell = std::make_shared<shell::HeadlessShell>(context->identifier);
    auto outcome = shell::HeadlessShell::run(shell, *mode, setup, handler);
    // The open collection's watcher and the mock session end before the runtime does; their
    // tasks then end too.
    if (auto state = shell->state().get<AppState>()) {
        state->watcher_slot.lock()->stop();
        runtime->block_on(end_mock_session(state));
    }
    if (!outcome) {
        std::fprintf(stderr, "error while running Kelvanore: %s\n", outcome.error().c_str());
        return 4;
    }
    return outcome->exit_code;
}

}  // namespace kv::app
