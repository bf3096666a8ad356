#pragma once
// The request that the benchmarks write and read: every part a real request file tends to have
// (notes, headers, auth, params, a structured body, two examples, a capture and a script).

#include <string>

#include "model/request.hpp"

namespace kv::bench {

inline model::Request typical_request(int i) {
    using namespace kv::model;
    using kv::base::Value;
    using kv::base::ValueList;
    using kv::base::ValueMap;
    Request r;
    r.name = "Create user " + std::to_string(i);
    r.notes = "Creates a user.\nNeeds an admin token.";
    r.method = i % 3 ? Method::post : Method::get;
    r.url = "{{base}}/users/" + std::to_string(i) + "?expand=roles";
    r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"X-Request-Id", "{{$guid}}"}};
    r.auth = BearerAuth{"{{token}}"};
    r.params = {{"page", "1"}, {"limit", "50"}};
    r.body = Value{ValueMap{{"name", "Ada"}, {"age", 36}, {"admin", false}, {"tags", ValueList{"a", "b"}},
                            {"address", ValueMap{{"city", "Zürich"}, {"zip", "8000"}}}}};
    r.examples = {Example{"Created", 201, {{"Content-Type", "application/json"}},
                          Value{ValueMap{{"id", i}, {"state", "new"}}}, std::nullopt},
                  Example{"Slow", 503, {}, Value{"busy"}, When{{{"mode", "slow"}}, {}}}};
    r.capture = {{"userId", "$.id"}};
    r.script.post_response = "pm.test('created', () => {\n  pm.expect(res.status).to.eql(201);\n});\n";
    return r;
}

}  // namespace kv::bench
