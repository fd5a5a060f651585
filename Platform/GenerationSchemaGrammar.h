#pragma once
// A structured answer's schema in the forms guided generation needs: the GBNF grammar that
// constrains decoding to a JSON object of the schema (so a guided answer that ends always parses),
// the JSON Schema text put into the prompt, and the check of a decoded value against the schema.
//
// The object's properties come in the schema's order; an optional one may be left out; strings are
// JSON strings; an array holds strings, or objects of its element schema, at most its maximum count
// of them. Pure functions; safe from any thread.
#include <nlohmann/json.hpp>

#include <string>

#include "Platform/SystemLanguageModel.h"

namespace murmory::platform::schema_grammar {

// Nested schemas deeper than this are refused (SystemLanguageModelError unsupportedGuide), as are
// negative maximum counts.
inline constexpr int kMaximumDepth = 8;

// The grammar, rule "root" first.
std::string gbnf(const GenerationSchema& schema);
// The schema as JSON Schema, compact.
std::string jsonSchema(const GenerationSchema& schema);
// Whether `value` is an object of the schema: every required property present, nothing else,
// strings where strings belong, arrays within their maximum count.
bool conforms(const nlohmann::json& value, const GenerationSchema& schema);

}  // namespace murmory::platform::schema_grammar
