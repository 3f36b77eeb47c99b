#include "core/jsonutil.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "core/strf.h"

namespace drovelin {

const json* findKey(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (asciiEqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

Result<json> parseFirstValue(std::string_view text) {
  // Reading from a stream stops after the first complete value.
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return fail(Error(e.what(), ErrorKind::InvalidInput));
  }
  return j;
}

static Error typeError(std::string_view key, const char* want) {
  return Error(strf("%s: expected %s", key, want), ErrorKind::InvalidInput);
}

Outcome readString(const json& obj, std::string_view key, std::string& out) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(typeError(key, "a string"));
  out = v->get<std::string>();
  return ok();
}

Outcome readBool(const json& obj, std::string_view key, bool& out) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return ok();
  if (!v->is_boolean()) return fail(typeError(key, "true or false"));
  out = v->get<bool>();
  return ok();
}

Outcome readNumber(const json& obj, std::string_view key, double& out) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return ok();
  if (!v->is_number()) return fail(typeError(key, "a number"));
  out = v->get<double>();
  return ok();
}

Outcome readInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = findKey(obj, key);
  if (!v || v->is_null()) return ok();
  if (v->is_number_unsigned()) {  // above INT64_MAX it would wrap to a negative number
    if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return ok();
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return ok();
  } else if (v->is_number_float()) {
    // Whole numbers written with a fraction or exponent ("3.0", "1e3") count; the range is checked
    // before converting, as converting a double outside int64's range is undefined.
    double d = v->get<double>();
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isfinite(d) && d >= -limit && d < limit && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return ok();
    }
  }
  return fail(typeError(key, "an integer"));
}

static std::string escapeMarkup(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// "<", ">" and "&" can only occur inside strings in JSON text, so replacing them in the dumped
// text escapes exactly the string contents.
std::string dumpHtmlSafe(const ojson& j, int indent) {
  return escapeMarkup(j.dump(indent, ' ', false, json::error_handler_t::replace));
}
std::string dumpHtmlSafe(const json& j, int indent) {
  return escapeMarkup(j.dump(indent, ' ', false, json::error_handler_t::replace));
}

}  // namespace drovelin
