#pragma once
// One run of kelvanore-script-host: a fresh global, its hook and host functions, the input bound
// as the input line would bind it, the prelude, and the user's script instrumented and run with
// the source around it.

#include <jsapi.h>
#include <js/experimental/JSStencil.h>

#include <list>
#include <optional>
#include <string>

#include "tool_realm.hpp"

namespace kv::script_host {

enum class ReplyKind { completion, error, stopped };

struct Reply {
    ReplyKind kind;
    std::string text;
};

// What one run request carries: the input (the JSON text that the input line holds as a string),
// the prelude, the source before the script, the script, the source after it, and the response
// body when it came apart from the input. Together, in this
// order, they stand for the run's whole source; the input is bound as the input line would bind
// it, and the rest run as consecutive scripts of one global, each starting on its own line of
// that source.
// A response body the program handed over apart: a sealed memory file of its text (valid
// UTF-8), read only when the script reads it, and the line breaks the input line would hold
// of it. Closed with the run.
class BodyFile {
public:
    BodyFile() = default;
    BodyFile(int fd, std::size_t size, std::size_t lines) : fd_(fd), size_(size), lines_(lines) {}
    BodyFile(BodyFile&& other) noexcept { *this = std::move(other); }
    BodyFile& operator=(BodyFile&& other) noexcept;
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile();

    bool given() const { return fd_ >= 0; }
    std::size_t lines() const { return lines_; }
    // The text as a string of the current realm; null with an exception pending when the file
    // cannot be read or the string not made.
    JSString* text(JSContext* cx) const;

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    std::size_t lines_ = 0;
};

struct Pieces {
    std::string input;
    std::string prelude;
    std::string head;
    std::string script;
    std::string tail;
    BodyFile body;
};

// Scripts compiled once per process and instantiated per run: the global's setup, and the
// prelude (for the line it starts on).
struct PreludeCache {
    RefPtr<JS::Stencil> setup;
    std::string text;
    unsigned breaks = 0;  // the line breaks of the text
    unsigned line = 0;
    RefPtr<JS::Stencil> stencil;
};

// The user's script instrumented (text set), or not parsed (syntax set), or refused (the reply).
struct Instrumented {
    std::optional<std::string> text;
    std::string syntax;
    std::optional<Reply> refused;
};

// Scripts recently run, as the instrumenter made them and as the engine compiled them (with
// the source around them): a send runs the same scripts again and again, and both steps cost
// more than the run itself (a 530 KB library: instrumenting and compiling take most of a run).
// Both depend only on the texts, the line the script's part of the source starts on and the
// host's hook, so a cached script runs exactly as a fresh one.
struct CachedScript {
    std::string head;
    std::string script;
    std::string tail;
    unsigned line = 0;
    Instrumented instrumented;
    RefPtr<JS::Stencil> stencil;  // of head, instrumented script and tail; null when it did not parse
    std::size_t bytes = 0;        // what the entry holds, its stencil included, as counted last
};

// Bounded by the bytes its entries hold, not by the size of one script: people paste whole
// libraries into scripts, and those gain the most from being kept.
class ScriptCache {
public:
    CachedScript* find(const Pieces& pieces);
    // Keeps an entry at the front, dropping the oldest while the cache holds too much.
    CachedScript* add(CachedScript entry);
    // Counts the front entry's size anew (after its stencil was made) and drops the oldest
    // entries while the cache holds too much; the front entry stays unless it alone is too
    // large, when false is returned and the caller takes it back (`out`).
    bool settle(CachedScript& out);

    static constexpr std::size_t max_bytes = std::size_t{64} << 20;
    static constexpr std::size_t max_entries = 64;

private:
    void drop_oldest();

    std::list<CachedScript> entries_;
    std::size_t bytes_ = 0;
};

// What stays from run to run in the host: the hook's name (chosen once per process), the tool
// realm, the zone every run's global is made in, the next run's global, and the caches.
struct Host {
    std::string hook;
    ToolRealm* tool = nullptr;
    JS::PersistentRootedObject zone;  // a global whose zone holds every run's global
    // The next run's global, made and set up while the host waits for the run (null when none
    // could be made: the run then makes its own). It is used by one run only.
    JS::PersistentRootedObject next_global;
    // The cached prelude already run in that global, its __input defined without a value: the
    // prelude's function that reads the run's input (null when the prelude was not run there). The
    // global is then only for a run whose prelude has the text and starting line of the cached one.
    JS::PersistentRootedObject next_read;
    PreludeCache prelude;
    ScriptCache scripts;
};

// The class of every run's global.
extern const JSClass run_global_class;

// Makes the next run's fresh global ahead of its request, between runs, with the cached prelude
// run in it up to the reading of the input, so that a run does not wait for them; a failure
// leaves none made and nothing pending.
void prepare_next_global(JSContext* cx, Host& host);

// One run in a fresh global (the one made ahead, else one made now); `pieces.input` is released
// once the engine holds it.
Reply run(JSContext* cx, Host& host, Pieces& pieces);

}  // namespace kv::script_host
