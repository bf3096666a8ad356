#include "run.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Utility.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "limits.hpp"
#include "runtime_code.hpp"

namespace kv::script_host {

const JSClass run_global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

namespace {

// The engine's text for the pending exception: a native error as its kind and message; any other
// thrown value as the engine displays it, with its call trace.
std::string pending_error_text(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return "EnginePanic: the run ended without an error";
    constexpr const char* unreadable = "EnginePanic: cannot read the error";
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) return unreadable;
    bool native_error = stack.exception().isObject() && JS_GetErrorType(stack.exception()).isSome();
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) || !report.toStringResult()) {
        JS_ClearPendingException(cx);
        return unreadable;
    }
    std::string text = shown_as_written(cx, report.toStringResult().c_str());
    if (!native_error) text += trace_lines(cx, stack.stack());
    return text;
}

Reply limit_reply() {
    if (limit == Limit::stopped) return {ReplyKind::stopped, "stopped"};
    return {ReplyKind::error, limit_reply_text()};
}

// A piece's failure as a reply: a limit, a failed allocation, a stack overflow that no catch
// block saw (it escaped the source), or the engine's error.
Reply failed(JSContext* cx) {
    if (limit == Limit::none && out_of_memory.load()) end_run(cx, Limit::memory);
    if (limit == Limit::none) {
        JS::RootedValue pending(cx);
        if (JS_GetPendingException(cx, &pending) && is_over_recursion(cx, pending)) {
            JS::ExceptionStack stack(cx);
            if (JS::StealPendingExceptionStack(cx, &stack)) limit_trace = trace_lines(cx, stack.stack());
            JS_ClearPendingException(cx);
            limit = Limit::stack;
        }
    }
    if (limit != Limit::none) return limit_reply();
    return {ReplyKind::error, pending_error_text(cx)};
}

// The top of every run's global, compiled once per process: the engine's eval kept under the
// name eval as a lexical binding (so that `eval(code)` stays a direct eval while the global
// property is the host's), and the hook as a lexical binding that no property reaches. Its
// completion value takes the hook and answers the prototypes of the three other function kinds
// and those of generator and async generator objects.
std::string setup_source(const std::string& hook) {
    return "const eval = globalThis.eval; let " + hook + "; (function (hook) { " + hook +
           " = hook; var g = Object.getPrototypeOf(function* () {}), a = Object.getPrototypeOf(async function* () {});"
           " return [g, Object.getPrototypeOf(async function () {}), a, g.prototype, a.prototype]; })";
}

// Every stencil the host keeps is compiled whole, each function to its bytecode. A function the
// engine compiles lazily is compiled again from its source in each global it runs in, that is in
// every run; compiled whole, a run only instantiates it. The host's own time for a 3-line script:
// 0.24-0.42 ms against 0.36-0.90 ms compiled lazily; a run of the kept 545 KB lodash.js 15 ms
// against 29 ms (medians of 300 and of 11 runs, release build, taskset -c 0,1, load average 20
// to 27 on 8 cores; bench_script_run measures the runs from the program).
void compile_whole(JS::CompileOptions& compile) { compile.setForceFullParse(); }

bool run_stencil(JSContext* cx, RefPtr<JS::Stencil>& stencil, const std::string& text, const char* file, unsigned line,
                 JS::MutableHandleValue result) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine(file, line);
    compile_whole(compile);
    if (!stencil) {
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
        stencil = JS::CompileGlobalScriptToStencil(cx, compile, source);
        if (!stencil) return false;
    }
    JS::InstantiateOptions instantiate(compile);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
    return script && JS_ExecuteScript(cx, script, result);
}

unsigned line_breaks(std::string_view text);

bool run_prelude(JSContext* cx, PreludeCache& cache, const std::string& prelude, unsigned line) {
    if (cache.line != line || cache.text != prelude) {
        cache.stencil = nullptr;
        if (cache.text != prelude) cache.breaks = line_breaks(prelude);
        cache.text = prelude;
        cache.line = line;
    }
    JS::RootedValue ignored(cx);
    return run_stencil(cx, cache.stencil, cache.text, "script", line, &ignored);
}

// The run's global, after its standard classes: the setup script, the hook, the counted
// generator methods, and the host's eval and function constructors in place of the engine's.
bool set_up_global(JSContext* cx, Host& host, JS::HandleObject global) {
    static const std::string setup = setup_source(host.hook);
    JS::RootedValue take(cx);
    if (!run_stencil(cx, host.prelude.setup, setup, "setup", 1, &take) || !take.isObject()) return false;
    JS::RootedObject hook(cx, make_hook(cx));
    if (!hook) return false;
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*hook);
    JS::RootedValue protos(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, take, args, &protos) || !protos.isObject()) return false;
    JS::RootedObject list(cx, &protos.toObject());
    for (unsigned i : {3u, 4u}) {
        JS::RootedValue proto(cx);
        if (!JS_GetElement(cx, list, i, &proto) || !proto.isObject()) return false;
        JS::RootedObject generators(cx, &proto.toObject());
        if (!count_resumptions(cx, hook, generators)) return false;
    }
    return set_up_runtime_code(cx, global, hook, list);
}

// The lines a piece of source takes, counted as the engine counts them (LF, CR, CR LF, U+2028,
// U+2029), so that a later piece starts on the line it has in the whole source.
unsigned line_breaks(std::string_view text) {
    unsigned n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            ++n;
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++n;
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            i += 2;
            ++n;
        }
    }
    return n;
}

// A message of the instrumenter as UTF-8 text.
bool utf8_of(JSContext* cx, const std::u16string& chars, std::string& out) {
    JS::RootedString s(cx, JS_NewUCStringCopyN(cx, chars.data(), chars.size()));
    if (!s) return false;
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, s);
    if (!utf8) return false;
    out = utf8.get();
    return true;
}

bool instrument_script(JSContext* cx, Host& host, const std::string& script, Instrumented& out) {
    ToolRealm::Answer answer;
    if (!host.tool->script(cx, script, answer)) return false;
    if (answer.kind == ToolRealm::Kind::code) {
        out.text = std::move(answer.utf8);
        return true;
    }
    std::string message;
    if (!utf8_of(cx, answer.chars, message)) return false;
    if (answer.kind == ToolRealm::Kind::refused) out.refused = Reply{ReplyKind::error, "SyntaxError: " + message};
    else out.syntax = std::move(message);
    return true;
}

// The bytes an entry keeps: its texts and, once made, its stencil.
std::size_t held_bytes(const CachedScript& entry, std::size_t stencil) {
    std::size_t bytes = entry.head.size() + entry.script.size() + entry.tail.size() + entry.instrumented.syntax.size();
    if (entry.instrumented.text) bytes += entry.instrumented.text->size();
    return bytes + stencil;
}

std::size_t malloc_size_of(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }

std::size_t stencil_bytes(const RefPtr<JS::Stencil>& stencil) {
    return stencil ? JS::SizeOfStencil(stencil.get(), malloc_size_of) : 0;
}

// The host's function that the prelude takes for a body handed over apart: the body's text.
const BodyFile* run_body = nullptr;

bool body_text(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (run_body == nullptr) {
        args.rval().setNull();
        return true;
    }
    JSString* text = run_body->text(cx);
    if (text == nullptr) return false;
    args.rval().setString(text);
    return true;
}

// The text of a body file, read in pieces and decoded as it comes into the characters the
// engine's string takes over. A mapping of the file, which the engine would decode, faults in each
// of its 4 KiB pages when first read, and the engine's decoding reads the bytes twice: making the
// text of a 30 MB body took 80-290 ms of the script that way, 20-46 ms this way (bench_request_send
// large, taskset -c 0,1, load 8 to 17); reading the file alone, 55 ms through a mapping against
// 8 ms in pieces.
// The characters are Latin-1 while every code point fits, as the engine stores such texts, and
// UTF-16 from the first that does not. Null without an exception when the bytes are not UTF-8
// or the room for them cannot be had; null with the engine's exception when the string cannot
// be made of them.
class BodyTextReader {
public:
    explicit BodyTextReader(std::size_t size) : room_(size) {}
    BodyTextReader(const BodyTextReader&) = delete;
    BodyTextReader& operator=(const BodyTextReader&) = delete;
    ~BodyTextReader() {
        std::free(narrow_);
        std::free(wide_);
    }

    JSString* read(JSContext* cx, int fd) {
        // The characters never outnumber the bytes.
        narrow_ = static_cast<JS::Latin1Char*>(std::malloc(room_ + 1));
        if (narrow_ == nullptr) return nullptr;
        static char* const piece = static_cast<char*>(std::malloc(piece_size + max_sequence));
        if (piece == nullptr) return nullptr;
        std::size_t at = 0;    // bytes of the file read so far
        std::size_t kept = 0;  // bytes of a sequence cut by the end of the last piece
        while (at < room_) {
            const ssize_t n = ::pread(fd, piece + kept, std::min(piece_size, room_ - at), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            at += static_cast<std::size_t>(n);
            const std::size_t have = kept + static_cast<std::size_t>(n);
            const auto* bytes = reinterpret_cast<const unsigned char*>(piece);
            std::size_t used = 0;
            if (!decode(bytes, have, at == room_, used)) return nullptr;
            kept = have - used;
            std::memmove(piece, piece + used, kept);
        }
        if (wide_ == nullptr) {
            narrow_[length_] = 0;
            shrink(narrow_, sizeof(JS::Latin1Char));
            return JS_NewLatin1String(cx, JS::UniqueLatin1Chars(std::exchange(narrow_, nullptr)), length_);
        }
        wide_[length_] = 0;
        shrink(wide_, sizeof(char16_t));
        return JS_NewUCStringDontDeflate(cx, JS::UniqueTwoByteChars(std::exchange(wide_, nullptr)), length_);
    }

private:
    static constexpr std::size_t piece_size = std::size_t{1} << 20;
    static constexpr std::size_t max_sequence = 4;

    // Gives back the room a text of many multi-byte characters leaves unused.
    template <class Char>
    void shrink(Char*& chars, std::size_t unit) {
        if (room_ - length_ < room_ / 4) return;
        if (void* smaller = std::realloc(chars, (length_ + 1) * unit)) chars = static_cast<Char*>(smaller);
    }

    static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

    // Decodes the whole sequences of `in`; a sequence cut by its end is left (`used` stops before
    // it) unless `last`. False on bytes that are not UTF-8.
    bool decode(const unsigned char* in, std::size_t n, bool last, std::size_t& used) {
        std::size_t i = 0;
        while (i < n) {
            if (wide_ == nullptr) {
                // ASCII eight bytes at a time.
                while (n - i >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, in + i, 8);
                    if ((w & 0x8080808080808080ULL) != 0) break;
                    std::memcpy(narrow_ + length_, in + i, 8);
                    length_ += 8;
                    i += 8;
                }
                if (i == n) break;
                const unsigned char c = in[i];
                if (c < 0x80) {
                    narrow_[length_++] = c;
                    ++i;
                    continue;
                }
                if (c == 0xC2 || c == 0xC3) {
                    if (n - i < 2) break;
                    if (!continuation(in[i + 1])) return false;
                    narrow_[length_++] = static_cast<JS::Latin1Char>(((c & 0x1F) << 6) | (in[i + 1] & 0x3F));
                    i += 2;
                    continue;
                }
                if (!widen()) return false;
            }
            while (n - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, in + i, 8);
                if ((w & 0x8080808080808080ULL) != 0) break;
                for (std::size_t k = 0; k < 8; ++k) wide_[length_ + k] = in[i + k];
                length_ += 8;
                i += 8;
            }
            if (i == n) break;
            const unsigned char c = in[i];
            if (c < 0x80) {
                wide_[length_++] = c;
                ++i;
                continue;
            }
            std::size_t size = 0;
            std::uint32_t point = 0;
            unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
            if (c >= 0xC2 && c <= 0xDF) {
                size = 2;
                point = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                size = 3;
                point = c & 0x0F;
                if (c == 0xE0) low = 0xA0;
                if (c == 0xED) high = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                size = 4;
                point = c & 0x07;
                if (c == 0xF0) low = 0x90;
                if (c == 0xF4) high = 0x8F;
            } else {
                return false;
            }
            if (n - i < size) break;
            if (in[i + 1] < low || in[i + 1] > high) return false;
            for (std::size_t k = 1; k < size; ++k) {
                if (!continuation(in[i + k])) return false;
                point = (point << 6) | (in[i + k] & 0x3F);
            }
            if (point < 0x10000) {
                wide_[length_++] = static_cast<char16_t>(point);
            } else {
                point -= 0x10000;
                wide_[length_++] = static_cast<char16_t>(0xD800 + (point >> 10));
                wide_[length_++] = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
            }
            i += size;
        }
        // A sequence cut by the end of the file is not UTF-8.
        if (i < n && last) return false;
        used = i;
        return true;
    }

    // From the first character beyond Latin-1 on, the text is UTF-16.
    bool widen() {
        wide_ = static_cast<char16_t*>(std::malloc((room_ + 1) * sizeof(char16_t)));
        if (wide_ == nullptr) return false;
        std::copy(narrow_, narrow_ + length_, wide_);
        std::free(std::exchange(narrow_, nullptr));
        return true;
    }

    const std::size_t room_;
    JS::Latin1Char* narrow_ = nullptr;
    char16_t* wide_ = nullptr;
    std::size_t length_ = 0;
};

JSString* read_body_text(JSContext* cx, int fd, std::size_t size) {
    BodyTextReader reader(size);
    return reader.read(cx, fd);
}

}  // namespace

BodyFile& BodyFile::operator=(BodyFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        lines_ = other.lines_;
    }
    return *this;
}

BodyFile::~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
}

JSString* BodyFile::text(JSContext* cx) const {
    if (size_ == 0) return JS_GetEmptyString(cx);
    struct stat file {};
    if (::fstat(fd_, &file) != 0 || static_cast<std::size_t>(file.st_size) != size_) {
        JS_ReportErrorASCII(cx, "the response body cannot be read");
        return nullptr;
    }
    if (JSString* text = read_body_text(cx, fd_, size_)) return text;
    if (JS_IsExceptionPending(cx)) return nullptr;
    // Bytes that are not UTF-8 (the program sends none) or no room for the reading: the engine
    // decodes a mapping of the file, each bad sequence as U+FFFD. The mapping is let go at once:
    // the engine's string is the body's only copy here, and it counts against the data limit
    // like any other allocation of the run.
    void* bytes = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (bytes == MAP_FAILED) {
        JS_ReportErrorASCII(cx, "the response body cannot be read");
        return nullptr;
    }
    JSString* text = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(static_cast<const char*>(bytes), size_));
    ::munmap(bytes, size_);
    return text;
}

CachedScript* ScriptCache::find(const Pieces& pieces) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->script.size() == pieces.script.size() && it->script == pieces.script && it->head == pieces.head &&
            it->tail == pieces.tail) {
            entries_.splice(entries_.begin(), entries_, it);
            return &entries_.front();
        }
    }
    return nullptr;
}

CachedScript* ScriptCache::add(CachedScript entry) {
    entries_.push_front(std::move(entry));
    CachedScript& front = entries_.front();
    front.bytes = held_bytes(front, 0);
    bytes_ += front.bytes;
    drop_oldest();
    return &front;
}

void ScriptCache::drop_oldest() {
    while (entries_.size() > 1 && (bytes_ > max_bytes || entries_.size() > max_entries)) {
        bytes_ -= entries_.back().bytes;
        entries_.pop_back();
    }
}

bool ScriptCache::settle(CachedScript& out) {
    CachedScript& front = entries_.front();
    const std::size_t bytes = held_bytes(front, stencil_bytes(front.stencil));
    bytes_ = bytes_ - front.bytes + bytes;
    front.bytes = bytes;
    if (bytes > max_bytes) {
        bytes_ -= bytes;
        out = std::move(front);
        entries_.pop_front();
        return false;
    }
    drop_oldest();
    return true;
}

namespace {

// A fresh global for one run, set up; null with the engine's error pending when it cannot be made.
JSObject* new_run_global(JSContext* cx, Host& host) {
    JS::RealmOptions options;
    // Every run's global is a compartment of its own in one zone kept for them: no zone is made
    // and torn down per run.
    options.creationOptions().setNewCompartmentInExistingZone(host.zone);
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &run_global_class, run_principals(), JS::FireOnNewGlobalHook, options));
    if (!global) return nullptr;
    JSAutoRealm realm(cx, global);
    // The standard classes are left to the global class's resolve hook, which makes each one when
    // a run first names it, as the engine's own globals do: making all of them took 0.5-0.7 ms of
    // a 3-line script's run (medians of 300 runs, taskset -c 0,1, load average 20 to 27).
    if (!set_up_global(cx, host, global)) return nullptr;
    return global;
}

}  // namespace

// Made while the host waits for the next request, the global and its setup (about a third of a
// 3-line script's run in the host: 0.12 of 0.31 ms, medians of 1,900 runs, taskset -c 2,3 on a
// loaded machine) are off the run's path: a send does its other work meanwhile. So is the cached
// prelude's run up to the reading of the input, which the run only calls: the prelude took 72 of
// the 86 us of a 3-line script's run in the host, and takes 5 of 18 us so (medians of 1,800 runs
// fed through a pipe, taskset -c 0,1, load average 10 on 8 cores).
void prepare_next_global(JSContext* cx, Host& host) {
    if (host.next_global) return;
    JS::RootedObject global(cx, new_run_global(cx, host));
    if (global && host.prelude.stencil) {
        // __input is defined first, without a value, where the run defines it before running the
        // prelude: the prelude then defines its names after it, as in a run that had the input
        // first, and completes with its function that reads the input.
        JSAutoRealm realm(cx, global);
        JS::RootedValue read(cx);
        if (JS_DefineProperty(cx, global, "__input", JS::UndefinedHandleValue, JSPROP_ENUMERATE | JSPROP_PERMANENT) &&
            run_stencil(cx, host.prelude.stencil, host.prelude.text, "script", host.prelude.line, &read) &&
            read.isObject() && JS::IsCallable(&read.toObject())) {
            host.next_read = &read.toObject();
        } else {
            // Set up in part, the global is of use to no run.
            global = nullptr;
        }
    }
    if (global) host.next_global = global;
    if (JS_IsExceptionPending(cx) || out_of_memory.load()) {
        // The run makes what is missing itself and reports what fails then; this attempt leaves
        // no trace.
        JS_ClearPendingException(cx);
        out_of_memory.store(false);
        limit = Limit::none;
    }
}

namespace {

// The line the prelude starts on: after the input line (one, plus the line separators the
// input's text holds raw) and the body's line breaks, which count as the input line's, where
// the body would otherwise stand.
unsigned prelude_line(const Pieces& pieces) {
    unsigned line = 1;
    if (!pieces.input.empty()) line += 1 + line_breaks(pieces.input);
    if (pieces.body.given()) line += static_cast<unsigned>(pieces.body.lines());
    return line;
}

// The host's entry for the script, the script instrumented now when the host has none (`fresh`
// is then what the cache took it from); null with the engine's error pending when the
// instrumenter fails.
CachedScript* script_entry(JSContext* cx, Host& host, const Pieces& pieces, CachedScript& fresh) {
    if (CachedScript* entry = host.scripts.find(pieces)) return entry;
    if (!instrument_script(cx, host, pieces.script, fresh.instrumented)) return nullptr;
    fresh.head = pieces.head;
    fresh.script = pieces.script;
    fresh.tail = pieces.tail;
    return host.scripts.add(std::move(fresh));
}

// The input and the body in the run's global (the current realm's), as the input line would bind
// them; false with the engine's error pending when they cannot be.
bool bind_input(JSContext* cx, JS::HandleObject global, Pieces& pieces) {
    if (!pieces.input.empty()) {
        // The input comes as its JSON text and becomes the string the input line
        // `var __input = "<that text>";` would make, without compiling a literal of it: a large
        // response body is neither escaped again nor parsed as source. Defined ahead, the
        // property only takes its value.
        JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(pieces.input.data(), pieces.input.size())));
        if (!text) return false;
        JS::RootedValue value(cx, JS::StringValue(text));
        if (!JS_DefineProperty(cx, global, "__input", value, JSPROP_ENUMERATE | JSPROP_PERMANENT)) return false;
        // The input text is in the engine now; a large body is then held once less.
        std::string().swap(pieces.input);
    }
    if (pieces.body.given()) {
        // The prelude takes this function and deletes the name before the script runs.
        run_body = &pieces.body;
        if (!JS_DefineFunction(cx, global, "__body", body_text, 0, 0)) return false;
    } else {
        run_body = nullptr;
    }
    return true;
}

// The run's prelude from `line` on: where it ran ahead in the global, only the rest of its run,
// the reading of the input (`read`); false with the engine's error pending when it fails.
bool run_prelude_of(JSContext* cx, Host& host, const Pieces& pieces, JS::HandleObject read, bool ran_ahead, unsigned line) {
    if (!ran_ahead) return run_prelude(cx, host.prelude, pieces.prelude, line);
    JS::RootedValue function(cx, JS::ObjectValue(*read));
    JS::RootedValue ignored(cx);
    return JS::Call(cx, JS::UndefinedHandleValue, function, JS::HandleValueArray::empty(), &ignored);
}

// The entry's stencil of the source around the script and the script, compiled for `line` unless
// it is already. The tail's own catch block hands its exception to the hook too, so that neither
// a stack overflow nor a failed allocation ends as an ordinary script error. A script too large
// to keep leaves `entry` pointing at `fresh`. A reply when the run ends here.
std::optional<Reply> compile_entry(JSContext* cx, Host& host, const Pieces& pieces, CachedScript*& entry,
                                   CachedScript& fresh, unsigned line) {
    if (entry->stencil && entry->line == line) return std::nullopt;
    const Instrumented& instrumented = entry->instrumented;
    std::string tail = pieces.tail;
    if (instrumented.text) {
        constexpr std::string_view handler = "} catch (e) {";
        if (auto at = tail.find(handler); at != std::string::npos) tail.insert(at + handler.size(), host.hook + ".C(e);");
    }
    std::string rest;
    rest.reserve(pieces.head.size() + pieces.script.size() + tail.size() + 1024);
    rest += pieces.head;
    rest += instrumented.text ? *instrumented.text : pieces.script;
    rest += tail;
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", line);
    compile_whole(compile);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, rest.data(), rest.size(), JS::SourceOwnership::Borrowed)) return failed(cx);
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, compile, source);
    if (!stencil) return failed(cx);
    if (!instrumented.text) {
        // The script does not parse as a function body, yet the whole source compiles: the
        // script closed the wrapper and opened it again. It is refused rather than run without
        // the limits. (Where the whole source does not compile either, the engine's own error
        // was the reply.)
        return Reply{ReplyKind::error, "SyntaxError: " + instrumented.syntax};
    }
    entry->stencil = std::move(stencil);
    entry->line = line;
    if (!host.scripts.settle(fresh)) entry = &fresh;
    return std::nullopt;
}

// The entry's compiled source run in the current realm: its completion value as text, or what
// ended it.
Reply execute_entry(JSContext* cx, const CachedScript& entry, unsigned line) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", line);
    JS::InstantiateOptions instantiate(compile);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, entry.stencil));
    if (!script) return failed(cx);
    JS::RootedValue completion(cx);
    bool evaluated = JS_ExecuteScript(cx, script, &completion);
    if (limit != Limit::none || out_of_memory.load() || !evaluated) return failed(cx);
    JS::RootedString text(cx, JS::ToString(cx, completion));
    if (!text || limit != Limit::none) return failed(cx);
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
    if (!utf8) return failed(cx);
    return {ReplyKind::completion, utf8.get()};
}

}  // namespace

Reply run(JSContext* cx, Host& host, Pieces& pieces) {
    start_run();
    run_code->approved = nullptr;
    run_body = nullptr;

    JS::RootedObject global(cx, host.next_global);
    JS::RootedObject read(cx, host.next_read);
    host.next_global = nullptr;
    host.next_read = nullptr;
    unsigned line = prelude_line(pieces);
    // A global whose prelude ran ahead serves a run of that prelude from that line only.
    const bool prelude_ran = read && !pieces.input.empty() && host.prelude.line == line && host.prelude.text == pieces.prelude;
    if (read && !prelude_ran) global = nullptr;
    // The one made ahead set the host's eval for its own global; one made now sets it anew.
    if (!global) global = new_run_global(cx, host);
    if (!global) return failed(cx);
    JSAutoRealm realm(cx, global);

    CachedScript fresh;
    CachedScript* entry = script_entry(cx, host, pieces, fresh);
    if (entry == nullptr) return failed(cx);
    if (entry->instrumented.refused) return *entry->instrumented.refused;
    if (!bind_input(cx, global, pieces)) return failed(cx);
    if (!pieces.prelude.empty()) {
        if (!run_prelude_of(cx, host, pieces, read, prelude_ran, line)) return failed(cx);
        line += host.prelude.breaks;
    }
    if (auto ended = compile_entry(cx, host, pieces, entry, fresh, line)) return std::move(*ended);
    return execute_entry(cx, *entry, line);
}

}  // namespace kv::script_host
