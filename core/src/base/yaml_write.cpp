#include "base/yaml_write.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "base/read_messages.hpp"
#include "base/utf8.hpp"
#include "base/yaml_resolve.hpp"

namespace kv::base {

namespace {

// Longest rendered key written as a simple key; longer keys take the "? key" form, since a
// reader may refuse simple keys beyond 1024 characters.
constexpr std::size_t max_simple_key = 512;

constexpr std::string_view not_utf8_text = "cannot write a text that is not valid UTF-8";

struct TextScan {
    bool valid = true;
    bool line_feed = false;
    bool other_break = false;  // CR, NEL, LS, PS: read as line breaks, so only escapes carry them
    bool special = false;      // characters the reader refuses raw or that must be escaped
    bool tab = false;
};

TextScan scan_text(std::string_view s) {
    TextScan r;
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\n') r.line_feed = true;
            else if (c == '\t') r.tab = true;
            else if (c == '\r') r.other_break = true;
            else if (c < 0x20 || c == 0x7F) r.special = true;
            ++p;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s, static_cast<std::size_t>(p - begin));
        if (len == 0) return r.valid = false, r;
        const char32_t cp = decode_utf8(s, static_cast<std::size_t>(p - begin)).value;
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) r.other_break = true;
        else if (cp <= 0x9F || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) r.special = true;
        p += len;
    }
    return r;
}

bool is_indicator(char c) {
    switch (c) {
        case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
        case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
            return true;
        default:
            return false;
    }
}

// ---- what other readers make of a plain scalar ------------------------------------------------
// The files are read by more than this program (git diffs, scripts, PyYAML and other readers on
// libyaml, js-yaml, yq), and each reader types a plain scalar with its own resolver. A text is
// written plain only when every common resolver reads the plain form as that text: the YAML 1.1
// types as yaml.org publishes them and as PyYAML resolves them (booleans y/n/yes/no/on/off, base
// 2, 8, 16 and 60 integers with "_", floats with "_" and base 60, dates and timestamps, "=" and
// "<<"), the YAML 1.2 core schema (which holds the JSON schema), and Go's yaml.v3 under yq (which
// drops every "_" of a text that begins like a number, then reads Go's number forms). A number's
// size never matters: a reader with wider numbers still reads it as one. One exception: the 1.1
// float regex admits texts with two dots or more ("1.2.3", "127.0.0.1"), which no reader takes as
// a number (none converts them), so versions and addresses stay plain.

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_dec_(char c) { return is_dec(c) || c == '_'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_oct_(char c) { return is_oct(c) || c == '_'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_bin_(char c) { return is_bin(c) || c == '_'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_hex_(char c) { return is_hex(c) || c == '_'; }
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// A cursor over the text for the anchored patterns below; each pattern reads the whole text.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    }
    bool eat_sign() { return eat('+') || eat('-'); }
    bool eat_prefix(std::string_view p) {
        if (s.substr(i, p.size()) != p) return false;
        i += p.size();
        return true;
    }
    template <class P>
    std::size_t run(P p, std::size_t max = std::string_view::npos) {
        std::size_t n = 0;
        while (i < s.size() && n < max && p(s[i])) ++i, ++n;
        return n;
    }
    // ":" and a base-60 digit pair ([0-5]?[0-9]), once or more. Taking two digits where two fit
    // never loses a match: what follows a group is ":", ".", or the end, never a digit.
    bool sexagesimal_groups() {
        std::size_t groups = 0;
        while (eat(':')) {
            if (i >= s.size() || !is_dec(s[i])) return false;
            const bool pair = s[i] <= '5' && i + 1 < s.size() && is_dec(s[i + 1]);
            i += pair ? 2 : 1;
            ++groups;
        }
        return groups > 0;
    }
    // An optional [eE], sign (required when `signed_only`) and digits.
    bool optional_exponent(bool signed_only) {
        if (!eat('e') && !eat('E')) return true;
        if (!eat_sign() && signed_only) return false;
        return run(is_dec) > 0;
    }
};

// YAML 1.1 int: [-+]?(0b[0-1_]+ | 0[0-7_]+ | 0 | [1-9][0-9_]* | 0x[0-9a-fA-F_]+ | [1-9][0-9_]*(:[0-5]?[0-9])+).
bool yaml11_int(std::string_view t) {
    Scan x{t};
    x.eat_sign();
    if (x.eat_prefix("0b")) return x.run(is_bin_) > 0 && x.done();
    if (x.eat_prefix("0x")) return x.run(is_hex_) > 0 && x.done();
    if (x.eat('0')) return x.run(is_oct_), x.done();
    if (x.i >= t.size() || t[x.i] < '1' || t[x.i] > '9') return false;
    x.run(is_dec_);
    return x.done() || (x.sexagesimal_groups() && x.done());
}

// YAML 1.1 float: [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)? as published (one dot at most,
// above), PyYAML's [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? and \.[0-9_]+([eE][-+][0-9]+)?,
// base 60 [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*, and the .inf and .nan forms.
bool yaml11_float(std::string_view t) {
    {
        Scan x{t};  // as published
        x.eat_sign();
        if (x.run(is_dec, 1) == 1) x.run(is_dec_);
        if (x.eat('.') && (x.run(is_dec), x.optional_exponent(true)) && x.done()) return true;
    }
    {
        Scan x{t};  // PyYAML's
        x.eat_sign();
        if (x.run(is_dec, 1) == 1 && (x.run(is_dec_), x.eat('.')) && (x.run(is_dec_), x.optional_exponent(true)) &&
            x.done()) {
            return true;
        }
    }
    {
        Scan x{t};
        if (x.eat('.') && x.run(is_dec_) > 0 && x.optional_exponent(true) && x.done()) return true;
    }
    {
        Scan x{t};  // base 60
        x.eat_sign();
        if (x.run(is_dec, 1) == 1 && (x.run(is_dec_), x.sexagesimal_groups()) && x.eat('.') && (x.run(is_dec_), x.done())) {
            return true;
        }
    }
    std::string_view body = t;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    return body == ".inf" || body == ".Inf" || body == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN";
}

// YAML 1.1 timestamp (PyYAML's, which holds the published one): [0-9]{4}-[0-9]{2}-[0-9]{2}, or
// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
// ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?.
bool yaml11_timestamp(std::string_view t) {
    {
        Scan x{t};
        if (x.run(is_dec, 4) == 4 && x.eat('-') && x.run(is_dec, 2) == 2 && x.eat('-') && x.run(is_dec, 2) == 2 &&
            x.done()) {
            return true;
        }
    }
    Scan x{t};
    if (x.run(is_dec, 4) != 4 || !x.eat('-') || x.run(is_dec, 2) == 0 || !x.eat('-') || x.run(is_dec, 2) == 0) return false;
    if (!x.eat('T') && !x.eat('t') && x.run(is_blank_char) == 0) return false;
    if (x.run(is_dec, 2) == 0 || !x.eat(':') || x.run(is_dec, 2) != 2 || !x.eat(':') || x.run(is_dec, 2) != 2) return false;
    if (x.eat('.')) x.run(is_dec);
    if (x.done()) return true;
    x.run(is_blank_char);
    if (x.eat('Z')) return x.done();
    if (!x.eat_sign() || x.run(is_dec, 2) == 0) return false;
    if (x.eat(':') && x.run(is_dec, 2) != 2) return false;
    return x.done();
}

// The YAML 1.1 booleans beyond true and false, merge and value.
bool yaml11_keyword(std::string_view t) {
    static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                                 "NO", "on", "On",  "ON",  "off", "Off", "OFF", "=",  "<<"};
    return std::find(std::begin(words), std::end(words), t) != std::end(words);
}

// YAML 1.2 core int and float (the JSON schema's forms are among them): [-+]?[0-9]+, 0o[0-7]+,
// 0x[0-9a-fA-F]+, [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?.
bool core_number(std::string_view t) {
    {
        Scan x{t};
        if ((x.eat_prefix("0o") && x.run(is_oct) > 0 && x.done()) || (x.eat_prefix("0x") && x.run(is_hex) > 0 && x.done())) {
            return true;
        }
    }
    Scan x{t};
    x.eat_sign();
    const std::size_t whole = x.run(is_dec);
    if (x.eat('.')) {
        if (x.run(is_dec) == 0 && whole == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    return x.optional_exponent(false) && x.done();
}

// Go's yaml.v3 (yq): a text that begins with a sign or a digit is read with every "_" dropped, as
// a Go integer ([+-]? then 0x, 0X, 0b, 0B, 0o, 0O digits, 0 and octal digits, or decimal), as a
// core float, or after "0b", "-0b", "0o" or "-0o" as digits with a sign of their own.
bool go_yaml_number(std::string_view t) {
    if (t.empty() || !(is_dec(t[0]) || t[0] == '+' || t[0] == '-')) return false;
    std::string plain;
    if (t.find('_') != std::string_view::npos) {
        plain.reserve(t.size());
        for (char c : t) {
            if (c != '_') plain += c;
        }
        t = plain;
    }
    if (core_number(t)) return true;
    {
        Scan x{t};
        x.eat_sign();
        bool (*digit)(char) = nullptr;
        if (x.eat_prefix("0x") || x.eat_prefix("0X")) digit = is_hex;
        else if (x.eat_prefix("0b") || x.eat_prefix("0B")) digit = is_bin;
        else if (x.eat_prefix("0o") || x.eat_prefix("0O")) digit = is_oct;
        if (digit != nullptr && x.run(digit) > 0 && x.done()) return true;
    }
    Scan x{t};
    const bool negative = x.eat('-');
    bool (*digit)(char) = nullptr;
    if (x.eat_prefix("0b")) digit = is_bin;
    else if (x.eat_prefix("0o")) digit = is_oct;
    if (digit == nullptr) return false;
    if (!negative) x.eat_sign();
    return x.run(digit) > 0 && x.done();
}

// Whether some common reader takes the plain form of `t` for something other than the text.
bool other_reader_types(std::string_view t) {
    if (t.empty()) return true;
    const char c = t[0];
    if (is_dec(c) || c == '+' || c == '-' || c == '.') {
        return yaml11_int(t) || yaml11_float(t) || yaml11_timestamp(t) || core_number(t) || go_yaml_number(t);
    }
    return t.size() <= 3 && yaml11_keyword(t);
}

bool plain_allowed(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
    if (is_indicator(s[0])) {
        // "-x", "?x" and ":x" begin plain scalars in block context; the others never do.
        const bool dash_like = s[0] == '-' || s[0] == '?' || s[0] == ':';
        if (!dash_like || s.size() < 2 || s[1] == ' ') return false;
    }
    if (s.starts_with("---") || s.starts_with("...")) return false;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    return plain_is_text(s) && !other_reader_types(s);
}

void append_single_quoted(std::string& out, std::string_view s) {
    out += '\'';
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

void append_double_quoted(std::string& out, std::string_view s) {
    out += '"';
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\0': out += "\\0"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\v': out += "\\v"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case 0x1B: out += "\\e"; break;
                default:
                    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02X}", c);
                    else out += static_cast<char>(c);
            }
            ++p;
            continue;
        }
        const CodePoint point = decode_utf8(s, static_cast<std::size_t>(p - begin));
        const std::uint32_t cp = point.value;
        const std::size_t len = point.length;
        if (cp == 0x85) out += "\\N";
        else if (cp == 0x2028) out += "\\L";
        else if (cp == 0x2029) out += "\\P";
        else if (cp <= 0x9F) out += fmt::format("\\x{:02X}", cp);
        else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) out += fmt::format("\\u{:04X}", cp);
        else out.append(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    out += '"';
}

// Characters allowed in the "!suffix" form of a tag; every other byte is %-escaped.
bool is_tag_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~': case ':': case '/': case '?': case '#': case '@':
        case '&': case '=': case '+': case '$': case ';': case '(': case ')': case '*': case '\'':
            return true;
        default:
            return false;
    }
}

std::string render_tag(std::string_view tag) {
    std::string out = "!";
    if (tag.starts_with("tag:yaml.org,2002:")) {
        out += '!';
        tag.remove_prefix(18);
    }
    for (unsigned char c : tag) {
        if (is_tag_char(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

YamlTextStyle yaml_text_style(std::string_view text, bool allow_literal) {
    const TextScan s = scan_text(text);
    if (!s.valid || s.special || s.other_break) return YamlTextStyle::double_quoted;
    if (s.line_feed) {
        if (!allow_literal) return YamlTextStyle::double_quoted;
        const std::size_t content_end = text.find_last_not_of('\n');
        return content_end == std::string_view::npos ? YamlTextStyle::double_quoted : YamlTextStyle::literal;
    }
    if (s.tab) return YamlTextStyle::double_quoted;
    return plain_allowed(text) ? YamlTextStyle::plain : YamlTextStyle::single_quoted;
}

std::string YamlWriter::take_tag() {
    std::string t = std::move(pending_tag_);
    pending_tag_.clear();
    return t;
}

void YamlWriter::tag(std::string_view tag) { pending_tag_ = render_tag(tag); }

void YamlWriter::entry_start(Frame& f) {
    if (f.inline_next) {
        f.inline_next = false;
    } else {
        indent(f.indent);
    }
}

void YamlWriter::open(Frame& f) {
    if (f.opened) return;
    f.opened = true;
    const int n = f.slot_indent;
    switch (f.slot) {
        case Slot::root:
            if (!f.tag.empty()) out_ += f.tag + '\n';
            f.indent = 0;
            break;
        case Slot::map_value:
            if (!f.tag.empty()) out_ += ' ' + f.tag;
            out_ += '\n';
            f.indent = f.is_map ? n + 2 : n;
            break;
        case Slot::seq_item:
            f.indent = n + 2;
            if (!f.tag.empty()) {
                out_ += ' ' + f.tag + '\n';
            } else {
                out_ += ' ';
                f.inline_next = true;
            }
            break;
        case Slot::explicit_node:
            if (!f.tag.empty()) out_ += ' ' + f.tag;
            out_ += '\n';
            f.indent = n + 2;
            break;
    }
}

YamlWriter::Position YamlWriter::begin_node() {
    if (stack_.empty()) return {Slot::root, 0};
    Frame& f = stack_.back();
    if (f.is_map) {
        if (f.in_complex_key || f.explicit_value) return {Slot::explicit_node, f.indent};
        return {Slot::map_value, f.indent};
    }
    open(f);
    entry_start(f);
    out_ += '-';
    return {Slot::seq_item, f.indent};
}

void YamlWriter::end_node() {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.is_map && f.in_complex_key) return;  // the key is done; end_complex_key() follows
    f.expect_value = false;
    f.explicit_value = false;
    ++f.count;
}

void YamlWriter::write_scalar_line(Position pos, std::string_view rendered) {
    const std::string tag = take_tag();
    if (pos.slot != Slot::root) out_ += ' ';
    if (!tag.empty()) {
        out_ += tag;
        out_ += ' ';
    }
    out_ += rendered;
    out_ += '\n';
}

void YamlWriter::write_literal(Position pos, std::string_view text) {
    const std::string tag = take_tag();
    if (pos.slot != Slot::root) out_ += ' ';
    if (!tag.empty()) {
        out_ += tag;
        out_ += ' ';
    }
    const std::size_t content_len = text.find_last_not_of('\n') + 1;
    const std::size_t trailing = text.size() - content_len;
    const std::string_view content = text.substr(0, content_len);
    out_ += '|';
    // The reader takes the indentation from the first line unless told; a first line that
    // begins with a blank or is empty must tell it.
    if (content[0] == ' ' || content[0] == '\t' || content[0] == '\n') out_ += '2';
    if (trailing == 0) out_ += '-';
    else if (trailing > 1) out_ += '+';
    out_ += '\n';
    const int content_indent = pos.slot == Slot::root ? 2 : pos.indent + 2;
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t nl = content.find('\n', start);
        if (nl == std::string_view::npos) nl = content.size();
        if (nl > start) {
            indent(content_indent);
            out_.append(content.substr(start, nl - start));
        }
        out_ += '\n';
        start = nl + 1;
    }
    if (trailing > 1) out_.append(trailing - 1, '\n');
}

void YamlWriter::text(std::string_view t) {
    const Position pos = begin_node();
    const YamlTextStyle style = yaml_text_style(t, true);
    if (style == YamlTextStyle::double_quoted && error_.empty() && !scan_text(t).valid) {
        error_ = not_utf8_text;
    }
    switch (style) {
        case YamlTextStyle::plain: write_scalar_line(pos, t); break;
        case YamlTextStyle::literal: write_literal(pos, t); break;
        case YamlTextStyle::single_quoted:
            scratch_.clear();
            append_single_quoted(scratch_, t);
            write_scalar_line(pos, scratch_);
            break;
        case YamlTextStyle::double_quoted:
            scratch_.clear();
            append_double_quoted(scratch_, t);
            write_scalar_line(pos, scratch_);
            break;
    }
    end_node();
}

void YamlWriter::plain(std::string_view token) {
    const Position pos = begin_node();
    write_scalar_line(pos, token);
    end_node();
}

void YamlWriter::integer(std::uint64_t n) {
    char buf[24];
    auto r = fmt::format_to_n(buf, sizeof buf, "{}", n);
    plain(std::string_view(buf, r.size));
}

void YamlWriter::integer(std::int64_t n) {
    char buf[24];
    auto r = fmt::format_to_n(buf, sizeof buf, "{}", n);
    plain(std::string_view(buf, r.size));
}

void YamlWriter::floating(double d) {
    if (std::isnan(d)) return plain(".nan");
    if (std::isinf(d)) return plain(d < 0 ? "-.inf" : ".inf");
    plain(shortest_float(d));
}

void YamlWriter::key(std::string_view t) {
    Frame& f = stack_.back();
    const YamlTextStyle style = yaml_text_style(t, false);
    scratch_.clear();
    switch (style) {
        case YamlTextStyle::plain: scratch_.assign(t); break;
        case YamlTextStyle::single_quoted: append_single_quoted(scratch_, t); break;
        default:
            if (error_.empty() && !scan_text(t).valid) error_ = not_utf8_text;
            append_double_quoted(scratch_, t);
            break;
    }
    if (scratch_.size() > max_simple_key || !pending_tag_.empty()) {
        begin_complex_key();
        text(t);
        end_complex_key();
        return;
    }
    open(f);
    entry_start(f);
    out_ += scratch_;
    out_ += ':';
    f.expect_value = true;
}

void YamlWriter::key_raw(std::string_view token) {
    if (!pending_tag_.empty()) {
        begin_complex_key();
        plain(token);
        end_complex_key();
        return;
    }
    Frame& f = stack_.back();
    open(f);
    entry_start(f);
    out_ += token;
    out_ += ':';
    f.expect_value = true;
}

void YamlWriter::begin_complex_key() {
    Frame& f = stack_.back();
    // A tag given for the key belongs to the key node, not to the "?" line.
    open(f);
    entry_start(f);
    out_ += '?';
    f.in_complex_key = true;
}

void YamlWriter::end_complex_key() {
    Frame& f = stack_.back();
    f.in_complex_key = false;
    indent(f.indent);
    out_ += ':';
    f.expect_value = true;
    f.explicit_value = true;
}

void YamlWriter::begin_collection(bool is_map) {
    const Position pos = begin_node();
    Frame f;
    f.is_map = is_map;
    f.slot = pos.slot;
    f.slot_indent = pos.indent;
    f.tag = take_tag();
    stack_.push_back(std::move(f));
}

void YamlWriter::end_collection() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.opened) {
        pending_tag_ = std::move(f.tag);
        write_scalar_line({f.slot, f.slot_indent}, f.is_map ? "{}" : "[]");
    }
    end_node();
}

void YamlWriter::begin_map() { begin_collection(true); }
void YamlWriter::end_map() { end_collection(); }
void YamlWriter::begin_seq() { begin_collection(false); }
void YamlWriter::end_seq() { end_collection(); }

void YamlWriter::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
}

std::expected<std::string, std::string> YamlWriter::finish() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!stack_.empty()) return std::unexpected(std::string("unfinished YAML collection"));
    return std::move(out_);
}

}  // namespace kv::base
