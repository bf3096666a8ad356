#pragma once
// Answers from a route's saved examples: the example chosen by its conditions on the incoming
// query and headers, its header values and body rendered as templates, a content type added for
// a body without one.

#include <string_view>

#include "mock/answer.hpp"
#include "mock/route.hpp"
#include "vars/resolve.hpp"
#include "vars/secret_store.hpp"

namespace kv::mock {

// What an example answer reads of the incoming request.
struct ExampleRequest {
    std::string_view target;     // the request target as received, query included
    const HeaderPairs& headers;  // as received, in order
};

// The first example whose `when` holds, else the first example; none for an empty list.
// A query parameter must be present with the same value; a header name compares ignoring
// ASCII case and its value exactly (the last of a repeated header counts).
const model::Example* choose_example(const std::vector<model::Example>& examples, const ExampleRequest& request);

// Fills route.prepared from route.examples: what every answer of each example shares, made once.
// Called whenever the routes are built, so that a reload or a draft change prepares them anew.
void prepare_example_answers(MockRoute& route);

// The answer of the route from its examples, in the session's scopes (from the prepared parts
// when the route has them, the same bytes as built in full). Never fails: no example
// gives the 404 "no_examples", a template error the 500 with its code and message, a body that
// cannot be written as JSON the 500 "mock_error".
MockResponse serve_example(const MockRoute& route, const ExampleRequest& request, const RouteParams& params,
                           const vars::VariableScopes& scopes, const vars::SecretStore& secrets);
// The same answer into `answer`, over what it held and in its room (a request answered at once
// keeps the room of its thread's last answer). Its `route` and `request_path` are the handler's
// to set: they may keep the values of the answer it held.
void serve_example(MockResponse& answer, const MockRoute& route, const ExampleRequest& request,
                   const RouteParams& params, const vars::VariableScopes& scopes, const vars::SecretStore& secrets);

}  // namespace kv::mock
