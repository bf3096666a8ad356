// Saving a recording's draft through the request-save command while the session that made it
// runs: the draft brings its examples, and the file's other fields stay as they are now.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mock_server.hpp"
#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The request of `path` in a collection reply.
json record_save_request_at(const json& collection, const std::string& path) {
    for (const json& entry : collection.at("requests")) {
        if (entry.at("path") == path) return entry.at("request");
    }
    return nullptr;
}

}  // namespace

TEST(MockRecordingSave, KeepsTheFilesEditsMadeSinceTheRecording) {
    kv::test::TestServer upstream([](const kv::test::TestRequest&) {
        return kv::test::TestResponse{200, {{"Content-Type", "text/plain"}}, "live"};
    });
    kv::test::InProcess app;
    const fs::path root = app.home() / "col";
    kv::test::write_file(root / "collection.yaml", "name: Demo\nmock:\n  upstream: " + upstream.url("") + "\n");
    const std::string old_example = "examples:\n- name: Old\n  status: 404\n";
    kv::test::write_file(root / "users.yaml", "name: Users\nnotes: first\nmethod: GET\nurl: /users/{{id}}\n" + old_example);
    kv::test::write_file(root / "orders.yaml", "name: Orders\nmethod: GET\nurl: /orders/{{id}}\n" + old_example);
    kv::test::write_file(root / "pets.yaml", "name: Pets\nmethod: GET\nurl: /pets\n");
    // An unsaved edit of the page, handed to the session: its save is the page's edit, whole.
    const json pets_edit = {{"name", "Pets"}, {"notes", "unsaved edit"}, {"method", "GET"}, {"url", "/pets"},
                            {"headers", json::object()}, {"auth", nullptr}, {"params", json::object()},
                            {"body", nullptr}, {"examples", json::array()}};
    auto started = app.call("mock_start", {{"root", root.string()}, {"port", 0}, {"environment", nullptr},
                                           {"mode", "passthrough"}, {"record", true},
                                           {"drafts", json::array({{{"path", "pets.yaml"}, {"request", pets_edit},
                                                                    {"savedExamples", json::array()}, {"revision", 0}}})}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::uint64_t session = started.value.at("sessionId");
    const auto port = static_cast<std::uint16_t>(std::stoi(started.value.at("url").get<std::string>().substr(17)));
    for (const char* target : {"/users/3", "/orders/1"}) {
        EXPECT_EQ(kv::test::exchange_raw(port, kv::test::simple_request("GET", target)).status, 200) << target;
    }
    std::map<std::string, json> drafts;
    while (drafts.size() < 3) {
        auto listed = app.call("mock_recordings", {{"sessionId", session}});
        ASSERT_TRUE(listed.ok) << listed.value.dump();
        drafts.clear();
        for (const json& draft : listed.value) drafts[draft.at("path")] = draft;
        if (drafts.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Edited outside after the recording, the route unchanged.
    kv::test::write_file(root / "users.yaml", "name: Users\nnotes: edited outside\nmethod: GET\nurl: /users/{{userId}}\n"
                                              "headers:\n  X-Team: a\n" + old_example);
    kv::test::write_file(root / "orders.yaml", "name: Orders\nnotes: outside\nmethod: GET\nurl: /orders/{{orderId}}\n" + old_example);
    kv::test::write_file(root / "pets.yaml", "name: Pets\nnotes: outside\nmethod: GET\nurl: /pets\n");

    const auto save = [&](const std::string& path, const json& request, const json& expected) {
        auto reply = app.call("request_save", {{"root", root.string()}, {"requestPath", path}, {"request", request},
                                               {"expectedExamples", expected}});
        EXPECT_TRUE(reply.ok) << path << " " << reply.value.dump();
        return record_save_request_at(reply.value, path);
    };
    // The draft saved as it came: the file as it is now, with the recorded example.
    const json users = save("users.yaml", drafts.at("users.yaml").at("request"), drafts.at("users.yaml").at("savedExamples"));
    EXPECT_EQ(users.value("notes", ""), "edited outside");
    EXPECT_EQ(users.at("url"), "/users/{{userId}}");
    EXPECT_EQ(users.at("headers"), (json{{"X-Team", "a"}}));
    ASSERT_EQ(users.at("examples").size(), 2u);
    EXPECT_EQ(users.at("examples")[0].at("name"), "Old");
    EXPECT_EQ(users.at("examples")[1].at("name"), "Recorded 200");
    EXPECT_EQ(users.at("examples")[1].at("body"), "live");
    // A field the user changed in the draft is the user's; the others follow the file.
    json orders_request = drafts.at("orders.yaml").at("request");
    orders_request["notes"] = "mine";
    const json orders = save("orders.yaml", orders_request, drafts.at("orders.yaml").at("savedExamples"));
    EXPECT_EQ(orders.value("notes", ""), "mine");
    EXPECT_EQ(orders.at("url"), "/orders/{{orderId}}");
    EXPECT_EQ(orders.at("examples").size(), 2u);
    // The page's own unsaved edit is saved as the page has it.
    const json pets = save("pets.yaml", pets_edit, json::array());
    EXPECT_EQ(pets.value("notes", ""), "unsaved edit");

    const auto resolved = app.call("mock_resolve_recording", {{"sessionId", session}, {"path", "users.yaml"},
                                                              {"revision", drafts.at("users.yaml").at("revision")}});
    EXPECT_EQ(resolved.value, true);
    EXPECT_TRUE(app.call("mock_stop", {{"sessionId", session}}).ok);
}
