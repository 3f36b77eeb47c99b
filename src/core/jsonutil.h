// JSON helpers shared by readers of outside JSON: case-insensitive key lookup (our readers match
// keys without regard to letter case and ignore unknown ones), typed reads that report a wrong
// type as an error, and the HTML-safe encoding used in API answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace drovelin {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The member named `key`: an exact match first, otherwise the first one equal in ASCII letter
// case. Null when `obj` is not an object or has no such member.
const json* findKey(const json& obj, std::string_view key);

// Reads one JSON value from the front of `text`, ignoring whatever follows it.
Result<json> parseFirstValue(std::string_view text);

// Typed reads of an optional member; a present member of another type is an error.
Outcome readString(const json& obj, std::string_view key, std::string& out);
Outcome readBool(const json& obj, std::string_view key, bool& out);
Outcome readNumber(const json& obj, std::string_view key, double& out);
Outcome readInt(const json& obj, std::string_view key, int64_t& out);

// Compact JSON with "<", ">" and "&" written as \u003c, \u003e and \u0026, so that an answer
// can never be read as markup.
std::string dumpHtmlSafe(const ojson& j, int indent = -1);
std::string dumpHtmlSafe(const json& j, int indent = -1);

}  // namespace drovelin
