#pragma once
// Whether a script is running in one of the program's script hosts, seen from outside: the host
// process that runs a busy loop uses processor time, idle ones do not. Tests that stop or cancel
// a running script wait for this before they do, so that the stop meets the script at work
// rather than before it started.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "script/script_hosts.hpp"
#include "support/wait_until.hpp"

namespace kv::test {

// Runs a script of nothing through the shared pool, so that an idle host is there: a run started
// next goes to it rather than to a host started for it, whose start-up would count as work.
inline void start_a_script_host() { static_cast<void>(kv::script::ScriptHosts::shared().run("warm", "", "0", "")); }

// The processor time (user and system, in clock ticks) each host of the shared pool has used.
inline std::map<pid_t, unsigned long long> script_host_cpu_ticks() {
    std::map<pid_t, unsigned long long> ticks;
    for (const pid_t pid : kv::script::ScriptHosts::shared().host_pids()) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command's name, which is in parentheses and may hold spaces:
        // state is the third field, utime and stime the 14th and 15th.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        ticks[pid] = utime + stime;
    }
    return ticks;
}

// True once `count` hosts have each used a tenth of a second of processor time more than in
// `before` (a host started since counts from nothing): as many scripts are at work. False when
// they are not within the generous wait.
inline bool wait_for_busy_script_hosts(const std::map<pid_t, unsigned long long>& before, std::size_t count = 1) {
    const unsigned long long tenth = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)) / 10;
    return wait_until([&] {
        std::size_t busy = 0;
        for (const auto& [pid, now] : script_host_cpu_ticks()) {
            const auto was = before.find(pid);
            if (now >= (was == before.end() ? 0 : was->second) + tenth) ++busy;
        }
        return busy >= count;
    });
}

}  // namespace kv::test
