#include "http/status_text.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::http {

// reason_phrases.json, embedded by the build (the page's bundle takes the same file).
extern const std::string_view reason_phrases_text;

namespace {

constexpr int first_status = 100;
constexpr int last_status = 599;

// The table, read once from the embedded JSON object of codes and phrases, and kept for the life
// of the process: reason_phrase hands out views of its texts.
struct PhraseTable {
    std::array<std::string, last_status - first_status + 1> phrases;

    PhraseTable() {
        const nlohmann::json table = nlohmann::json::parse(reason_phrases_text);
        for (const auto& [code, phrase] : table.items()) {
            const int status = std::stoi(code);
            if (status >= first_status && status <= last_status) phrases[status - first_status] = phrase;
        }
    }
};

}  // namespace

std::string_view reason_phrase(int status) {
    static const PhraseTable table;
    if (status < first_status || status > last_status) return {};
    return table.phrases[status - first_status];
}

std::string status_line_text(int status) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", status);
    std::string out(digits);
    out += ' ';
    const std::string_view phrase = reason_phrase(status);
    out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return out;
}

}  // namespace kv::http
