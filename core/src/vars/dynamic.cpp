/*
 * Produces the values of built-in variables whose names begin with "$": random identifiers,
 * numbers and characters, and the current time. dynamic_value picks the generator by name, and an
 * unknown name gives an empty optional, not an error. The random generators draw their bytes
 * through one ThreadRandom per thread, so they need no lock. When the kernel gives no random
 * bytes, an exception passes through them to the caller.
 */
#include "vars/dynamic.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/app_error.hpp"

namespace kv::vars {
namespace {

// Each thread keeps a block of bytes from the kernel's generator (getrandom, which blocks only
// until the kernel's pool is first seeded) and hands them out one draw at a time; one system
// call serves many draws.
class ThreadRandom {
public:
    // A request may span blocks: with 6 bytes left, a draw of 16 takes those 6, refills, then
    // takes 10 more.
    void fill(unsigned char* out, std::size_t n) {
        while (n > 0) {
            if (pos_ == block_.size()) refill();
            const std::size_t take = std::min(n, block_.size() - pos_);
            std::memcpy(out, block_.data() + pos_, take);
            // A byte handed out is never handed out again.
            std::memset(block_.data() + pos_, 0, take);
            pos_ += take;
            out += take;
            n -= take;
        }
    }

private:
    std::array<unsigned char, 256> block_{};
    // Starting at the end marks the block as used up, so the first draw refills it before any of
    // its zero bytes can be handed out.
    std::size_t pos_ = block_.size();

    void refill() {
        std::size_t got = 0;
        while (got < block_.size()) {
            // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on
            // from `got` until the block is full.
            const ssize_t n = ::getrandom(block_.data() + got, block_.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                // No strong source at all: nothing random may be produced.
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            got += static_cast<std::size_t>(n);
        }
        // Reset only after a complete fill: if the call above throws, pos_ still stands at the end
        // and the next draw tries again.
        pos_ = 0;
    }
};

ThreadRandom& thread_random() {
    thread_local ThreadRandom random;
    return random;
}

constexpr std::string_view alphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_ip() {
    unsigned char b[4];
    thread_random().fill(b, sizeof b);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string unix_seconds_now() {
    const auto now = std::chrono::system_clock::now();
    // floor, not a cast: a time before 1970 still drops its fraction towards the earlier second.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    return fmt::format("{}", static_cast<long long>(seconds));
}

}  // namespace

std::uint8_t random_byte() {
    unsigned char b = 0;
    thread_random().fill(&b, 1);
    return b;
}

// `bound` must not be zero, since it is used as a divisor.
std::uint32_t random_below(std::uint32_t bound) {
    // Draws at or above the largest multiple of `bound` are thrown away, so every result is
    // equally likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    // For a bound of 1001 the remainder of 2^32 is 620, so limit is 4294966676 and the top 620
    // values are drawn again. Without this, results 0 to 619 would come up slightly more often.
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        unsigned char b[4];
        thread_random().fill(b, sizeof b);
        const std::uint64_t x = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
        if (x < limit) return static_cast<std::uint32_t>(x % bound);
    }
}

std::string random_uuid_v4() {
    unsigned char b[16];
    thread_random().fill(b, sizeof b);
    // Sets the version and variant bits of a version 4 UUID and leaves the other bits random: 0xAB
    // becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

// `nanos` counts forward from unix_seconds and must be below 1000000000, or the fraction would run
// past nine digits.
base::Result<std::string> iso_timestamp(std::int64_t unix_seconds, std::uint32_t nanos) {
    using namespace std::chrono;
    // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the years that four digits can write.
    constexpr std::int64_t first = -62'167'219'200;
    constexpr std::int64_t past_last = 253'402'300'800;
    if (unix_seconds < first || unix_seconds >= past_last) {
        return base::fail(base::app_error_with_detail(
            "internal_error", "cannot format current time",
            fmt::format("{} seconds since 1970 lie outside the years 0000 to 9999", unix_seconds)));
    }
    const sys_seconds time{seconds{unix_seconds}};
    // floor keeps the time of day from going negative before 1970: -1 second falls on 1969-12-31
    // at 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09}", nanos);
        // Trailing zeros go, so 120000000 is written as ".12". A non-zero digit is sure to be
        // found because nanos is not 0.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.';
        out += fraction;
    }
    out += 'Z';
    return out;
}

base::Result<std::string> iso_timestamp_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    // Rounding down keeps the remainder between 0 and 999999999, as the unsigned argument needs.
    const auto whole = floor<seconds>(now);
    return iso_timestamp(whole.time_since_epoch().count(),
                         static_cast<std::uint32_t>((now - whole).count()));
}

base::Result<std::optional<std::string>> dynamic_value(std::string_view name) {
    using Out = std::optional<std::string>;
    // Each name is compared only under its own length, "$" included, so a new name must go under
    // the matching case or it is never found.
    switch (name.size()) {
        case 5:
            if (name == "$guid") return Out(random_uuid_v4());
            break;
        case 9:
            if (name == "$randomIP") return Out(random_ip());
            break;
        case 10:
            if (name == "$timestamp") return Out(unix_seconds_now());
            // The bound is exclusive, so results run from 0 to 1000.
            if (name == "$randomInt") return Out(fmt::format("{}", random_below(1001)));
            break;
        case 11:
            if (name == "$randomUUID") return Out(random_uuid_v4());
            break;
        case 13:
            if (name == "$isoTimestamp") {
                auto text = iso_timestamp_now();
                if (!text) return base::fail(std::move(text.error()));
                return Out(std::move(*text));
            }
            break;
        case 19:
            if (name == "$randomAlphaNumeric") {
                return Out(std::string(1, alphanumeric[random_below(static_cast<std::uint32_t>(alphanumeric.size()))]));
            }
            break;
        default:
            break;
    }
    return Out();
}

}  // namespace kv::vars
