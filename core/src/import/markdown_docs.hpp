#pragma once
// The Markdown documentation of a collection.

#include <string>

#include "base/value.hpp"
#include "model/collection.hpp"

namespace kv::import {

// The Markdown document: title, notes, variables (keychain values by their key only),
// environment names, then the requests grouped by folder (top level first as "Requests", then
// the folders in byte order), each with its method, name, URL, notes, query, headers, kind of
// auth, body, form fields, captures and examples. Nothing is escaped. Cannot fail.
std::string export_markdown_docs(const model::Collection& collection);

// The body block of a structured value: an array or object in its JSON form as two-space JSON
// with keys in byte order in a json fence; a text as it is, anything else (a mapping with a key
// that is not text included) as trimmed YAML, in a plain fence.
void write_body_block(std::string& out, const base::Value& body);

}  // namespace kv::import
