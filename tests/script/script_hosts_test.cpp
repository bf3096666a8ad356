#include "script/script_hosts.hpp"
#include "script/script_stop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"

using kv::script::EngineReply;
using kv::script::ScriptHosts;

namespace {

EngineReply run_ok(ScriptHosts& hosts, std::string_view script) {
    auto reply = hosts.run("phase", "", script, "");
    EXPECT_TRUE(reply) << script << ": " << (reply ? "" : reply.error().message);
    return reply ? *reply : EngineReply{};
}

}  // namespace

// One host runs the scripts in turn, each in a fresh global, and reports completions and errors.
TEST(ScriptHosts, RunsScriptsInOneHostWithAFreshGlobalEach) {
    ScriptHosts hosts(KELVANORE_SCRIPT_HOST);
    struct Case {
        std::string_view script;
        EngineReply reply;
    };
    const Case cases[] = {
        {"1 + 2", {true, "3"}},
        {"var leaked = 'é😀'; leaked", {true, "é😀"}},
        {"typeof leaked", {true, "undefined"}},
        {"throw new TypeError('bad')", {false, "TypeError: bad"}},
        {"var x = ;", {false, "SyntaxError: expected expression, got ';'"}},
        {"[1, 2].map(n => n * 2).join()", {true, "2,4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_ok(hosts, c.script), c.reply) << c.script;
    EXPECT_EQ(hosts.host_pids().size(), 1u);
}

// The hosts are the pool's, not a thread's: runs from threads taken in turn (as the blocking
// pool hands out jobs) go to the one idle host, which has their script prepared, and it outlives
// the threads that started it and ran there.
TEST(ScriptHosts, RunsFromThreadsInTurnShareOneHost) {
    ScriptHosts hosts(KELVANORE_SCRIPT_HOST);
    std::vector<pid_t> threads;
    for (int i = 0; i < 4; ++i) {
        std::thread([&] {
            threads.push_back(gettid());
            EXPECT_EQ(run_ok(hosts, "[1, 2].join()"), (EngineReply{true, "1,2"}));
        }).join();
    }
    ASSERT_EQ(hosts.host_pids().size(), 1u);
    const pid_t pid = hosts.host_pids()[0];
    // A parent-death signal tied to one of those threads is sent as the thread is released, which
    // may come after its join: the next run waits until each is gone.
    for (const pid_t tid : threads) {
        EXPECT_TRUE(kv::test::wait_until([tid] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }));
    }
    EXPECT_EQ(run_ok(hosts, "'after'"), (EngineReply{true, "after"}));
    EXPECT_EQ(hosts.host_pids(), std::vector<pid_t>{pid});
}

// A host killed during a run ends that run abnormally (the job that ran it fails); the same
// thread's next run gets a new host and works.
TEST(ScriptHosts, AHostKilledMidRunIsReplaced) {
    ScriptHosts hosts(KELVANORE_SCRIPT_HOST);
    std::atomic<pid_t> first = -1;
    std::thread runner([&] {
        try {
            auto endless = hosts.run("pre-request", "", "eval('for (;;) for (let i = 0; i < 999999; i++) {}')", "");
            ADD_FAILURE() << "the run of a killed host gave a reply";
        } catch (const kv::script::ScriptHostDied& died) {
            EXPECT_STREQ(died.what(), "the script engine stopped unexpectedly");
        }
        EXPECT_EQ(run_ok(hosts, "'after'"), (EngineReply{true, "after"}));
        ASSERT_EQ(hosts.host_pids().size(), 1u);
        EXPECT_NE(hosts.host_pids()[0], first);
    });
    if (!kv::test::wait_until([&] { return !hosts.host_pids().empty(); })) {
        ADD_FAILURE() << "no host started";
        runner.join();
        return;
    }
    first = hosts.host_pids()[0];
    ::kill(first, SIGKILL);
    runner.join();
}

// A stopped run whose host does not answer (here: the process is frozen) ends half a second
// later anyway; the host is killed and the thread's next run gets a new one.
TEST(ScriptHosts, AHostThatIgnoresAStopIsKilledAndReplaced) {
    ScriptHosts hosts(KELVANORE_SCRIPT_HOST);
    kv::script::ScriptStop stop;
    std::atomic<pid_t> first = -1;
    std::thread runner([&] {
        auto stopped = hosts.run("p", "", "eval('for (;;) for (let i = 0; i < 999999; i++) {}')", "", &stop);
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(stopped->stopped);
        EXPECT_EQ(run_ok(hosts, "'after'"), (EngineReply{true, "after"}));
        ASSERT_EQ(hosts.host_pids().size(), 1u);
        EXPECT_NE(hosts.host_pids()[0], first);
    });
    if (!kv::test::wait_until([&] { return !hosts.host_pids().empty(); })) {
        ADD_FAILURE() << "no host started";
        runner.join();
        return;
    }
    first = hosts.host_pids()[0];
    ::kill(first, SIGSTOP);
    stop.stop(kv::script::StopReason::deadline);
    runner.join();
}

// The host holds what it makes across the engine's collections: run in a host that collects
// before every string its own code makes (a shim preloaded by a wrapper), code made at run time
// through each of its roads (a script, direct and global eval, each function constructor, a
// function's source) gives the results it gives without the collections.
TEST(ScriptHosts, WhatTheHostMakesSurvivesACollectionBeforeEachString) {
    kv::test::TempFolder folder;
    const std::filesystem::path wrapper = folder.path() / "host";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\n"
            << "export LD_PRELOAD='" << KELVANORE_COLLECT_BEFORE_STRINGS << "'\n"
            // The shim comes before the sanitizer's runtime in the list of libraries.
            << "export ASAN_OPTIONS=\"verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}\"\n"
            << "exec '" << KELVANORE_SCRIPT_HOST << "' \"$@\"\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ScriptHosts hosts(wrapper);
    struct Case {
        std::string_view script;
        EngineReply reply;
    };
    const Case cases[] = {
        {"for (var i = 0, n = 0; i < 3; i++) n += i; n", {true, "3"}},
        {"var a = 2; eval('a * 21')", {true, "42"}},
        {"(0, eval)('var q = \\'é\\'; q + q')", {true, "éé"}},
        {"var s = 0; for (var i = 0; i < 3; i++) s += eval('i + 1'); s", {true, "6"}},
        {"new Function('a', 'b', 'return a + b')(2, 3)", {true, "5"}},
        {"String(new Function('a', 'for (;;) return a'))", {true, "function anonymous(a\n) {\nfor (;;) return a\n}"}},
        {"Object.getPrototypeOf(function* () {}).constructor('x', 'yield x * 2')(4).next().value", {true, "8"}},
        {"typeof Object.getPrototypeOf(async function () {}).constructor('return 1')().then", {true, "function"}},
        {"new Function('a', 'return a +')", {false, "SyntaxError: expected expression, got '}'"}},
    };
    for (const auto& c : cases) {
        const EngineReply reply = run_ok(hosts, c.script);
        EXPECT_EQ(reply.completed, c.reply.completed) << c.script;
        EXPECT_EQ(reply.text, c.reply.text) << c.script;
    }
}
