#pragma once
// The cURL command importer: a pasted curl command line to one request per URL and segment. Its
// words come from curl_words.hpp, the addresses of its URLs from curl's globbing (curl_glob.hpp);
// here is what each option does to the requests, and the requests made.

#include <string_view>

#include "base/result.hpp"
#include "import/curl_words.hpp"

namespace kv::import {

struct ImportedCollection;

// The command's text to a collection named "curl-import"; every failure is "import_error".
base::Result<ImportedCollection> import_curl(std::string_view text);

}  // namespace kv::import
