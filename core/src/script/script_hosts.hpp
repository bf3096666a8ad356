#pragma once
// The program's side of the script-host processes (kelvanore-script-host): a pool of hosts shared
// by the threads that run scripts (the blocking pool's), started on demand, one more whenever
// every host is busy. A run goes to an idle host that ran the same script recently, which has it
// prepared (instrumented and compiled), else to the idle host used last. A host that dies during
// a run ends the job that ran it abnormally (ScriptHostDied) and is dropped from the pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/owned_fd.hpp"
#include "base/result.hpp"

namespace kv::script {

class ScriptStop;

// Thrown by a run whose host process died before it answered (killed, crashed, or out of memory
// beyond what the engine could report): the run has no result, and the job it belongs to ends
// abnormally. The text says what happened to the host.
class ScriptHostDied : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host's answer to one run: the completion text, or the engine's error text; `stopped` when
// the run ended on its stop handle.
struct EngineReply {
    bool completed = false;
    std::string text;
    bool stopped = false;

    bool operator==(const EngineReply&) const = default;
};

// The pieces of one run's source, in order (host_frames.hpp). The host compiles the prelude once
// and instantiates it per run.
struct EnginePieces {
    std::string_view input;
    std::string_view prelude;
    std::string_view head;
    std::string_view script;
    std::string_view tail;
    // The input may go on in these two parts (a large response body's JSON string form and the
    // text after it); the three are sent as the one input field.
    std::string_view input_body = {};
    std::string_view input_after = {};
    // A response body handed over apart (SealedText), or -1; the input then holds null for it.
    int body_fd = -1;
    std::size_t body_size = 0;
    std::size_t body_lines = 0;
};

// A text in a sealed memory file, for a host to map when a script reads it: its bytes are neither
// sent over the socket nor built into the engine's strings for a script that never reads them.
struct SealedText {
    base::OwnedFd fd;
    std::size_t size = 0;
    // Its U+2028 and U+2029: the line breaks the input line would hold of it raw, as the JSON
    // string of a text escapes every other line end.
    std::size_t lines = 0;

    // The text, written once into a new sealed memory file; nullopt when none can be made.
    static std::optional<SealedText> of(std::string_view text);
};

// "script_error", "{phase}: {message}", no detail: the error of a script phase, or of the host
// that was to run it.
base::AppError script_error_for_phase(std::string_view phase, std::string_view message);

// The host executable that ships beside the running program.
std::filesystem::path default_host_program();

class ScriptHosts {
public:
    explicit ScriptHosts(std::filesystem::path host_program);
    // Ends every host: each sees end of input, finishes and is reaped.
    ~ScriptHosts();
    ScriptHosts(const ScriptHosts&) = delete;
    ScriptHosts& operator=(const ScriptHosts&) = delete;

    // Runs one script in an idle host, starting one first when there is none (or when the one it
    // had has ended); `head` and `tail` are the source around the script. Blocks until the reply. Fails with "script_error" "{label}: EnginePanic: …" when the host
    // cannot be started, and throws ScriptHostDied when it dies during the run. Once `stop` is
    // stopped the host is interrupted; a host still silent 0.5 s later is killed, and the reply
    // is {stopped} either way.
    base::Result<EngineReply> run(std::string_view label, const EnginePieces& pieces, const ScriptStop* stop = nullptr);
    // The same for a source with no input line or prelude of its own.
    base::Result<EngineReply> run(std::string_view label, std::string_view head, std::string_view script,
                                  std::string_view tail, const ScriptStop* stop = nullptr) {
        return run(label, EnginePieces{{}, {}, head, script, tail}, stop);
    }

    // The process ids of the hosts running now.
    std::vector<pid_t> host_pids() const;

    // The hosts of the whole program, running the host program beside the executable (or the
    // one KELVANORE_SCRIPT_HOST names).
    static ScriptHosts& shared();

private:
    struct Host;
    class Launcher;

    // An idle host for a run of the script with that key, marked busy; nullptr when none is idle.
    Host* take_idle(std::size_t key, std::vector<std::unique_ptr<Host>>& ended);

    std::filesystem::path program_;
    std::unique_ptr<Launcher> launcher_;
    mutable std::mutex mutex_;
    // A busy host is used only by the thread that took it; the mutex guards the list and the
    // hosts' busy marks and recent keys.
    std::vector<std::unique_ptr<Host>> hosts_;
    std::uint64_t runs_ = 0;  // runs handed out, for the hosts' last use
};

}  // namespace kv::script
