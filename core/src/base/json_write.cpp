#include "base/json_write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/read_messages.hpp"
#include "base/system.hpp"
#include "base/yaml_value.hpp"

namespace kv::base {

namespace {

// How many bytes each byte's escape adds: 1 for the two-character escapes, 5 for \u00XX.
constexpr std::array<unsigned char, 256> escape_extra = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;
    for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
    return table;
}();

// Eight bytes at a time: each byte's high bit in a mask says whether it needs an escape. The
// sums stay within their byte (at most 0x7f + 0x7f), so every flag is exact and the lowest one
// is the first byte to escape.
constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;
constexpr std::uint64_t byte_lows = ~byte_highs;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The bytes below 0x20.
std::uint64_t control_bytes(std::uint64_t w) { return ~(((w & byte_lows) + (0x80 - 0x20) * byte_ones) | w) & byte_highs; }

// The bytes equal to `c`.
std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
    const std::uint64_t x = w ^ (c * byte_ones);
    return ~(((x & byte_lows) + byte_lows) | x) & byte_highs;
}

std::uint64_t quote_or_backslash(std::uint64_t w) { return bytes_equal(w, '"') | bytes_equal(w, '\\'); }

// How many bytes of a mask are flagged: the flags moved to the low bit of each byte, summed into
// the top byte by one multiplication (without a population-count instruction to rely on).
std::size_t flag_count(std::uint64_t flags) { return static_cast<std::size_t>(((flags >> 7) * byte_ones) >> 56); }

#if defined(__SSE2__)
// Sixteen bytes at a time: a mask of the quotes and backslashes, and one of the control bytes.
struct Flags16 {
    unsigned quote_or_backslash;
    unsigned control;
};

Flags16 flags16(__m128i v) {
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    // A byte below 0x20 is one that the unsigned minimum with 0x1f leaves as it is.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, backslash))),
            static_cast<unsigned>(_mm_movemask_epi8(control))};
}

// The flags of a mask, counted by table: without a population-count instruction to rely on,
// std::popcount is a library call.
constexpr std::array<unsigned char, 256> byte_flag_count = [] {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(std::popcount(static_cast<unsigned>(i)));
    return table;
}();

std::size_t mask_count(unsigned mask) { return byte_flag_count[mask & 0xFF] + byte_flag_count[(mask >> 8) & 0xFF]; }

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// How many bytes the escapes of `s` add.
std::size_t escaped_extra(std::string_view s) {
    std::size_t extra = 0;
    const char* in = s.data();
    const char* const end = in + s.size();
#if defined(__SSE2__)
    for (; end - in >= 16; in += 16) {
        const Flags16 f = flags16(load16(in));
        if (f.control == 0) {
            // Quotes and backslashes add one byte each.
            extra += mask_count(f.quote_or_backslash);
            continue;
        }
        for (int k = 0; k < 16; ++k) extra += escape_extra[static_cast<unsigned char>(in[k])];
    }
#endif
    for (; end - in >= 8; in += 8) {
        const std::uint64_t w = load8(in);
        if (control_bytes(w) == 0) {
            extra += flag_count(quote_or_backslash(w));
            continue;
        }
        for (int k = 0; k < 8; ++k) extra += escape_extra[static_cast<unsigned char>(in[k])];
    }
    for (; in != end; ++in) extra += escape_extra[static_cast<unsigned char>(*in)];
    return extra;
}

// The letter of each two-character escape.
constexpr std::array<char, 256> escape_letter = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    return table;
}();

char* write_escape(char* p, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    p[0] = '\\';
    if (const char letter = escape_letter[c]; letter != 0) {
        p[1] = letter;
        return p + 2;
    }
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = hex[c >> 4];
    p[5] = hex[c & 0xF];
    return p + 6;
}

// Writes the escaped bytes at `p`, which has room for exactly them and the closing quote. The
// input is copied a block at a time, also in front of an escape: the room left at `p` is never
// less than the input left, so the bytes copied past the escape stay inside the output, and are
// written over next.
char* write_escaped(char* p, const char* in, const char* end) {
#if defined(__SSE2__)
    // A block's flagged bytes are escaped one after the other off its two masks, each followed by
    // a fresh copy of the sixteen bytes after it, so that a block is scanned once however many
    // escapes it holds: a JSON body as text has a quote every few bytes, and scanning again after
    // each one made escaping the most of a large response's reply. The copy after an escape reads
    // up to sixteen bytes past the block, so blocks are taken while 32 bytes are left. The body
    // of bench_request_send large (30 MB, a quote or backslash in every three bytes) escapes in
    // 48-50 ms against 90-91 ms eight bytes at a time (one core, best of 15, three runs each);
    // the program's CPU for the whole send went from 110-120 to 60-80 ms (taskset -c 0,1).
    while (end - in >= 32) {
        const __m128i v = load16(in);
        const Flags16 f = flags16(v);
        store16(p, v);
        unsigned flagged = f.quote_or_backslash | f.control;
        if (flagged == 0) {
            p += 16;
            in += 16;
            continue;
        }
        int done = 0;  // bytes of the block already written
        while (flagged != 0) {
            const int at = std::countr_zero(flagged);
            p = write_escape(p + (at - done), static_cast<unsigned char>(in[at]));
            done = at + 1;
            flagged &= flagged - 1;
            store16(p, load16(in + done));
        }
        p += 16 - done;
        in += 16;
    }
#endif
    while (end - in >= 8) {
        const std::uint64_t w = load8(in);
        const std::uint64_t flagged = control_bytes(w) | quote_or_backslash(w);
        std::memcpy(p, in, 8);
        if (flagged == 0) {
            p += 8;
            in += 8;
            continue;
        }
        const int clean = std::countr_zero(flagged) / 8;
        p = write_escape(p + clean, static_cast<unsigned char>(in[clean]));
        in += clean + 1;
    }
    for (; in != end; ++in) {
        const auto c = static_cast<unsigned char>(*in);
        if (escape_extra[c] == 0) *p++ = *in;
        else p = write_escape(p, c);
    }
    return p;
}

// An output from this size on is large: it grows fourfold, to at least large_room.
constexpr std::size_t large_output = std::size_t{512} << 10;
constexpr std::size_t large_room = std::size_t{8} << 20;

// Makes room for `size` bytes. The output at least doubles, so that a document of many small
// values is copied into a larger buffer only a few times in all; a long text also leaves room
// behind it, so that the next small append does not copy the whole output again. The new room is
// only reserved: pages are touched as the text reaches them. A large output moves at once to a
// buffer that can hold huge pages, marked for them before the text is copied into it, so that the
// copy and the rest of the document touch huge pages: faulting in small pages one by one costs
// more than writing the text. The reply of a 30 MB response (bench_request_send large): 1,000 page
// faults in the program with this, 10,200 without, the program's CPU 280 against 910 ms; writing
// the reply of 100,000 requests (bench_collection_open): 21,000 faults against 69,800 in the whole
// open, the writing thread's CPU 0.42 against 1.07 s (medians, taskset -c 2,3).
void grow(std::string& out, std::size_t size) {
    std::size_t room = std::max(size + size / 64 + 64, 2 * out.capacity());
    if (out.capacity() >= large_output) room = std::max({room, 4 * out.capacity(), large_room});
    std::string bigger;
    bigger.reserve(room);
    prefer_huge_pages(bigger.data(), bigger.capacity());
    bigger.append(out);
    out.swap(bigger);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // The escaped length first, so that the output grows once and is written in place.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + escaped_extra(s) + 2;
    if (size > out.capacity()) grow(out, size);
    // The operation returns `size` itself: GCC 12's library hands it the capacity instead.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        char* p = data + at;
        *p++ = '"';
        p = write_escaped(p, s.data(), s.data() + s.size());
        *p = '"';
        return size;
    });
}

void JsonWriter::new_line(std::size_t level) {
    if (style_ != JsonStyle::pretty) return;
    out_ += '\n';
    out_.append(2 * level, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.count++ > 0) out_ += ',';
    new_line(stack_.size());
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
    return *this;
}

void JsonWriter::close() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.count > 0) new_line(stack_.size());
    out_ += f.object ? '}' : ']';
}

JsonWriter& JsonWriter::end_object() {
    close();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, 0});
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    Frame& f = stack_.back();
    if (f.count++ > 0) out_ += ',';
    new_line(stack_.size());
    append_json_string(out_, k);
    out_ += style_ == JsonStyle::pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

JsonWriter& JsonWriter::number(double d) {
    if (!std::isfinite(d)) return null();
    before_value();
    out_ += shortest_float(d);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    return *this;
}

JsonWriter& JsonWriter::json_text(std::string_view text) {
    before_value();
    if (const std::size_t size = out_.size() + text.size(); size > out_.capacity()) grow(out_, size);
    out_ += text;
    return *this;
}

void JsonWriter::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

std::expected<std::string, std::string> JsonWriter::finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
}

namespace {

// The YAML text of a value with the trailing line break and white space removed; empty when the
// value cannot be written as YAML (a text inside it that is not valid UTF-8).
std::string yaml_key_text(const Value& key) {
    auto text = value_to_yaml(key);
    if (!text) return {};
    std::string out = std::move(*text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

std::string value_key_text(const Value& key) {
    if (key.is<std::string>()) return key.as<std::string>();
    if (key.is<bool>()) return std::string(key.as<bool>() ? "true" : "false");
    if (key.is<std::uint64_t>()) return fmt::format("{}", key.as<std::uint64_t>());
    if (key.is<std::int64_t>()) return fmt::format("{}", key.as<std::int64_t>());
    if (key.is<double>() && std::isfinite(key.as<double>())) return shortest_float(key.as<double>());
    return yaml_key_text(key);
}

std::expected<std::string, std::string> scalar_key_text(const Value& key) {
    if (key.is<double>() && !std::isfinite(key.as<double>())) {
        return std::unexpected(std::string("float key must be finite (got NaN or +/-inf)"));
    }
    if (key.is<std::string>() || key.is<bool>() || key.is<std::uint64_t>() || key.is<std::int64_t>() ||
        key.is<double>()) {
        return value_key_text(key);
    }
    return std::unexpected(std::string("key must be a string"));
}

namespace {

enum class KeyRule { any, scalar };

// `level`: the lists, mappings and tags around `v`; past value_max_nesting the write fails.
void write_value(JsonWriter& w, const Value& v, std::size_t level, KeyRule keys) {
    if (w.failed()) return;
    if (level > value_max_nesting) return w.fail(msg_recursion_limit());
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Value::Null>) {
                w.null();
            } else if constexpr (std::is_same_v<X, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<X, std::uint64_t> || std::is_same_v<X, std::int64_t> ||
                                 std::is_same_v<X, double>) {
                w.number(x);
            } else if constexpr (std::is_same_v<X, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<X, ValueList>) {
                w.begin_array();
                for (const Value& e : x) write_value(w, e, level + 1, keys);
                w.end_array();
            } else if constexpr (std::is_same_v<X, ValueMap>) {
                w.begin_object();
                for (const auto& [k, e] : x) {
                    if (keys == KeyRule::scalar) {
                        auto text = scalar_key_text(k);
                        if (!text) return w.fail(std::move(text.error()));
                        w.key(*text);
                    } else {
                        w.key(value_key_text(k));
                    }
                    write_value(w, e, level + 1, keys);
                }
                w.end_object();
            } else {
                // A tagged value: an object of one member, the tag with its "!" and the value.
                w.begin_object();
                w.key("!" + x->tag);
                write_value(w, *x->value, level + 1, keys);
                w.end_object();
            }
        },
        v.v);
}

// Parsed values nest as deep as the value checks of their reader allowed; the same backstop.
template <class Json>
void write_parsed(JsonWriter& w, const Json& v, std::size_t level) {
    if (w.failed()) return;
    if (level > value_max_nesting) return w.fail(msg_recursion_limit());
    switch (v.type()) {
        case Json::value_t::boolean: w.boolean(v.template get<bool>()); break;
        case Json::value_t::number_unsigned: w.number(v.template get<std::uint64_t>()); break;
        case Json::value_t::number_integer: w.number(v.template get<std::int64_t>()); break;
        case Json::value_t::number_float: w.number(v.template get<double>()); break;
        case Json::value_t::string: w.string(v.template get_ref<const typename Json::string_t&>()); break;
        case Json::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_parsed(w, e, level + 1);
            w.end_array();
            break;
        case Json::value_t::object:
            w.begin_object();
            for (const auto& [k, e] : v.items()) {
                w.key(k);
                write_parsed(w, e, level + 1);
            }
            w.end_object();
            break;
        default: w.null(); break;
    }
}

}  // namespace

void write_json(JsonWriter& w, const Value& v) { write_value(w, v, 0, KeyRule::any); }

void write_json_scalar_keys(JsonWriter& w, const Value& v) { write_value(w, v, 0, KeyRule::scalar); }

void write_json(JsonWriter& w, const nlohmann::json& v) { write_parsed(w, v, 0); }

void write_json(JsonWriter& w, const nlohmann::ordered_json& v) { write_parsed(w, v, 0); }

}  // namespace kv::base
