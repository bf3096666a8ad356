// kelvanore_bench: every bench of bench/*.cpp in one program. Started under the name bench_<name>
// (the links the build makes beside it), it runs that bench with all its arguments; started under
// any other name, it runs the bench its first argument names with the arguments after it. With
// neither, it lists the benches and exits with 2.

#include <cstdio>
#include <string_view>

#include "bench_list.hpp"

int main(int argc, char** argv) {
    std::string_view started = argc > 0 ? argv[0] : "";
    if (const auto slash = started.rfind('/'); slash != std::string_view::npos) started.remove_prefix(slash + 1);
    if (started.starts_with("bench_")) {
        started.remove_prefix(6);
        for (const kv::bench::Listed& bench : kv::bench::listed) {
            if (started == bench.name) return bench.main(argc, argv);
        }
    }
    if (argc > 1) {
        for (const kv::bench::Listed& bench : kv::bench::listed) {
            if (std::string_view(argv[1]) == bench.name) return bench.main(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "usage: kelvanore_bench NAME [ARGUMENTS...], or a link bench_NAME to it; the benches:\n");
    for (const kv::bench::Listed& bench : kv::bench::listed) std::fprintf(stderr, "  %s\n", bench.name);
    return 2;
}
