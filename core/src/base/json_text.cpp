/*
 * Reads JSON text by one recursive-descent parser and builds one of three results: a nlohmann
 * value, a structured Value, or a tree of TextNode with positions. Parser is a template over a
 * tree policy, whose static setters fill a node as soon as a value is recognised, whose push calls
 * attach finished children, and whose finish hooks run when a non-empty container closes. The
 * parse functions at the end each pick a policy and call parse_top, which drives value, array and
 * object over a shared byte cursor. A failing step stores its message with line and column, and
 * the false it returns unwinds the whole descent. Separately, nesting_exceeds measures the depth
 * of nlohmann values that are already built.
 */
#include "base/json_text.hpp"
#include "base/json_structured.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/read_messages.hpp"
#include "base/utf8.hpp"

namespace kv::base {

std::string with_text_position(std::string_view message, TextPos pos) {
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// The parser's messages.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view trailing_comma = "trailing comma";

// Builds nlohmann values: objects keep the last of repeated keys.
struct ValueTree {
    using Node = nlohmann::json;
    static void set_null(Node& n) { n = nullptr; }
    static void set_bool(Node& n, bool b) { n = b; }
    // The argument's static type picks the number kind nlohmann stores, so unsigned, signed and
    // floating values stay distinguishable. Routing them through one setter would lose that.
    static void set_unsigned(Node& n, std::uint64_t u) { n = u; }
    static void set_signed(Node& n, std::int64_t i) { n = i; }
    static void set_float(Node& n, double d) { n = d; }
    static void set_string(Node& n, std::string s) { n = std::move(s); }
    static void set_array(Node& n) { n = Node::array(); }
    static void set_object(Node& n) { n = Node::object(); }
    // get_ref throws when the node holds another type, so set_array must have run on this node
    // first; the parser does so before it reads the first element.
    static void push_element(Node& n, Node&& e) { n.get_ref<Node::array_t&>().push_back(std::move(e)); }
    static void push_member(Node& n, std::string&& key, TextPos, Node&& v) {
        // operator[] creates the entry or finds the earlier one, and the assignment then replaces
        // its value. With nlohmann's default map the members end up sorted by key, not in text
        // order.
        n.get_ref<Node::object_t&>()[std::move(key)] = std::move(v);
    }
    static void set_span(Node&, TextPos, TextPos) {}
    static void finish_object(Node&) {}
    static void finish_array(Node&) {}
};

// Builds structured values: members in text order; a repeated key keeps its first place and its
// last value, as a script engine reads the text.
struct StructuredTree {
    using Node = Value;
    static void set_null(Node& n) { n = Value(); }
    static void set_bool(Node& n, bool b) { n = Value(b); }
    static void set_unsigned(Node& n, std::uint64_t u) { n = Value(u); }
    static void set_signed(Node& n, std::int64_t i) { n = Value(i); }
    static void set_float(Node& n, double d) { n = Value(d); }
    static void set_string(Node& n, std::string s) { n = Value(std::move(s)); }
    static void set_array(Node& n) { n = Value(ValueList{}); }
    static void set_object(Node& n) { n = Value(ValueMap{}); }
    static void push_element(Node& n, Node&& e) { n.as<ValueList>().push_back(std::move(e)); }
    static void push_member(Node& n, std::string&& key, TextPos, Node&& v) {
        // Appends without looking for an earlier equal key, which keeps each insertion cheap.
        // Until finish_object runs, the mapping may therefore hold repeats.
        n.as<ValueMap>().emplace_back(Value(std::move(key)), std::move(v));
    }
    static void set_span(Node&, TextPos, TextPos) {}
    // A finished list or mapping gives back the room its growth left over: a large document's
    // tree is mostly small containers (bench_import_openapi, 99 MB document on two cores: the
    // import's peak 510 MiB without, 473 MiB with).
    static void finish_object(Node& n) {
        // Merging comes before shrinking, so the room of the dropped members is given back as
        // well.
        merge_repeated_keys(n.as<ValueMap>());
        n.as<ValueMap>().shrink_to_fit();
    }
    static void finish_array(Node& n) { n.as<ValueList>().shrink_to_fit(); }

    // The view points into the member's own key, so it must not be used after that member is moved
    // or the list is resized.
    static std::string_view key_of(const std::pair<Value, Value>& member) { return member.first.as<std::string>(); }

    // Only neighbours are compared, so order must already be sorted by key.
    static bool has_repeated_key(const ValueMap& members, const std::vector<std::size_t>& order) {
        for (std::size_t k = 1; k < order.size(); ++k) {
            if (key_of(members[order[k]]) == key_of(members[order[k - 1]])) return true;
        }
        return false;
    }

    static void merge_repeated_keys(ValueMap& members) {
        const std::size_t n = members.size();
        if (n < 2) return;
        // Up to 16 members are compared pairwise, at most 120 comparisons, which spares the usual
        // object without repeats the allocation and the sort below. Larger ones go straight to
        // sorting, since pairwise work grows with the square of the size.
        if (n <= 16) {
            bool repeated = false;
            for (std::size_t i = 1; i < n && !repeated; ++i) {
                for (std::size_t j = 0; j < i && !repeated; ++j) repeated = key_of(members[i]) == key_of(members[j]);
            }
            if (!repeated) return;
        }
        // Positions sorted by key, equal keys in text order, so that repeats lie side by side.
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        // Stability is what makes the first entry of a run the earliest in the text and its last
        // entry the latest. For keys a, b, a the order becomes 0, 2, 1.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return key_of(members[a]) < key_of(members[b]); });
        if (!has_repeated_key(members, order)) return;
        std::vector<bool> dropped(n, false);
        // Each turn handles one run of equal keys, from start up to but not including end. Only
        // values are moved here; the keys stay in place because the comparisons still read them.
        for (std::size_t start = 0; start < n;) {
            std::size_t end = start + 1;
            while (end < n && key_of(members[order[end]]) == key_of(members[order[start]])) ++end;
            if (end - start > 1) {
                // For a:1, b:2, a:3 the run is positions 0 and 2: position 0 takes the value 3 and
                // position 2 is marked dropped, leaving a:3, b:2.
                members[order[start]].second = std::move(members[order[end - 1]].second);
                for (std::size_t k = start + 1; k < end; ++k) dropped[order[k]] = true;
            }
            start = end;
        }
        std::size_t kept = 0;
        // Closes the gaps in place and in text order. kept never passes i, so no member is
        // overwritten before it has been moved, and the test on kept avoids moving a member onto
        // itself.
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i]) continue;
            if (kept != i) members[kept] = std::move(members[i]);
            ++kept;
        }
        members.resize(kept);
    }
};

// Builds the ordered tree with positions.
struct OrderedTree {
    using Node = TextNode;
    static void set_null(Node& n) { n.kind = JsonKind::null; }
    static void set_bool(Node& n, bool b) { n.kind = JsonKind::boolean; n.boolean = b; }
    static void set_unsigned(Node& n, std::uint64_t u) { n.kind = JsonKind::unsigned_integer; n.unsigned_integer = u; }
    static void set_signed(Node& n, std::int64_t i) { n.kind = JsonKind::signed_integer; n.signed_integer = i; }
    static void set_float(Node& n, double d) { n.kind = JsonKind::floating; n.floating = d; }
    static void set_string(Node& n, std::string s) { n.kind = JsonKind::string; n.text = std::move(s); }
    // Sets only the kind and relies on a freshly made node with empty children, which is what the
    // parser passes for the root, each element and each member.
    static void set_array(Node& n) { n.kind = JsonKind::array; }
    static void set_object(Node& n) { n.kind = JsonKind::object; }
    static void push_element(Node& n, Node&& e) { n.elements.push_back(std::move(e)); }
    static void push_member(Node& n, std::string&& key, TextPos key_end, Node&& v) {
        // Repeated keys stay as separate members here, each with the position where its key ended.
        n.members.push_back(TextMember{std::move(key), key_end, std::move(v)});
    }
    static void set_span(Node& n, TextPos start, TextPos end) { n.start = start; n.end = end; }
    static void finish_object(Node&) {}
    static void finish_array(Node&) {}
};

// These four bytes are the whole of JSON's whitespace; std::isspace would also let through
// vertical tab and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Recursive descent over the JSON grammar. Errors carry the position where reading stopped:
// after the last byte consumed, or including the byte that was looked at and refused.
template <class Tree>
class Parser {
public:
    using Node = typename Tree::Node;

    // Only a view is kept, so the text must outlive the call to parse_top. The cursor is not
    // rewound, so a parser serves for one parse.
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<Node, std::string> parse_top(std::optional<TextPos>* trailing) {
        Node root;
        skip_space();
        if (!value(root, 0)) return std::unexpected(std::move(error_));
        skip_space();
        // Text after the value is an error when trailing is null. Otherwise the position of its
        // first byte is handed back and the root still counts as a success; with nothing left
        // over, *trailing is not touched.
        if (i_ < s_.size()) {
            TextPos at = peek_pos();
            if (!trailing) return std::unexpected(with_text_position(msg_trailing_characters(), at));
            *trailing = at;
        }
        return root;
    }

private:
    std::string_view s_;
    // Byte offset of the next unread byte. line_ counts from 1, and line_start_ is the offset of
    // the current line's first byte, so columns are differences of offsets.
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    // Set by fail just before false is returned; parse_top moves it out, so a parsing step must
    // not return false without going through fail.
    std::string error_;

    TextPos pos() const { return {line_, i_ - line_start_}; }
    // The position that includes the byte at i_.
    TextPos peek_pos() const { return {line_, std::min(i_ + 1, s_.size()) - line_start_}; }
    // Called right after a token's final byte was consumed, when the consumed count equals that
    // byte's column counted from 1.
    TextPos last_pos() const { return {line_, i_ - line_start_}; }

    bool fail(std::string_view message, TextPos at) {
        error_ = with_text_position(message, at);
        return false;
    }
    bool fail_here(std::string_view message) { return fail(message, pos()); }
    bool fail_peek(std::string_view message) { return fail(message, peek_pos()); }

    void skip_space() {
        while (i_ < s_.size() && is_space(s_[i_])) {
            // Lines need counting only here, because a raw newline inside a string is refused as a
            // control character and no other token can contain one.
            if (s_[i_] == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            }
            ++i_;
        }
    }

    bool value(Node& out, int depth) {
        if (i_ >= s_.size()) return fail_here(eof_value);
        // The first byte is looked at but not yet consumed, so peek_pos gives its column. For two
        // spaces and then 12, the span runs from column 3 to column 4, both ends included.
        TextPos start = peek_pos();
        char c = s_[i_];
        switch (c) {
            case 'n': if (!literal("null")) return false; Tree::set_null(out); break;
            case 't': if (!literal("true")) return false; Tree::set_bool(out, true); break;
            case 'f': if (!literal("false")) return false; Tree::set_bool(out, false); break;
            case '"': {
                std::string text;
                if (!string(text)) return false;
                Tree::set_string(out, std::move(text));
                break;
            }
            // Only containers add a level: the root is read at depth 0, so the outermost array or
            // object has depth 1, and scalars never reach the limit check.
            case '[': if (!array(out, depth + 1)) return false; break;
            case '{': if (!object(out, depth + 1)) return false; break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    if (!number(out)) return false;
                } else {
                    return fail_peek("expected value");
                }
        }
        Tree::set_span(out, start, last_pos());
        return true;
    }

    bool literal(std::string_view word) {
        // The first letter is matched again although the caller has seen it, since nothing is
        // consumed yet. "nul" ends in the end-of-text message, while "nulx" is refused at column
        // 4.
        for (char w : word) {
            if (i_ >= s_.size()) return fail_here(eof_value);
            if (s_[i_] != w) return fail_peek("expected ident");
            ++i_;
        }
        return true;
    }

    bool number(Node& out) {
        // Walks the grammar by hand first, because from_chars does not enforce all of JSON's
        // rules, such as the ban on leading zeros. Conversion starts only once the exact extent is
        // known.
        std::size_t begin = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (i_ >= s_.size()) return fail_here(eof_value);
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek(invalid_number);
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return fail_peek(invalid_number);
        }
        std::size_t int_end = i_;
        // The spelling decides, not the value: 1.0 and 1e2 become floats although they are whole
        // numbers.
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) return fail_here(eof_value);
            if (s_[i_] < '0' || s_[i_] > '9') return fail_peek(invalid_number);
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return fail_here(eof_value);
            if (s_[i_] < '0' || s_[i_] > '9') return fail_peek(invalid_number);
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        std::string_view text = s_.substr(begin, i_ - begin);
        if (!is_float) {
            // The sign is left out because the magnitude is read as unsigned. It is put back
            // below, where -0 becomes the signed integer 0 and loses its sign, while -0.0 stays a
            // negative float zero.
            std::string_view digits = s_.substr(begin + (negative ? 1 : 0), int_end - begin - (negative ? 1 : 0));
            std::uint64_t magnitude = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc()) {
                if (!negative) {
                    Tree::set_unsigned(out, magnitude);
                    return true;
                }
                // This is 2^63, the magnitude of the smallest int64, which is one more than the
                // largest positive one.
                constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
                if (magnitude <= limit) {
                    // The magnitude 9223372036854775808 has no positive int64 form to negate, so
                    // it is mapped to the minimum directly. One more, -9223372036854775809, falls
                    // through to the float path.
                    Tree::set_signed(out, magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude));
                    return true;
                }
            }
            // Integers beyond 64 bits are read as floats.
        }
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // from_chars reports too large and too small with the same code, so the text itself must
        // tell them apart. 1e400 is an error; 1e-400 becomes zero with the sign of the text.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(text)) return fail_here(number_out_of_range);
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(d)) {
            return fail_here(number_out_of_range);
        }
        Tree::set_float(out, d);
        return true;
    }

    // Whether an out-of-range number is too large (rather than too small) for a double.
    static bool overflows(std::string_view text) {
        // A rough estimate is enough, as the number is already known to lie far outside the range
        // of a double, on one side or the other.
        std::size_t k = 0;
        if (k < text.size() && text[k] == '-') ++k;
        long long magnitude = 0;  // decimal exponent of the first significant digit, roughly
        bool seen_digit = false;
        long long int_digits = 0, leading_frac_zeros = 0;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
            // Zeros before the first significant digit do not count, so 0.5 has no integer digits
            // and 100 has three.
            if (text[k] != '0' || seen_digit) {
                seen_digit = true;
                ++int_digits;
            }
        }
        if (k < text.size() && text[k] == '.') {
            ++k;
            for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
                if (!seen_digit) {
                    if (text[k] == '0') ++leading_frac_zeros;
                    else seen_digit = true;
                }
            }
        }
        long long exponent = 0;
        if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < text.size() && (text[k] == '+' || text[k] == '-')) neg = text[k++] == '-';
            for (; k < text.size(); ++k) {
                // Growth stops once the exponent has reached 100000000, so it stays below a
                // billion and a very long run of exponent digits cannot overflow.
                if (exponent < 100000000) exponent = exponent * 10 + (text[k] - '0');
            }
            if (neg) exponent = -exponent;
        }
        // For 1e400 this is 1 + 400 = 401, too large. For 0.001e-400 it is -2 - 400 = -402, too
        // small.
        magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
        return magnitude > 0;
    }

    bool hex4(std::uint32_t& out) {
        // Reads exactly four digits, most significant first, and leaves the cursor behind them. A
        // wrong digit is not consumed, so the error points at it.
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail_here(eof_string);
            char c = s_[i_];
            std::uint32_t v;
            if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail_peek(invalid_escape);
            out = out * 16 + v;
            ++i_;
        }
        return true;
    }

    bool string(std::string& out) {
        // The caller has already seen the quote, so it is skipped unchecked. Decoded text is
        // appended to out, which both callers pass in empty.
        ++i_;  // opening quote
        while (true) {
            if (i_ >= s_.size()) return fail_here(eof_string);
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return fail_here(eof_string);
                // The escape letter is consumed at once, so the default case reports with
                // fail_here and the position still includes the refused letter.
                char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        // Every \uXXXX is valid JSON, a surrogate's half included: a leading
                        // surrogate followed by the escape of a trailing one is the character
                        // they make; a half without its partner (as a script engine writes a
                        // string cut in the middle of a pair) has no UTF-8 form and becomes
                        // U+FFFD, as invalid text does everywhere else.
                        std::uint32_t cp;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // Zero lies outside the trailing range, so a leading half with no
                            // escape after it also ends as U+FFFD below.
                            std::uint32_t low = 0;
                            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                                const std::size_t escape = i_;
                                i_ += 2;
                                if (!hex4(low)) return false;
                                // Not a trailing half: that escape is read on its own next.
                                if (low < 0xDC00 || low > 0xDFFF) i_ = escape;
                            }
                            cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            cp = 0xFFFD;
                        }
                        base::append_utf8(out, cp);
                        break;
                    }
                    default: return fail_here(invalid_escape);
                }
                continue;
            }
            if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                // A run of plain ASCII characters is taken in one piece.
                std::size_t end = i_ + 1;
                // The byte at i_ has passed all the tests above, so the run holds at least one
                // byte and the outer loop always advances.
                while (end < s_.size()) {
                    const auto d = static_cast<unsigned char>(s_[end]);
                    if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                    ++end;
                }
                out.append(s_.substr(i_, end - i_));
                i_ = end;
                continue;
            }
            // Bytes from 0x80 up are copied unchanged, one sequence at a time; a length of 0 is
            // taken as invalid text and ends the parse.
            std::size_t n = base::utf8_sequence_length(s_, i_);
            if (n == 0) return fail_peek(invalid_code_point);
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }

    bool enter(int depth) {
        // Bounds the recursion, and with it the stack used, whatever the text holds. Exactly
        // json_max_depth nested containers are accepted; the check precedes consuming the bracket,
        // so the error points at the one that goes too deep.
        if (depth > json_max_depth) return fail_peek(msg_recursion_limit());
        return true;
    }

    bool array(Node& out, int depth) {
        if (!enter(depth)) return false;
        ++i_;
        Tree::set_array(out);
        skip_space();
        // An empty array returns without finish_array, as it has nothing to shrink. The same holds
        // for an empty object and finish_object.
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        while (true) {
            Node element;
            if (!value(element, depth)) return false;
            Tree::push_element(out, std::move(element));
            skip_space();
            if (i_ >= s_.size()) return fail_here(eof_list);
            char c = s_[i_];
            if (c == ']') {
                ++i_;
                Tree::finish_array(out);
                return true;
            }
            if (c != ',') return fail_peek("expected `,` or `]`");
            ++i_;
            skip_space();
            // Checked here because value would otherwise refuse the bracket as "expected value".
            // If the text ends after the comma, the next value call reports it.
            if (i_ < s_.size() && s_[i_] == ']') return fail_peek(trailing_comma);
        }
    }

    bool object(Node& out, int depth) {
        if (!enter(depth)) return false;
        ++i_;
        Tree::set_object(out);
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        while (true) {
            // Reached both after the opening brace and after a comma, so text that stops at either
            // point gets the object's message.
            if (i_ >= s_.size()) return fail_here(eof_object);
            if (s_[i_] != '"') return fail_peek("key must be a string");
            std::string key;
            if (!string(key)) return false;
            // Taken before spaces are skipped, so it marks the closing quote: column 5 in {"ab" :
            // 1}.
            TextPos key_end = last_pos();
            skip_space();
            if (i_ >= s_.size()) return fail_here(eof_object);
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
            skip_space();
            Node member;
            if (!value(member, depth)) return false;
            Tree::push_member(out, std::move(key), key_end, std::move(member));
            skip_space();
            if (i_ >= s_.size()) return fail_here(eof_object);
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                Tree::finish_object(out);
                return true;
            }
            if (c != ',') return fail_peek("expected `,` or `}`");
            ++i_;
            skip_space();
            if (i_ < s_.size() && s_[i_] == '}') return fail_peek(trailing_comma);
        }
    }
};

}  // namespace

namespace {

// Uses an explicit stack instead of recursion, so a deeply nested value cannot exhaust the call
// stack. Levels count as in the parser: the outermost container is 1 and a scalar has none, so
// [[1]] exceeds a limit of 1 but not 2.
template <class Json>
bool nesting_exceeds(const Json& value, int limit) {
    // The containers still to look into, each with its level.
    std::vector<std::pair<const Json*, int>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        // Copied rather than bound by reference, since pop_back destroys the entry and the pushes
        // below may reallocate the list.
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (level > limit) return true;
        for (const Json& child : *node) {
            if (child.is_structured()) pending.emplace_back(&child, level + 1);
        }
    }
    return false;
}

}  // namespace

bool json_nesting_exceeds(const nlohmann::json& value, int limit) { return nesting_exceeds(value, limit); }

bool json_nesting_exceeds(const nlohmann::ordered_json& value, int limit) { return nesting_exceeds(value, limit); }

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
    // A null trailing pointer means the text must hold one value and nothing but whitespace around
    // it.
    return Parser<ValueTree>(text).parse_top(nullptr);
}

std::expected<Value, std::string> parse_json_structured(std::string_view text) {
    return Parser<StructuredTree>(text).parse_top(nullptr);
}

std::expected<TextDocument, std::string> parse_json_document(std::string_view text) {
    TextDocument doc;
    // Text after the first value does not fail this call: the document comes back with the
    // position of that text in trailing, and the caller has to look there.
    auto root = Parser<OrderedTree>(text).parse_top(&doc.trailing);
    if (!root) return std::unexpected(std::move(root.error()));
    doc.root = std::move(*root);
    return doc;
}

}  // namespace kv::base
