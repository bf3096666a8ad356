#include <yaml.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <limits>
#include <fmt/format.h>
#include <memory>
#include <memory_resource>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "base/read_messages.hpp"
#include "base/yaml_events.hpp"
#include "base/yaml_node.hpp"

namespace kv::base {

namespace {

// The arena's first block, kept by each thread for its next document: a thread reading many
// small files (a collection's requests) then allocates nothing for most of them. Blocks above
// `most_kept` are not kept. Reading 10,000 requests takes the reading thread 0.44 s of CPU with
// the kept block, 0.51 s without (bench_collection_open, one thread, taskset -c 2,3, medians of
// 21).
struct ArenaBlock {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
};

constexpr std::size_t least_block = 16 * 1024;
constexpr std::size_t most_kept = 256 * 1024;

thread_local ArenaBlock kept_block;

ArenaBlock take_block(std::size_t wanted) {
    wanted = std::max(wanted, least_block);
    if (kept_block.data && kept_block.size >= wanted) return std::exchange(kept_block, {});
    return ArenaBlock{std::make_unique<std::byte[]>(wanted), wanted};
}

void give_back(ArenaBlock block) {
    if (block.size > most_kept || (kept_block.data && kept_block.size >= block.size)) return;
    kept_block = std::move(block);
}

}  // namespace

class YamlArena {
public:
    explicit YamlArena(std::size_t initial)
        : block_(take_block(initial)), resource_(block_.data.get(), block_.size) {}
    YamlArena(const YamlArena&) = delete;
    YamlArena& operator=(const YamlArena&) = delete;
    ~YamlArena() {
        resource_.release();
        give_back(std::move(block_));
    }

    YamlNode* node() { return new (resource_.allocate(sizeof(YamlNode), alignof(YamlNode))) YamlNode{}; }

    std::string_view copy(const unsigned char* data, std::size_t size) {
        if (size == 0) return {};
        auto* dst = static_cast<char*>(resource_.allocate(size, 1));
        std::memcpy(dst, data, size);
        return {dst, size};
    }

    const YamlNode* const* copy(const YamlNode* const* data, std::size_t size) {
        if (size == 0) return nullptr;
        auto* dst = static_cast<const YamlNode**>(resource_.allocate(size * sizeof(YamlNode*), alignof(YamlNode*)));
        std::copy_n(data, size, dst);
        return dst;
    }

private:
    ArenaBlock block_;  // before the resource, which uses it
    std::pmr::monotonic_buffer_resource resource_;
};

YamlDocument::YamlDocument(std::unique_ptr<YamlArena> arena, const YamlNode* root)
    : arena_(std::move(arena)), root_(root) {}
YamlDocument::YamlDocument(YamlDocument&&) noexcept = default;
YamlDocument& YamlDocument::operator=(YamlDocument&&) noexcept = default;
YamlDocument::~YamlDocument() = default;

std::string yaml_position(YamlMark mark) {
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

namespace {

YamlMark to_mark(const yaml_mark_t& m) {
    return {static_cast<std::uint32_t>(m.line), static_cast<std::uint32_t>(m.column)};
}

// Line and column of a byte offset, for the reader's errors that carry only an offset.
YamlMark mark_of_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    YamlMark m;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++m.line;
            m.column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++m.column;
        }
    }
    return m;
}

std::string parser_message(const yaml_parser_t& parser, std::string_view text) {
    std::string problem = parser.problem ? parser.problem : "unknown YAML error";
    if (parser.error == YAML_READER_ERROR) {
        return problem + yaml_position(mark_of_offset(text, parser.problem_offset));
    }
    std::string out = problem + yaml_position(to_mark(parser.problem_mark));
    if (parser.context) {
        out += fmt::format(", {}{}", parser.context, yaml_position(to_mark(parser.context_mark)));
    }
    return out;
}

struct Event {
    yaml_event_t e;
    bool live = false;
    ~Event() { reset(); }
    void reset() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

// A libyaml parser kept by each thread for its next document: a fresh one allocates its input
// buffers, token queue and stacks (about 70 KB in seven blocks) every time, which costs more than
// parsing a small file. Between documents it is put back to the state yaml_parser_initialize
// leaves, keeping those blocks: what a document left in them (queued tokens, tag directives)
// is freed as yaml_parser_delete frees it, the rest of the state is cleared. A parser whose
// blocks grew large on some document is replaced by a new one. Reading 10,000 requests takes the
// reading thread 0.44 s of CPU with the kept parser, 0.48 s with a new one per file
// (bench_collection_open, one thread, taskset -c 2,3, medians of 21).
class ReusedParser {
public:
    ReusedParser() { init(); }
    ReusedParser(const ReusedParser&) = delete;
    ReusedParser& operator=(const ReusedParser&) = delete;
    ~ReusedParser() {
        if (live_) yaml_parser_delete(&p_);
    }

    // The parser, as if just initialized; null when libyaml could not allocate one.
    yaml_parser_t* fresh() {
        if (!live_) {
            init();
            return live_ ? &p_ : nullptr;
        }
        if (used_ && !reset()) {
            yaml_parser_delete(&p_);
            init();
            if (!live_) return nullptr;
        }
        used_ = true;
        return &p_;
    }

private:
    static constexpr std::size_t most_kept = 256 * 1024;

    void init() {
        live_ = yaml_parser_initialize(&p_) != 0;
        used_ = false;
    }

    template <class Block>
    static std::size_t bytes(const Block& b) {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(b.end) - reinterpret_cast<const char*>(b.start));
    }

    // False when the blocks are too large to keep.
    bool reset() {
        while (p_.tokens.head != p_.tokens.tail) yaml_token_delete(p_.tokens.head++);
        while (p_.tag_directives.top != p_.tag_directives.start) {
            --p_.tag_directives.top;
            std::free(p_.tag_directives.top->handle);
            std::free(p_.tag_directives.top->prefix);
        }
        const std::size_t kept = bytes(p_.raw_buffer) + bytes(p_.buffer) + bytes(p_.tokens) + bytes(p_.indents) +
                                 bytes(p_.simple_keys) + bytes(p_.states) + bytes(p_.marks) + bytes(p_.tag_directives);
        if (kept > most_kept) return false;
        const auto raw_buffer = p_.raw_buffer;
        const auto buffer = p_.buffer;
        const auto tokens = p_.tokens;
        const auto indents = p_.indents;
        const auto simple_keys = p_.simple_keys;
        const auto states = p_.states;
        const auto marks = p_.marks;
        const auto tag_directives = p_.tag_directives;
        std::memset(&p_, 0, sizeof p_);
        p_.raw_buffer = raw_buffer;
        p_.raw_buffer.pointer = p_.raw_buffer.last = p_.raw_buffer.start;
        p_.buffer = buffer;
        p_.buffer.pointer = p_.buffer.last = p_.buffer.start;
        p_.tokens = tokens;
        p_.tokens.head = p_.tokens.tail = p_.tokens.start;
        p_.indents = indents;
        p_.indents.top = p_.indents.start;
        p_.simple_keys = simple_keys;
        p_.simple_keys.top = p_.simple_keys.start;
        p_.states = states;
        p_.states.top = p_.states.start;
        p_.marks = marks;
        p_.marks.top = p_.marks.start;
        p_.tag_directives = tag_directives;
        p_.tag_directives.top = p_.tag_directives.start;
        return true;
    }

    yaml_parser_t p_;
    bool live_ = false;
    bool used_ = false;
};

thread_local ReusedParser reused_parser;

// What one node replays when an alias repeats it: its nodes and the bytes of their texts and tags.
struct ReplayCost {
    std::uint32_t nodes = 0;
    std::uint32_t bytes = 0;
};

// Counts what the aliases of one document replay against YamlLimits. Costs are kept just above
// the limits at most: a node past a limit is so however often it is counted, and sums never
// overflow.
class AliasReplays {
public:
    explicit AliasReplays(const YamlLimits& limits)
        : most_nodes_(std::min(limits.max_alias_nodes, most_limit)), most_bytes_(std::min(limits.max_alias_bytes, most_limit)) {}

    // A scalar with its text and tag, or a collection (no text) before its children are added.
    ReplayCost node(std::size_t text_bytes, std::size_t tag_bytes) const {
        return ReplayCost{1, capped(std::uint64_t{text_bytes} + tag_bytes, most_bytes_)};
    }

    // A collection's cost with a child's added.
    ReplayCost plus(ReplayCost total, ReplayCost child) const {
        return ReplayCost{capped(std::uint64_t{total.nodes} + child.nodes, most_nodes_),
                          capped(std::uint64_t{total.bytes} + child.bytes, most_bytes_)};
    }

    // One alias of a node of cost `c`; the message when the document's aliases have replayed
    // more than the limits allow.
    std::optional<std::string> replay(ReplayCost c) {
        nodes_ += c.nodes;
        bytes_ += c.bytes;
        if (nodes_ > most_nodes_) return msg_alias_nodes_limit(most_nodes_);
        if (bytes_ > most_bytes_) return msg_alias_bytes_limit(most_bytes_);
        return std::nullopt;
    }

private:
    static constexpr std::uint32_t most_limit = std::numeric_limits<std::uint32_t>::max() - 1;

    static std::uint32_t capped(std::uint64_t n, std::uint32_t most) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::uint64_t{most} + 1));
    }

    const std::uint32_t most_nodes_;
    const std::uint32_t most_bytes_;
    // Replayed so far: at most the limits, and one alias's capped cost past them.
    std::uint64_t nodes_ = 0;
    std::uint64_t bytes_ = 0;
};

YamlStyle scalar_style_of(const yaml_event_t& e) {
    switch (e.data.scalar.style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlStyle::single_quoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlStyle::double_quoted;
        case YAML_LITERAL_SCALAR_STYLE: return YamlStyle::literal;
        case YAML_FOLDED_SCALAR_STYLE: return YamlStyle::folded;
        default: return YamlStyle::plain;
    }
}

std::unexpected<std::string> yaml_fail_at(std::string msg, YamlMark mark) {
    return std::unexpected(msg + yaml_position(mark));
}

// Runs libyaml over one document and hands its events to `handler` (scalar, start, end, alias,
// each answering an expected<void, string>); fails with the message when the text is no single
// document or the handler refuses an event.
template <class Handler>
std::expected<void, std::string> drive_yaml_events(std::string_view text, Handler& handler) {
    yaml_parser_t* parser = reused_parser.fresh();
    if (!parser) throw std::bad_alloc();
    yaml_parser_set_input_string(parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(parser, YAML_UTF8_ENCODING);
    int documents = 0;
    bool first_done = false;
    Event ev;
    for (;;) {
        ev.reset();
        if (!yaml_parser_parse(parser, &ev.e)) {
            if (first_done) return std::unexpected(msg_more_than_one_document());
            return std::unexpected(parser_message(*parser, text));
        }
        ev.live = true;
        std::expected<void, std::string> r;
        switch (ev.e.type) {
            case YAML_STREAM_START_EVENT: break;
            case YAML_STREAM_END_EVENT: return {};
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return std::unexpected(msg_more_than_one_document());
                break;
            case YAML_DOCUMENT_END_EVENT: first_done = true; break;
            case YAML_SCALAR_EVENT: r = handler.scalar(ev.e); break;
            case YAML_SEQUENCE_START_EVENT: r = handler.start(ev.e, YamlKind::sequence); break;
            case YAML_MAPPING_START_EVENT: r = handler.start(ev.e, YamlKind::mapping); break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: r = handler.end(); break;
            case YAML_ALIAS_EVENT: r = handler.alias(ev.e); break;
            default: break;
        }
        if (!r) return std::unexpected(std::move(r.error()));
    }
}

struct Frame {
    YamlNode* node;
    std::size_t first_child;
    bool has_anchor;
    std::string anchor;
};

class Builder {
public:
    Builder(YamlArena& arena, const YamlLimits& limits) : arena_(arena), limits_(limits), replays_(limits) {}

    std::expected<void, std::string> scalar(const yaml_event_t& e) {
        YamlNode* n = arena_.node();
        n->kind = YamlKind::scalar;
        n->style = scalar_style_of(e);
        n->mark = to_mark(e.start_mark);
        n->text = arena_.copy(e.data.scalar.value, e.data.scalar.length);
        n->tag = tag_of(e.data.scalar.tag);
        set_cost(n, replays_.node(n->text.size(), n->tag.size()));
        if (e.data.scalar.anchor) define(reinterpret_cast<const char*>(e.data.scalar.anchor), n);
        return add(n);
    }

    std::expected<void, std::string> start(const yaml_event_t& e, YamlKind kind) {
        YamlNode* n = arena_.node();
        n->kind = kind;
        n->mark = to_mark(e.start_mark);
        const bool flow = kind == YamlKind::mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                                    : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        n->style = flow ? YamlStyle::flow : YamlStyle::block;
        n->tag = tag_of(kind == YamlKind::mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
        if (stack_.size() + 1 > limits_.max_depth) return fail(msg_recursion_limit(), n->mark);
        const yaml_char_t* anchor = kind == YamlKind::mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        Frame f{n, children_.size(), anchor != nullptr, {}};
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        stack_.push_back(std::move(f));
        return {};
    }

    std::expected<void, std::string> end() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        YamlNode* n = f.node;
        const std::size_t size = children_.size() - f.first_child;
        n->children = arena_.copy(children_.data() + f.first_child, size);
        n->count = static_cast<std::uint32_t>(n->kind == YamlKind::mapping ? size / 2 : size);
        ReplayCost cost = replays_.node(0, n->tag.size());
        std::uint16_t height = 0;
        for (std::size_t i = 0; i < size; ++i) {
            cost = replays_.plus(cost, ReplayCost{n->children[i]->replay_nodes, n->children[i]->replay_bytes});
            height = std::max(height, n->children[i]->height);
        }
        set_cost(n, cost);
        n->height = static_cast<std::uint16_t>(height + 1);
        children_.resize(f.first_child);
        if (f.has_anchor) define(f.anchor, n);
        return add(n);
    }

    std::expected<void, std::string> alias(const yaml_event_t& e) {
        const YamlMark mark = to_mark(e.start_mark);
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) return fail("unknown anchor", mark);
        const YamlNode* n = it->second;
        if (stack_.size() + n->height > limits_.max_depth) return fail(msg_recursion_limit(), mark);
        if (auto passed = replays_.replay(ReplayCost{n->replay_nodes, n->replay_bytes})) {
            return fail(std::move(*passed), mark);
        }
        return add(n);
    }

    const YamlNode* root() const { return root_; }

private:
    std::string_view tag_of(const yaml_char_t* tag) {
        if (!tag) return {};
        return arena_.copy(tag, std::strlen(reinterpret_cast<const char*>(tag)));
    }

    static std::unexpected<std::string> fail(std::string msg, YamlMark mark) { return yaml_fail_at(std::move(msg), mark); }

    static void set_cost(YamlNode* n, ReplayCost cost) {
        n->replay_nodes = cost.nodes;
        n->replay_bytes = cost.bytes;
    }

    void define(const std::string& name, const YamlNode* n) { anchors_[name] = n; }

    std::expected<void, std::string> add(const YamlNode* n) {
        if (stack_.empty()) {
            root_ = n;
        } else {
            children_.push_back(n);
        }
        return {};
    }

    YamlArena& arena_;
    const YamlLimits& limits_;
    std::vector<Frame> stack_;
    std::vector<const YamlNode*> children_;
    std::unordered_map<std::string, const YamlNode*> anchors_;
    AliasReplays replays_;
    const YamlNode* root_ = nullptr;
};

}  // namespace

std::expected<YamlDocument, std::string> parse_yaml(std::string_view text, const YamlLimits& limits) {
    // A byte order mark (some editors write one) is no content; the reader would take it for one.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Nodes and copied scalars take about twice the text; the arena grows beyond that by itself.
    auto arena = std::make_unique<YamlArena>(std::min<std::size_t>(text.size() * 2 + 512, std::size_t{4} << 20));
    Builder builder(*arena, limits);
    if (auto r = drive_yaml_events(text, builder); !r) return std::unexpected(std::move(r.error()));
    const YamlNode* root = builder.root();
    if (!root) {
        YamlNode* empty = arena->node();  // no document at all: one empty plain scalar
        root = empty;
    }
    return YamlDocument(std::move(arena), root);
}

namespace {

// The limits of the node tree's Builder applied to a stream: nesting counted over the open
// collections, and what aliases replay counted as the Builder counts it (each open collection
// sums its children's costs and heights as they end, so an anchored one knows its own when it ends).
class YamlEventStreamer {
public:
    YamlEventStreamer(YamlEventSink& sink, const YamlLimits& limits) : sink_(sink), limits_(limits), replays_(limits) {}

    std::expected<void, std::string> scalar(const yaml_event_t& e) {
        YamlNode n;
        n.kind = YamlKind::scalar;
        n.style = scalar_style_of(e);
        n.mark = to_mark(e.start_mark);
        n.text = {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
        n.tag = tag_of(e.data.scalar.tag);
        sink_.scalar(n);
        const ReplayCost cost = replays_.node(n.text.size(), n.tag.size());
        if (e.data.scalar.anchor) define(reinterpret_cast<const char*>(e.data.scalar.anchor), cost, 0);
        ended(cost, 0);
        return {};
    }

    std::expected<void, std::string> start(const yaml_event_t& e, YamlKind kind) {
        YamlNode n;
        n.kind = kind;
        n.mark = to_mark(e.start_mark);
        const bool flow = kind == YamlKind::mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                                    : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        n.style = flow ? YamlStyle::flow : YamlStyle::block;
        n.tag = tag_of(kind == YamlKind::mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
        if (stack_.size() + 1 > limits_.max_depth) return yaml_fail_at(msg_recursion_limit(), n.mark);
        const yaml_char_t* anchor = kind == YamlKind::mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        OpenCollection open{replays_.node(0, n.tag.size()), 0, anchor != nullptr, {}};
        if (anchor) open.anchor = reinterpret_cast<const char*>(anchor);
        stack_.push_back(std::move(open));
        sink_.start(n);
        return {};
    }

    std::expected<void, std::string> end() {
        OpenCollection open = std::move(stack_.back());
        stack_.pop_back();
        sink_.end();
        const auto height = static_cast<std::uint16_t>(open.height + 1);
        if (open.has_anchor) define(open.anchor, open.cost, height);
        ended(open.cost, height);
        return {};
    }

    std::expected<void, std::string> alias(const yaml_event_t& e) {
        const YamlMark mark = to_mark(e.start_mark);
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) return yaml_fail_at("unknown anchor", mark);
        const Anchored a = it->second;
        if (stack_.size() + a.height > limits_.max_depth) return yaml_fail_at(msg_recursion_limit(), mark);
        if (auto passed = replays_.replay(a.cost)) return yaml_fail_at(std::move(*passed), mark);
        sink_.alias(a.slot);
        ended(a.cost, a.height);
        return {};
    }

    bool had_root() const { return had_root_; }

private:
    struct OpenCollection {
        ReplayCost cost;
        std::uint16_t height;  // the highest child's
        bool has_anchor;
        std::string anchor;
    };
    struct Anchored {
        std::size_t slot;
        ReplayCost cost;
        std::uint16_t height;
    };

    static std::string_view tag_of(const yaml_char_t* tag) {
        if (!tag) return {};
        return reinterpret_cast<const char*>(tag);
    }

    void define(const std::string& name, ReplayCost cost, std::uint16_t height) {
        auto [it, added] = anchors_.try_emplace(name, Anchored{anchors_.size(), cost, height});
        if (!added) {
            it->second.cost = cost;
            it->second.height = height;
        }
        sink_.anchor(it->second.slot);
    }

    // A node has ended: it counts in the collection around it, or is the root.
    void ended(ReplayCost cost, std::uint16_t height) {
        if (stack_.empty()) {
            had_root_ = true;
            return;
        }
        OpenCollection& parent = stack_.back();
        parent.cost = replays_.plus(parent.cost, cost);
        parent.height = std::max(parent.height, height);
    }

    YamlEventSink& sink_;
    const YamlLimits& limits_;
    AliasReplays replays_;
    std::vector<OpenCollection> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    bool had_root_ = false;
};

}  // namespace

std::expected<void, std::string> stream_yaml(std::string_view text, YamlEventSink& sink, const YamlLimits& limits) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    YamlEventStreamer streamer(sink, limits);
    if (auto r = drive_yaml_events(text, streamer); !r) return r;
    if (!streamer.had_root()) sink.scalar(YamlNode{});  // no document at all: one empty plain scalar
    return {};
}
}  // namespace kv::base
