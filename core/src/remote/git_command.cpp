/*
 * Builds the command line and environment for a git child and turns what comes back into text or
 * an AppError. The runner starts what git_command prepares and hands the finished child to
 * classify_git_error; a child that could not start goes to git_spawn_error instead. Error text
 * reaches the caller only after mask_url_credentials has gone over it. The remaining functions
 * parse git's output, check a remote address, keep the ignore line and name this machine. Nothing
 * here keeps state between calls.
 */
#include "remote/git_command.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "remote/git_runner.hpp"
#include "remote/sync_files.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;

namespace {

struct Phrase {
    std::string_view text;
    std::string_view code;
};

// Searched from the top, and the first phrase found decides, wherever it stands in git's text: an
// error holding both "rejected" and "timed out" is sync_offline. Phrases must be lower case,
// because the text they are sought in has been lowered.
constexpr Phrase phrases[] = {
    {"authentication failed", "sync_auth"},
    {"permission denied", "sync_auth"},
    {"could not read username", "sync_auth"},
    {"publickey", "sync_auth"},
    {"could not resolve host", "sync_offline"},
    {"connection refused", "sync_offline"},
    {"timed out", "sync_offline"},
    {"network is unreachable", "sync_offline"},
    {"please tell me who you are", "git_identity_missing"},
    {"empty ident", "git_identity_missing"},
    {"rejected", "sync_stale"},
    {"fetch first", "sync_stale"},
    {"non-fast-forward", "sync_stale"},
};

// Ends an address in mask_url_credentials. It takes code points, not bytes, so a no-break space
// (0xa0) or an ideographic space (0x3000) ends one too.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

GitCommand git_command(const fs::path& root, const std::vector<std::string>& args) {
    GitCommand command;
    // Submodules are not synced, and no child looks into one: a status, a diff or a fetch that did
    // would fail on what the working folder holds at a submodule entry's place (a link there), and
    // stop every sync.
    command.argv = {"git", "-C", root.native(), "-c", "core.quotePath=false", "-c", "core.autocrlf=false",
                    "-c", "submodule.recurse=false", "-c", "fetch.recurseSubmodules=false", "-c", "diff.ignoreSubmodules=all"};
    // git accepts -C and -c only before the subcommand, so the caller's arguments come last.
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // With no user at a terminal, git and ssh must fail rather than wait for a password. LC_ALL=C
    // keeps git's messages in English, which the phrases table relies on.
    command.environment = {
        {"GIT_TERMINAL_PROMPT", "0"},
        {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"},
        {"LC_ALL", "C"},
        // Synced names are literal paths, never patterns: "col/*.yaml" must not name other files.
        {"GIT_LITERAL_PATHSPECS", "1"},
    };
    return command;
}

base::Result<std::string> classify_git_error(const GitOutcome& outcome, const std::vector<std::string>& args) {
    if (outcome.success) return base::lossy_utf8(outcome.out);
    const std::string text(base::trim_unicode_space(base::lossy_utf8(outcome.err)));
    const std::string probe = base::ascii_lower(text);
    std::string_view code = "sync_error";
    for (const Phrase& phrase : phrases) {
        if (probe.find(phrase.text) != std::string::npos) {
            code = phrase.code;
            break;
        }
    }
    // Only the subcommand goes into the message; later arguments may hold an address. The detail
    // is masked from the text with its original case, not from the lowered probe.
    const std::string sub = args.empty() ? std::string() : args.front();
    return fail(base::app_error_from_parts(code, "git " + sub + " failed", mask_url_credentials(text)));
}

base::AppError git_spawn_error(std::error_code error) {
    // The runner's path search reports this error only when no folder has a git at all; one that
    // is there but cannot be executed gives EACCES and falls through to "cannot run git".
    if (error == std::errc::no_such_file_or_directory) {
        return base::app_error_from_string("git_missing",
                                           "git is not installed or not in PATH (" + std::string(git_download_page) + ")");
    }
    return cannot_run_git(error.message());
}

base::AppError cannot_run_git(std::string detail) {
    return base::app_error_with_detail("sync_error", "cannot run git", std::move(detail));
}

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t scheme = text.find("://", at);
        if (scheme == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        const std::size_t start = scheme + 3;
        out.append(text.substr(at, start - at));
        std::size_t end = start;
        while (end < text.size() && text[end] != '/') {
            const base::CodePoint cp = base::decode_utf8(text, end);
            if (is_unicode_space(cp.value)) break;
            end += cp.length;
        }
        const std::string_view authority = text.substr(start, end - start);
        // The last "@" separates user information from host, so a password with an "@" in it is
        // hidden whole: "u:p@q@host" becomes "***@host".
        const std::size_t last_at = authority.rfind('@');
        if (last_at != std::string_view::npos) {
            out += "***@";
            out.append(authority.substr(last_at + 1));
        } else {
            out.append(authority);
        }
        at = end;
    }
}

// git would read a leading "-" as an option, and its "ext::" transport runs a command given in the
// address.
base::Status check_git_url(std::string_view url) {
    if (url.starts_with("-") || url.starts_with("ext::")) {
        return fail(base::app_error_new("invalid_workspace", "unsupported git URL"));
    }
    return {};
}

// A missing file counts as empty and is created with the one line. If a line already equals the
// name once trimmed, nothing is written.
base::Status ensure_sync_state_ignored(const fs::path& root) {
    const fs::path file = root / ".gitignore";
    std::string text;
    auto read = base::read_utf8_file(file);
    if (read) {
        text = std::move(*read);
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        // An unreadable file, or one that is not UTF-8, is left exactly as it is.
        return fail(base::io_error_for_path(file, read.error()));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (base::trim_unicode_space(line) == sync_state_file_name) return {};
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Without this the name would join an unfinished last line: "a\nb" must become "a\nb\n" before
    // the name is added.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += sync_state_file_name;
    text.push_back('\n');
    if (std::error_code ec = base::write_file_atomically(file, text)) return fail(base::io_error_for_path(file, ec));
    return {};
}

// Each half has a fallback, so this cannot fail: "user" when neither variable holds valid UTF-8,
// "host" when hostname cannot be run, takes over ten seconds or prints only spaces.
std::string sync_identity() {
    std::string user = "user";
    for (const char* name : {"USER", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && base::is_valid_utf8(value)) {
            user = value;
            break;
        }
    }
    std::string host = "host";
    if (auto out = run_program({"hostname"}, std::chrono::seconds(10))) {
        std::string trimmed(base::trim_unicode_space(base::lossy_utf8(out->out)));
        if (!trimmed.empty()) host = std::move(trimmed);
    }
    return user + "@" + host;
}

// Empty lines in the middle are kept, as callers read answers by position: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> git_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string unquote_git_path(std::string_view text) {
    // The size check comes first because a lone quote is both front and back, and size minus 2
    // would wrap around.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string out;
    const std::string_view body = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || i + 1 == body.size()) {
            out.push_back(c);
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            default:
                if (e >= '0' && e <= '7') {
                    int value = 0;
                    std::size_t n = 0;
                    // Reads up to three octal digits as one byte: \303 is 3*64 + 0*8 + 3 = 195. A
                    // character of several bytes comes as several escapes, so \303\251 gives the
                    // two bytes of "é".
                    while (n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
                        value = value * 8 + (body[i] - '0');
                        ++i;
                        ++n;
                    }
                    // The digit loop stops one past the last digit, and the for loop steps forward
                    // again; without this the next character would be lost.
                    --i;
                    out.push_back(static_cast<char>(value));
                } else {
                    // Covers the escaped quote and backslash, which stand for themselves.
                    out.push_back(e);
                }
        }
    }
    return out;
}

}  // namespace kv::remote
