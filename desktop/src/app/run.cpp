#include "app/run.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "app/updater.hpp"
#include "base/runtime.hpp"
#include "base/system.hpp"
#include "commands/dispatch.hpp"
#include "config/generated_context.hpp"
#include "shell/dialogs.hpp"
#include "shell/headless_shell.hpp"
#include "shell/page_calls.hpp"
#include "shell/window_launch.hpp"

namespace kv::app {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

constexpr const char* usage_text =
    "usage: kelvanore --bridge\n"
    "       kelvanore invoke NAME [ARGS_JSON]\n"
    "       kelvanore                 (opens the window)\n";

struct ContextJob {
    std::optional<config::GeneratedContext> context;
};

void* run_context_thread(void* arg) {
    pthread_setname_np(pthread_self(), "kv-gen-context");
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = config::context_thread_body();
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

// Builds the application context on a new thread with an 8 MiB stack and waits for it.
// Stops the program when the thread cannot be created or the build fails.
std::optional<config::GeneratedContext> build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    bool created = pthread_attr_init(&attr) == 0;
    if (created) {
        created = pthread_attr_setstacksize(&attr, context_stack_size) == 0 &&
                  pthread_create(&thread, &attr, &run_context_thread, &job) == 0;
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

// What the command line asks for.
struct Mode {
    enum class Kind { window, headless };
    Kind kind = Kind::window;
    bool automation = false;
    shell::HeadlessMode headless;
};

// The mode from the command line, or nothing after printing the usage text.
std::optional<Mode> parse_command_line(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 1) return Mode{};
    // WebKitWebDriver starts the program with this argument.
    if (argc == 2 && first == "--automation") return Mode{Mode::Kind::window, true, {}};
    if (argc == 2 && first == "--bridge") return Mode{Mode::Kind::headless, false, shell::HeadlessMode{}};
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
        return Mode{Mode::Kind::headless, false, std::move(mode)};
    }
    std::fputs(usage_text, stderr);
    return std::nullopt;
}

// A hidden command set for the tests of the program itself, switched on by the environment.
bool test_commands_enabled() {
    const char* value = std::getenv("KELVANORE_TEST_COMMANDS");
    return value != nullptr && std::string_view(value) == "1";
}

// Dialogs answered from a file (KELVANORE_TEST_DIALOGS) in test builds; null otherwise.
std::expected<std::shared_ptr<shell::ScriptedDialogs>, std::string> scripted_dialogs(bool test_commands) {
    const char* file = std::getenv("KELVANORE_TEST_DIALOGS");
    if (!test_commands || file == nullptr || *file == '\0') return std::shared_ptr<shell::ScriptedDialogs>();
    return shell::ScriptedDialogs::load(file);
}

// The headless face: no page, no window; of the shell's commands it answers the version and
// scripted dialogs.
struct HeadlessFace final : shell::ShellFace {};

// The running program's file.
std::filesystem::path executable_path() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return exe;
}

// Loads the window module from the executable's folder and runs the window. Only the window
// loads it: `kelvanore invoke settings_get` takes 83 ms at best and 234 ms in the median, 1,219
// and 2,180 ms with the module and its GTK and WebKit libraries mapped at start (LD_PRELOAD;
// 21 runs each, taskset -c 2,3).
void run_window(shell::WindowLaunch& launch) {
    const std::filesystem::path exe = executable_path();
    if (exe.empty()) {
        launch.exit_code = 4;
        launch.error = "cannot find the program's folder";
        return;
    }
    const std::string module = (exe.parent_path() / "kelvanore-window.so").string();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        launch.exit_code = 4;
        launch.error = std::string("cannot load the window: ") + dlerror();
        return;
    }
    auto entry = reinterpret_cast<shell::WindowEntry>(dlsym(handle, shell::window_entry_symbol));
    if (entry == nullptr) {
        launch.exit_code = 4;
        launch.error = "the window module has no entry point";
        return;
    }
    entry(&launch);
    // The module stays loaded: GTK and WebKit keep threads and handlers until the process ends.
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

// The soft descriptor limit (often 1,024 on desktops) raised to the hard one, so that open mock
// connections, transfers and files do not run out of descriptors; a failure leaves it as it is.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
}

// The default client's first use loads libcurl and OpenSSL and reads the system's root store
// (45 to 415 ms); done ahead on the file pool once the shell is set up, a first send does not wait
// for it. The start itself does not: the libraries stay unloaded until this job or a send needs
// them. The job holds the client, so it may run on while the shell serves.
void prepare_default_client_ahead(base::Runtime& runtime, const shell::AppHandle& app) {
    const std::shared_ptr<AppState> state = app->state().get<AppState>();
    if (!state) return;
    boost::asio::post(runtime.executor(base::Work::file),
                      [client = state->default_client] { static_cast<void>(client->prepare()); });
}

// The setup hook: the updater's settings go into the state store before the program's setup
// runs; then a one-shot invoke is marked to watch no collection and to end after its one reply,
// and any other run prepares the default client ahead.
shell::SetupHook make_setup_hook(UpdaterSettings updater, base::Runtime& runtime, bool one_shot) {
    return [updater = std::make_shared<UpdaterSettings>(std::move(updater)), runtime = &runtime,
            one_shot](const shell::AppHandle& app) {
        app->state().manage(updater);
        base::Status ready = setup_app(app);
        if (!ready) return ready;
        if (one_shot) {
            if (auto state = app->state().get<AppState>()) {
                state->watch_collections = false;
                state->ends_after_one_reply = true;
            }
        } else {
            prepare_default_client_ahead(*runtime, app);
        }
        return ready;
    };
}

// What a run that cannot go on prints on standard error.
void print_run_error(const std::string& text) {
    std::fprintf(stderr, "error while running Kelvanore: %s\n", text.c_str());
}

}  // namespace

int run(int argc, char** argv) {
    // A closed standard output or peer must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    // Before any thread starts: a few heap arenas, so that memory freed after a large reply can
    // go back to the system instead of staying in one arena per thread.
    base::bound_malloc_arenas();

    // What the shell is to serve: the window, or the headless shell on standard input and output.
    std::optional<Mode> mode = parse_command_line(argc, argv);
    if (!mode) return 2;
    const bool test_commands = test_commands_enabled();

    // The command table, and the handler that dispatches every call on the runtime; the setup
    // hook is made once the context and the updater's settings are known. The table outlives the
    // runtime, whose end destroys any task still suspended.
    const commands::CommandTable table = commands::make_command_table(test_commands);
    // A one-shot invoke ends after its one reply: one io thread serves its command, it prepares
    // the HTTP client only if its command sends, and it watches no collection it opens.
    const bool one_shot = mode->kind == Mode::Kind::headless && mode->headless.kind == shell::HeadlessMode::Kind::invoke;
    // Shared so that the shell's state store can hold a weak link to it. The blocking pools start
    // their threads at their first job.
    const auto runtime = std::make_shared<base::Runtime>(base::Runtime::Sizes{one_shot ? 1u : 0u, 0, 0, 0});
    shell::CommandHandler handler = [runtime = runtime.get(), &table](shell::Call& call) {
        return commands::dispatch_command(*runtime, table, call);
    };

    // The application context, built on a thread of its own.
    std::optional<config::GeneratedContext> context = build_context_on_thread();
    if (!context) return 101;

    auto dialogs = scripted_dialogs(test_commands);
    if (!dialogs) {
        print_run_error(dialogs.error());
        return 4;
    }
    // The updater's settings go into the state store before the setup hook runs; an installed
    // update restarts the window with the same arguments, or ends the headless shell.
    auto updater = updater_settings(*context, test_commands);
    if (!updater) {
        print_run_error(updater.error());
        return 4;
    }
    updater->executable = executable_path();
    const bool window = mode->kind == Mode::Kind::window;
    updater->restart = [window, exe = updater->executable, argv] {
        std::fflush(stdout);
        std::fflush(stderr);
        if (window) execv(exe.c_str(), argv);
        _exit(0);
    };
    const shell::SetupHook setup = make_setup_hook(std::move(*updater), *runtime, one_shot);

    // Every call is decided against the page permissions before anything runs.
    const shell::PageCalls calls(*context, handler, *dialogs);
    // The open collection's watcher and the mock session end before the runtime does; their
    // tasks then end too.
    auto stop_watcher = [&runtime](shell::Shell& shell) {
        if (auto state = shell.state().get<AppState>()) {
            state->watcher_slot.lock()->stop();
            runtime->block_on(end_mock_session(state));
        }
    };

    // The shell serves on this thread until it ends.
    if (mode->kind == Mode::Kind::window) {
        shell::WindowLaunch launch;
        launch.context = &*context;
        launch.calls = &calls;
        launch.setup = setup;
        launch.automation = mode->automation;
        launch.after_loop = stop_watcher;
        run_window(launch);
        if (!launch.error.empty()) print_run_error(launch.error);
        return launch.exit_code;
    }

    HeadlessFace face;
    shell::CommandHandler route = [&calls, &face](shell::Call& call) {
        // The headless shell's calls come from the local page of window "main".
        calls.route(std::move(call), shell::CallSource{}, face);
        return true;
    };
    auto shell = std::make_shared<shell::HeadlessShell>(context->identity.identifier);
    auto outcome = shell::HeadlessShell::run(shell, mode->headless, setup, route);
    stop_watcher(*shell);
    if (!outcome) {
        print_run_error(outcome.error());
        return 4;
    }
    return outcome->exit_code;
}

}  // namespace kv::app
