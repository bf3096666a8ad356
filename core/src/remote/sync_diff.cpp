/*
 * Builds a unified diff in three steps: both texts are cut into lines, dtl's edit script becomes a
 * flat list of marked lines, and sync_unified_diff cuts that list into hunks. Line numbers in the
 * hunk headers come from running counts over the list.
 */
#include "remote/sync_diff.hpp"

#include <dtl/dtl.hpp>

#include <vector>

namespace kv::remote {

namespace {

constexpr std::size_t context = 3;

// The lines of a text, each with its own line end.
std::vector<std::string> split_lines(std::string_view text) {
    // "a\nb" gives "a\n" and "b". Since line ends are kept, texts that differ only in a final
    // newline still differ in their last line.
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        out.emplace_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return out;
}

// `line` points into the vectors given to edit_script, which must outlive the ops and stay
// unchanged.
struct Op {
    char mark;  // ' ', '-' or '+'
    const std::string* line;
};

// The edit script from dtl, with each run of changes written as GNU does: removals, then additions.
std::vector<Op> edit_script(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
    dtl::Diff<std::string> diff(old_lines, new_lines);
    diff.compose();
    std::vector<Op> ops;
    std::vector<Op> removed, added;
    // Called at each common line, so a run that arrives as -a +x -b +y comes out as -a -b +x +y.
    const auto flush = [&] {
        ops.insert(ops.end(), removed.begin(), removed.end());
        ops.insert(ops.end(), added.begin(), added.end());
        removed.clear();
        added.clear();
    };
    for (const auto& [elem, info] : diff.getSes().getSequence()) {
        if (info.type == dtl::SES_COMMON) {
            flush();
            // dtl counts lines from 1, hence the - 1 here and below.
            ops.push_back({' ', &old_lines[static_cast<std::size_t>(info.beforeIdx - 1)]});
        } else if (info.type == dtl::SES_DELETE) {
            removed.push_back({'-', &old_lines[static_cast<std::size_t>(info.beforeIdx - 1)]});
        } else {
            added.push_back({'+', &new_lines[static_cast<std::size_t>(info.afterIdx - 1)]});
        }
    }
    // Changes at the very end have no common line after them to flush them.
    flush();
    return ops;
}

// With 4 lines before it, a range of 3 lines is "5,3" and one of 1 line is "5"; an empty range
// names the line before it, "4,0".
std::string range(std::size_t before, std::size_t count) {
    if (count == 1) return std::to_string(before + 1);
    if (count == 0) return std::to_string(before) + ",0";
    return std::to_string(before + 1) + "," + std::to_string(count);
}

}  // namespace

std::string sync_unified_diff(std::string_view path, const std::optional<std::string>& local,
                              const std::optional<std::string>& remote) {
    const std::string_view a = local ? std::string_view(*local) : std::string_view();
    const std::string_view b = remote ? std::string_view(*remote) : std::string_view();
    if (a == b) return {};
    const std::vector<std::string> old_lines = split_lines(a);
    const std::vector<std::string> new_lines = split_lines(b);
    const std::vector<Op> ops = edit_script(old_lines, new_lines);

    std::string out = "--- local/" + std::string(path) + "\n+++ remote/" + std::string(path) + "\n";
    // Old and new lines before each op.
    std::vector<std::size_t> old_before(ops.size() + 1), new_before(ops.size() + 1);
    // A removal advances only the old count, an addition only the new one, a common line both. The
    // extra last entry holds the totals, so a hunk that ends at ops.size() can be measured too.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        old_before[i + 1] = old_before[i] + (ops[i].mark != '+');
        new_before[i + 1] = new_before[i] + (ops[i].mark != '-');
    }
    std::size_t i = 0;
    while (i < ops.size()) {
        if (ops[i].mark == ' ') {
            ++i;
            continue;
        }
        // A hunk: from this change on, while the next change is at most 2 * context lines away.
        const std::size_t start = i >= context ? i - context : 0;
        std::size_t last = i;
        std::size_t j = i + 1;
        while (j < ops.size()) {
            if (ops[j].mark != ' ') {
                last = j;
                ++j;
                continue;
            }
            std::size_t k = j;
            while (k < ops.size() && ops[k].mark == ' ') ++k;
            // With 6 common lines between two changes, the 3 after one meet the 3 before the next,
            // so they share a hunk; with 7, one line belongs to neither and the hunk ends.
            if (k == ops.size() || k - j > 2 * context) break;
            j = k;
        }
        const std::size_t end = std::min(ops.size(), last + 1 + context);
        out += "@@ -" + range(old_before[start], old_before[end] - old_before[start]) + " +" +
               range(new_before[start], new_before[end] - new_before[start]) + " @@\n";
        for (std::size_t k = start; k < end; ++k) {
            out.push_back(ops[k].mark);
            out += *ops[k].line;
            // Only the last line of a text can lack its '\n'; the first "\n" added here ends that
            // line before the marker.
            if (ops[k].line->empty() || ops[k].line->back() != '\n') out += "\n\\ No newline at end of file\n";
        }
        // Ops between `last` and `end` are all common lines, so no change is skipped.
        i = end;
    }
    return out;
}

}  // namespace kv::remote
