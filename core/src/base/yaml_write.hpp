#pragma once
// The YAML writer of the model files: block style, two-space indentation, list items in the
// column of their key, "{}" and "[]" for empty collections, unwrapped lines, non-ASCII written
// as it is, a line feed after every line, no document markers. It picks each text's style
// itself so that the text reads back unchanged: plain where the resolver reads the plain form
// as that text, single quotes where plain is not allowed or would read as something else, a
// literal block for texts with line breaks, double quotes with escapes where nothing else can
// carry the text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base {

class YamlWriter {
public:
    YamlWriter() { out_.reserve(1024); }

    void begin_map();
    void end_map();
    void begin_seq();
    void end_seq();

    // A text key of the current mapping (style chosen as for texts, never a block).
    void key(std::string_view text);
    // A key written as it stands (a number, true, null).
    void key_raw(std::string_view token);
    // A key of any form: the next node is the key, then end_complex_key(), then its value.
    void begin_complex_key();
    void end_complex_key();

    void text(std::string_view text);
    // A plain token written as it stands: enumeration names, numbers, null.
    void plain(std::string_view token);
    void null() { plain("null"); }
    void boolean(bool b) { plain(b ? "true" : "false"); }
    void integer(std::uint64_t n);
    void integer(std::int64_t n);
    // Shortest form that reads back as the same number, a whole value with ".0"; .inf, -.inf, .nan.
    void floating(double d);
    // The tag of the next node: a local name ("include" is written "!include") or a full tag.
    void tag(std::string_view tag);

    // Marks the write as failed; the first message is kept and finish() returns it.
    void fail(std::string message);
    bool failed() const { return !error_.empty(); }

    // The whole text, or the first failure (a text that is not valid UTF-8).
    std::expected<std::string, std::string> finish();

private:
    enum class Slot : std::uint8_t { root, map_value, seq_item, explicit_node };
    struct Frame {
        bool is_map = false;
        bool opened = false;
        bool inline_next = false;     // the first entry continues the line of "- "
        bool expect_value = false;    // a key has been written
        bool explicit_value = false;  // the value follows "? key" and ":"
        bool in_complex_key = false;
        Slot slot = Slot::root;
        int slot_indent = 0;
        int indent = 0;
        std::uint32_t count = 0;
        std::string tag;
    };
    struct Position {
        Slot slot;
        int indent;
    };

    Position begin_node();
    void end_node();
    void open(Frame& f);
    void entry_start(Frame& f);
    void write_scalar_line(Position pos, std::string_view rendered);
    void write_literal(Position pos, std::string_view text);
    void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }
    void begin_collection(bool is_map);
    void end_collection();
    std::string take_tag();

    std::string out_;
    std::vector<Frame> stack_;
    std::string pending_tag_;
    std::string error_;
    std::string scratch_;
};

// How a text is written; exposed for tests.
enum class YamlTextStyle : std::uint8_t { plain, single_quoted, double_quoted, literal };
YamlTextStyle yaml_text_style(std::string_view text, bool allow_literal);

}  // namespace kv::base
