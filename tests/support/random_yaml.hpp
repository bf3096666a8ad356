#pragma once
// A generator of small YAML documents for the tests that read one document two ways and compare.

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kv::test {

// Random small documents: block and flow collections, every scalar kind, tags, anchors, aliases
// of anchors defined before (or not at all), complex keys, and keys from a small set so that some
// repeat.
class RandomYamlDocument {
public:
    explicit RandomYamlDocument(unsigned seed) : random_(seed) {}

    std::string make() {
        anchors_ = 0;
        keys_ = 0;
        ended_.clear();
        std::string out;
        block_mapping(out, 0, 0);
        return out;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

    // An anchor (its number in `anchor`, or -1) and a tag, or nothing.
    std::string decorations(int& anchor) {
        std::string out;
        anchor = -1;
        if (pick(8) == 0) {
            anchor = static_cast<int>(anchors_++);
            out += fmt::format("&a{} ", anchor);
        }
        if (pick(10) == 0) out += pick(2) ? "!t " : "!!str ";
        return out;
    }

    // An anchored node has ended: its aliases may follow.
    void anchor_ended(int anchor) {
        if (anchor >= 0) ended_.push_back(static_cast<unsigned>(anchor));
    }

    std::string scalar() {
        static const char* const scalars[] = {"1", "-2", "0x1F", "1.5", ".inf", "true", "False", "null", "~",
                                              "''", "'q'", "\"d\\n\"", "text", "0123", "a b", "18446744073709551616"};
        return scalars[pick(std::size(scalars))];
    }

    // Mostly a key of its own; now and then one of a few that may repeat.
    std::string key() {
        static const char* const keys[] = {"k0", "k1", "1", "true", "'k0'", "null", "'x y'", "0x1"};
        if (pick(30) != 0) return fmt::format("u{}", keys_++);
        return keys[pick(std::size(keys))];
    }

    // Mostly an anchor that has ended; now and then one still open, or one never defined.
    std::string alias() {
        if (!ended_.empty() && pick(20) != 0) return fmt::format("*a{}", ended_[pick(static_cast<unsigned>(ended_.size()))]);
        return fmt::format("*a{}", pick(anchors_ + 1));
    }

    std::string flow(int depth) {
        const unsigned kind = depth > 3 ? pick(2) : pick(5);
        int anchor = -1;
        if (kind == 0) {
            std::string out = decorations(anchor) + scalar();
            anchor_ended(anchor);
            return out;
        }
        if (kind == 1) return !ended_.empty() || pick(4) == 0 ? alias() : scalar();
        std::string out = decorations(anchor);
        const unsigned n = pick(4);
        if (kind == 2) {
            out += '[';
            for (unsigned i = 0; i < n; ++i) out += (i ? ", " : "") + flow(depth + 1);
            out += ']';
        } else {
            out += '{';
            for (unsigned i = 0; i < n; ++i) {
                out += i ? ", " : "";
                out += pick(6) == 0 ? "? [" + scalar() + "] " : key();
                out += ": " + flow(depth + 1);
            }
            out += '}';
        }
        anchor_ended(anchor);
        return out;
    }

    void block_mapping(std::string& out, int indent, int depth) {
        const unsigned n = 1 + pick(depth == 0 ? 30 : 6);
        const std::string pad(static_cast<std::size_t>(indent), ' ');
        for (unsigned i = 0; i < n; ++i) {
            out += pad + key() + ":";
            const unsigned kind = depth > 3 ? 0 : pick(4);
            if (kind == 0) {
                out += " " + flow(depth + 1) + "\n";
            } else {
                int anchor = -1;
                out += " " + decorations(anchor) + "\n";
                if (kind == 1) {
                    block_mapping(out, indent + 2, depth + 1);
                } else {
                    const unsigned items = 1 + pick(4);
                    for (unsigned j = 0; j < items; ++j) out += pad + "- " + flow(depth + 1) + "\n";
                }
                anchor_ended(anchor);
            }
        }
    }

    std::mt19937 random_;
    unsigned anchors_ = 0;
    unsigned keys_ = 0;
    std::vector<unsigned> ended_;
};


}  // namespace kv::test
