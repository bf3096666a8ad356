// No io thread of the runtime touches the disk: the collection, request, settings and workspace
// commands, a download, a first send through a TLS profile, the mock server's first pass-through
// to one and the folder watcher run with every file and directory call and every thread join of
// the program counted (file_call_probe.cpp), and none of them may come from an io thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "commands/file_call_probe.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::InProcess;

bool kv::test::probe::called_on_io_thread() noexcept { return kv::base::Runtime::on_io_thread(); }

namespace {

json io_thread_request_json(const std::string& name) { return {{"name", name}, {"method", "GET"}, {"url", "http://x"}}; }

bool has_event(InProcess& app, const std::string& name, const std::string& payload) {
    for (const auto& event : app.shell().events()) {
        if (event.name == name && event.payload == payload) return true;
    }
    return false;
}

}  // namespace

TEST(IoThreads, CommandsAndTheWatcherDoTheirFileWorkOffTheIoThreads) {
    InProcess app;
    const fs::path ws = app.home() / "ws";
    fs::create_directories(ws);
    const std::string w = ws.string();
    namespace probe = kv::test::probe;
    probe::reset();

    auto created = app.call("collection_create", {{"root", w}, {"name", "Orders"}});
    ASSERT_TRUE(created.ok) << created.value;
    const std::string root = created.value.at("root");
    const std::vector<std::pair<std::string, json>> calls = {
        {"collection_open", {{"root", root}}},
        {"collection_reload", {{"root", root}}},
        {"collection_meta_save", {{"root", root}, {"meta", {{"name", "Orders 2"}}}}},
        {"request_save", {{"root", root}, {"requestPath", "a.yaml"}, {"request", io_thread_request_json("A")}}},
        {"request_rename", {{"root", root}, {"requestPath", "a.yaml"}, {"name", "B"}}},
        {"request_duplicate", {{"root", root}, {"requestPath", "b.yaml"}}},
        {"request_move", {{"root", root}, {"from", "b.yaml"}, {"to", "moved/b.yaml"}}},
        {"request_delete", {{"root", root}, {"requestPath", "moved/b.yaml"}}},
        {"settings_get", json::object()},
        {"workspace_add", {{"name", "Team"}}},
        {"workspace_add", {{"name", "Here"}, {"root", w}}},
        {"workspace_rename", {{"root", w}, {"name", "There"}}},
        {"workspace_select", {{"root", w}}},
        {"workspace_remove", {{"root", w}}},
        {"workspace_scan", {{"root", w}}},
        {"collections_root_set", {{"root", w}}},
        {"onboarding_use_default", json::object()},
    };
    for (const auto& [command, args] : calls) {
        auto reply = app.call(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << reply.value;
    }
    // A download builds a client of its own, whose driver thread is joined when it goes.
    auto refused = app.call("import_url", {{"url", "http://127.0.0.1:1/api.json"}, {"root", w}});
    EXPECT_FALSE(refused.ok) << refused.value;

    // A change on disk goes through the watcher to an event.
    kv::test::write_file(fs::path(root) / "outside.yaml", "name: O\nmethod: GET\nurl: http://x\n");
    const std::string payload = json{{"path", (fs::path(root) / "outside.yaml").string()}}.dump();
    EXPECT_TRUE(kv::test::wait_until([&] { return has_event(app, "collection:changed", payload); }));

    auto deleted = app.call("collection_delete", {{"root", root}});
    EXPECT_TRUE(deleted.ok) << deleted.value;

    const char* first = probe::first_io_thread_call.load();
    EXPECT_EQ(probe::io_thread_calls.load(), 0) << "first on an io thread: " << (first ? first : "");
    // The probe sees the calls at all: the commands' own file work counts off the io threads.
    EXPECT_GT(probe::other_calls.load(), 50);
}

// The first send through a TLS profile builds the profile's client, which reads its certificate,
// key and CA files and the system's root store: the send still answers, and none of that work
// happens on an io thread.
TEST(IoThreads, AFirstSendThroughATlsProfileReadsItsFilesOffTheIoThreads) {
    InProcess app;
    const fs::path pki_folder = app.home() / "pki";
    fs::create_directories(pki_folder);
    kv::test::TestPki pki(pki_folder);
    kv::test::TlsSetup tls{pki.server_cert_pem, pki.server_key_pem, pki.ca_pem};
    kv::test::TestServer server([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "secure"}; }, tls);
    const fs::path col = app.home() / "col";
    kv::test::write_file(col / "collection.yaml", "name: C\n");
    auto saved = app.call("tls_profile_save", {{"profile", {{"domain", "localhost"}, {"certificatePath", pki.client_cert.string()},
                                                            {"privateKeyPath", pki.client_key.string()},
                                                            {"rootCaPath", pki.ca.string()}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    namespace probe = kv::test::probe;
    probe::reset();

    const json request = {{"name", "r"}, {"method", "GET"}, {"url", server.url("/", "localhost")}};
    for (int round = 0; round < 2; ++round) {
        auto sent = app.call("request_send", {{"root", col.string()}, {"request", request}, {"globals", json::object()},
                                              {"runtime", json::object()}, {"sendId", "s"}});
        ASSERT_TRUE(sent.ok) << sent.value;
        EXPECT_EQ(sent.value["status"], 200) << round << " " << sent.value;
        EXPECT_EQ(sent.value["body"], "secure") << round;
    }
    EXPECT_EQ(app.state().tls_client_cache.lock()->size(), 1u);

    const char* first = probe::first_io_thread_call.load();
    EXPECT_EQ(probe::io_thread_calls.load(), 0) << "first on an io thread: " << (first ? first : "");
    EXPECT_GT(probe::other_calls.load(), 0);
}

// The mock server's pass-through to an upstream with a TLS profile builds the profile's client at
// its first request: the answer comes back from the upstream, and no io thread reads the files.
TEST(IoThreads, AMockPassThroughToATlsProfileReadsItsFilesOffTheIoThreads) {
    InProcess app;
    const fs::path pki_folder = app.home() / "pki";
    fs::create_directories(pki_folder);
    kv::test::TestPki pki(pki_folder);
    kv::test::TlsSetup tls{pki.server_cert_pem, pki.server_key_pem, pki.ca_pem};
    kv::test::TestServer upstream([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "from upstream"}; },
                                  tls);
    auto saved = app.call("tls_profile_save", {{"profile", {{"domain", "localhost"}, {"certificatePath", pki.client_cert.string()},
                                                            {"privateKeyPath", pki.client_key.string()},
                                                            {"rootCaPath", pki.ca.string()}}}});
    ASSERT_TRUE(saved.ok) << saved.value;
    const fs::path col = app.home() / "mocked";
    kv::test::write_file(col / "collection.yaml", "name: M\nmock:\n  upstream: " + upstream.url("/", "localhost") + "\n");
    auto started = app.call("mock_start", {{"root", col.string()}, {"port", 0}, {"environment", nullptr}, {"mode", "hybrid"},
                                           {"record", false}});
    ASSERT_TRUE(started.ok) << started.value;
    const std::string mock_url = started.value.at("url");
    // The send to the mock prepares the program's default client before counting starts.
    const json warm = {{"name", "w"}, {"method", "GET"}, {"url", "http://127.0.0.1:1/"}};
    app.call("request_send", {{"root", col.string()}, {"request", warm}, {"globals", json::object()},
                              {"runtime", json::object()}, {"sendId", "w"}});
    namespace probe = kv::test::probe;
    probe::reset();

    const json request = {{"name", "r"}, {"method", "GET"}, {"url", mock_url + "/anything"}};
    for (int round = 0; round < 2; ++round) {
        auto sent = app.call("request_send", {{"root", col.string()}, {"request", request}, {"globals", json::object()},
                                              {"runtime", json::object()}, {"sendId", "s"}});
        ASSERT_TRUE(sent.ok) << sent.value;
        EXPECT_EQ(sent.value["status"], 200) << round << " " << sent.value;
        EXPECT_EQ(sent.value["body"], "from upstream") << round;
    }
    app.call("mock_stop", {{"sessionId", started.value.at("sessionId")}});

    const char* first = probe::first_io_thread_call.load();
    EXPECT_EQ(probe::io_thread_calls.load(), 0) << "first on an io thread: " << (first ? first : "");
}
