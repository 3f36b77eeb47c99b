/*
 * Reads, changes and writes the game's JSON files: the mod database, the game's settings and the
 * launcher's record of switched-off mods. RawJson holds a parsed value and keeps number text
 * exactly as read. Parser reads it, and writeValue writes it back with object keys sorted. Every
 * edit follows one path: readFile, parseRawJsonPrefix, a caller's edit callback,
 * writeRawJsonIndented, then replaceThroughTemp, all under gGameFilesMu. modsForServer records the
 * player's mods before switching them off, and modsForSinglePlayer switches the recorded ones back
 * on and then empties the record.
 */
#include "mods/gamemods.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "core/digest.h"
#include "core/files.h"
#include "core/strf.h"
#include "core/unicode.h"
#include "game/detect.h"
#include "platform/sys.h"

namespace drovelin::mods {

namespace {

// Keys of the launcher's own mod and of the server mods, as modPathKey gives them.
constexpr std::string_view kOwnModName = "drovelin";
constexpr std::string_view kOwnModKey = "/mods/drovelin.zip";
// Server mods are keyed as this prefix plus the file name. modsForServer builds its wanted keys
// the same way through modPathKey, so both sides fold alike and compare equal.
constexpr std::string_view kServerModPrefix = "/mods/drovelin/";
// Deep enough for any real file; stops a hostile one from exhausting the stack.
constexpr int kMaxDepth = 1000;

// "/mods/drovelin.zip" does not match, because the prefix needs a slash after "drovelin"; the own
// mod is therefore never taken for a server mod.
bool isServerModKey(std::string_view key) { return key.starts_with(kServerModPrefix); }

// One lock for every edit of the game's files (the mod database, the game's settings and the
// record of switched-off mods). A pass holds it from its first read to its last write, so two
// passes (two UI requests, or a request and a join) never interleave their read-change-write
// cycles and lose one another's changes.
std::mutex gGameFilesMu;

// Writes `data` to a temporary file with a name of its own beside `path` ("<name>.<random>" +
// `suffix`), then renames it over `path`. A name per write means two writers can never share, and
// so never corrupt or strand, one temporary file. On failure the temporary file is deleted; when
// `directOnRenameFailure` is set, a failed rename then writes `path` directly.
Outcome replaceThroughTemp(const fs::path& path, std::string_view data, std::string_view suffix,
                           bool directOnRenameFailure) {
  // The temporary file sits in the same folder as `path`, so the rename stays within one folder.
  fs::path tmp = path;
  const std::string random = randomBytes(8);
  // Eight random bytes give 16 hex digits, e.g. "db.json" becomes "db.json.<16 hex
  // digits>.drovelin.tmp".
  tmp += "." + hexLower(reinterpret_cast<const uint8_t*>(random.data()), random.size()) + std::string(suffix);
  // Errors name the target: the temporary name is different every time and means nothing to a reader.
  if (int err = sys::writeWholeFile(tmp, data, 0644); err != 0) {
    // The error_code overload keeps cleanup from throwing; a failed removal is ignored and the
    // write error is returned.
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(errnoError(strf("write %s", path), err));
  }
  if (int err = sys::replaceFile(tmp, path); err != 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    // The database edits pass false and keep the old file; the record passes true.
    if (!directOnRenameFailure) return fail(errnoError(strf("replace %s", path), err));
    // The direct write is not done in one step, and on its failure only its own error is returned,
    // not the rename's.
    if (int werr = sys::writeWholeFile(path, data, 0644); werr != 0) return fail(errnoError(strf("write %s", path), werr));
  }
  return ok();
}

}  // namespace

// ---- RawJson ---------------------------------------------------------------------------------

RawJson RawJson::boolean(bool b) {
  // Each factory sets only the fields of its kind; the rest keep their defaults, which matters
  // because operator== compares every field.
  RawJson v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The digits are kept as text, so a value such as 1.50 or 1e400 is written back exactly as it was
// read, with no float conversion.
RawJson RawJson::number(std::string text) {
  RawJson v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

RawJson RawJson::string(std::string text) {
  RawJson v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

RawJson RawJson::array() {
  RawJson v;
  v.kind_ = Kind::Array;
  return v;
}

RawJson RawJson::object() {
  RawJson v;
  v.kind_ = Kind::Object;
  return v;
}

// Linear search returning the first member with that key; any non-object gives nullptr.
RawJson* RawJson::find(std::string_view key) {
  if (kind_ != Kind::Object) return nullptr;
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The non-const find only reads, so casting away const here changes nothing.
const RawJson* RawJson::find(std::string_view key) const { return const_cast<RawJson*>(this)->find(key); }

// Replacing in place keeps the member's first position. Because the parser calls set for each
// member, {"a":1,"a":2} becomes one member a = 2.
void RawJson::set(std::string_view key, RawJson value) {
  if (RawJson* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back({std::string(key), std::move(value)});
}

// Members and items are compared in stored order, so two objects with the same members in a
// different order are not equal.
bool RawJson::operator==(const RawJson& o) const {
  return kind_ == o.kind_ && bool_ == o.bool_ && text_ == o.text_ && items_ == o.items_ && members_ == o.members_;
}

// ---- parser ----------------------------------------------------------------------------------

namespace {

// Callers pass only values up to 0x10FFFF that are not surrogates. Example: U+00E9 gives 0xC0|3 =
// 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before any continuation byte is read.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Recursive descent over a borrowed view, so the text must outlive the parser. pos_ is a byte
// offset, and depth goes up by one per array or object level.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<RawJson> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return fail(endError());
    // The top value has depth 0. A value under 1000 containers is still read; one under 1001
    // fails.
    if (depth > kMaxDepth) return fail(errorf("json: nesting deeper than %d at offset %d", kMaxDepth, pos_));
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        auto str = string();
        if (!str) return fail(str.error());
        return RawJson::string(std::move(*str));
      }
      case 't': return literal("true", RawJson::boolean(true));
      case 'f': return literal("false", RawJson::boolean(false));
      // A default RawJson is the null value here.
      case 'n': return literal("null", RawJson());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(unexpected("looking for the beginning of a value"));
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }

 private:
  Error endError() const { return Error("json: unexpected end of input", ErrorKind::InvalidInput); }

  Error unexpected(std::string_view context) const {
    if (pos_ >= s_.size()) return endError();
    return Error(strf("json: invalid character %q %s at offset %d", std::string(1, s_[pos_]), context, pos_),
                 ErrorKind::InvalidInput);
  }

  // Compares byte by byte and does not look at what follows. "tru" at the end gives the end error
  // and "trux" names the x. "truex" yields true and leaves "x" for the caller.
  Result<RawJson> literal(std::string_view word, RawJson v) {
    for (char w : word) {
      if (pos_ >= s_.size()) return fail(endError());
      if (s_[pos_] != w) return fail(unexpected(strf("in literal %s", word)));
      ++pos_;
    }
    return v;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Only called when the current byte is '-' or a digit. A leading zero ends the integer part, so
  // "01" reads "0" and leaves "1" behind, which parseRawJson then rejects. "-0.5e+3" is kept whole
  // as text.
  Result<RawJson> number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return fail(unexpected("in a number"));
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail(unexpected("after a decimal point"));
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(unexpected("in an exponent"));
      while (digit()) ++pos_;
    }
    return RawJson::number(std::string(s_.substr(start, pos_ - start)));
  }

  // With fewer than four bytes left, the rest of the text is consumed and the end error returned.
  // Each digit adds four bits, e.g. "00e9" gives 0xE9. On a bad digit pos_ stays on it, so the
  // message names that character.
  Result<uint32_t> hex4() {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return fail(endError());
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      char c = s_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return fail(unexpected("in a \\u escape"));
    }
    return v;
  }

  // Called with pos_ on the opening quote. Raw control bytes below 0x20 fail, while invalid UTF-8
  // is not an error: each bad byte becomes U+FFFD on its own.
  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return fail(endError());
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail(unexpected("in a string"));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail(endError());
        char e = s_[pos_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            // Skips the 'u'; hex4 then moves past the four digits, which is why this case ends
            // with continue and not the shared ++pos_.
            ++pos_;
            auto cp = hex4();
            if (!cp) return fail(cp.error());
            uint32_t code = *cp;
            if (code >= 0xD800 && code <= 0xDBFF) {
              // A high surrogate counts only with a low one right after it.
              if (s_.substr(pos_).starts_with("\\u")) {
                size_t save = pos_;
                pos_ += 2;
                auto low = hex4();
                if (!low) return fail(low.error());
                if (*low >= 0xDC00 && *low <= 0xDFFF) {
                  code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else {
                  code = kReplacement;
                  // The following escape is not a low surrogate, so pos_ goes back and it is read
                  // on its own.
                  pos_ = save;
                }
              } else {
                code = kReplacement;
              }
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              // A low surrogate without a high one before it also becomes U+FFFD.
              code = kReplacement;
            }
            appendUtf8(out, code);
            continue;
          }
          default: return fail(unexpected("in a string escape"));
        }
        ++pos_;
        continue;
      }
      // A valid raw sequence is copied unchanged.
      size_t n = utf8SequenceLength(s_.substr(pos_));
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Called with pos_ on '['. A trailing comma such as [1,] fails, because value() then meets ']'.
  Result<RawJson> array(int depth) {
    ++pos_;
    RawJson arr = RawJson::array();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      auto item = value(depth + 1);
      if (!item) return fail(item.error());
      arr.items().push_back(std::move(*item));
      skipSpace();
      if (pos_ >= s_.size()) return fail(endError());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      return fail(unexpected("after a list item"));
    }
  }

  // Called with pos_ on '{'. A trailing comma such as {"a":1,} fails at the missing member name.
  Result<RawJson> object(int depth) {
    ++pos_;
    RawJson obj = RawJson::object();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return fail(endError());
      if (s_[pos_] != '"') return fail(unexpected("looking for the beginning of a member name"));
      auto key = string();
      if (!key) return fail(key.error());
      skipSpace();
      if (pos_ >= s_.size()) return fail(endError());
      if (s_[pos_] != ':') return fail(unexpected("after a member name"));
      ++pos_;
      auto item = value(depth + 1);
      if (!item) return fail(item.error());
      obj.set(*key, std::move(*item));
      skipSpace();
      if (pos_ >= s_.size()) return fail(endError());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      return fail(unexpected("after a member value"));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- writer ----------------------------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 end lines for some readers of JSON; they go out escaped.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      continue;
    }
    out.append(s.substr(i, n));
    // Together with the loop's ++i, this moves past the whole sequence.
    i += n - 1;
  }
  out += '"';
}

// With indent, each level gets a new line and two spaces per depth; compact output has no spaces
// at all. Empty containers are always "[]" and "{}".
void writeValue(std::string& out, const RawJson& v, bool indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case RawJson::Kind::Null: out += "null"; return;
    case RawJson::Kind::Bool: out += v.boolValue() ? "true" : "false"; return;
    case RawJson::Kind::Number: out += v.text(); return;
    case RawJson::Kind::String: writeString(out, v.text()); return;
    case RawJson::Kind::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeValue(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case RawJson::Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      // Only pointers are sorted, so the value's stored order is untouched; keys go out in byte
      // order. Example: compact {"b":1,"a":[]} is written as {"a":[],"b":1}.
      std::vector<const RawJsonMember*> sorted;
      sorted.reserve(v.members().size());
      for (const auto& m : v.members()) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](const RawJsonMember* a, const RawJsonMember* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const RawJsonMember* m : sorted) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, m->key);
        out += indent ? ": " : ":";
        writeValue(out, m->value, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Reads the first value and ignores whatever follows it. An edited file is rewritten from this
// value alone, so any bytes after it are dropped.
Result<RawJson> parseRawJsonPrefix(std::string_view text) {
  Parser p(text);
  return p.value(0);
}

// Only whitespace may follow the value, and empty input gives the end-of-input error.
Result<RawJson> parseRawJson(std::string_view text) {
  Parser p(text);
  auto v = p.value(0);
  if (!v) return v;
  p.skipSpace();
  if (!p.atEnd())
    return fail(Error(strf("json: invalid character %q after the top-level value at offset %d",
                           std::string(1, text[p.pos()]), p.pos()),
                      ErrorKind::InvalidInput));
  return v;
}

std::string writeRawJsonIndented(const RawJson& v) {
  std::string out;
  writeValue(out, v, true, 0);
  return out;
}

std::string writeRawJsonCompact(const RawJson& v) {
  std::string out;
  writeValue(out, v, false, 0);
  return out;
}

// ---- file edits ------------------------------------------------------------------------------

namespace {

std::string_view kindName(RawJson::Kind k) {
  switch (k) {
    case RawJson::Kind::Null: return "null";
    case RawJson::Kind::Bool: return "a boolean";
    case RawJson::Kind::Number: return "a number";
    case RawJson::Kind::String: return "a string";
    case RawJson::Kind::Array: return "an array";
    case RawJson::Kind::Object: return "an object";
  }
  // Reached only for a kind the switch does not name.
  return "a value";
}

fs::path userPath(std::string_view userFolder, std::string_view dir, std::string_view file) {
  return sys::pathFromText(userFolder) / sys::pathFromText(dir) / sys::pathFromText(file);
}

fs::path modDbPath(std::string_view userFolder) { return userPath(userFolder, game::kModsDir, game::kModDbFile); }

}  // namespace

namespace {

// editJSONObject without the lock, for passes that already hold it.
Result<bool> editJSONObjectHeld(const fs::path& path, const std::function<bool(RawJson& obj)>& edit) {
  auto data = readFile(path);
  if (!data) {
    if (data.error().kind() == ErrorKind::NotFound) return false;
    return fail(data.error());
  }
  auto parsed = parseRawJsonPrefix(*data);
  if (!parsed) return fail(errorf("%s: %w", path, parsed.error()));
  if (parsed->isNull()) return false;
  if (!parsed->isObject())
    return fail(errorf("%s: %w", path,
                       Error(strf("json: the top-level value is %s, not an object", kindName(parsed->kind())),
                             ErrorKind::InvalidInput)));
  if (!edit(*parsed)) return false;
  if (auto st = replaceThroughTemp(path, writeRawJsonIndented(*parsed), ".drovelin.tmp", false); !st)
    return fail(st.error());
  return true;
}

// Declared here because writeModsOff calls it before its definition.
Outcome writeModsOffHeld(std::string_view userFolder, const std::set<std::string>& names);

}  // namespace

// std::mutex is not recursive, so a thread already holding gGameFilesMu must use
// editJSONObjectHeld instead.
Result<bool> editJSONObject(const fs::path& path, const std::function<bool(RawJson& obj)>& edit) {
  std::lock_guard lock(gGameFilesMu);
  return editJSONObjectHeld(path, edit);
}

// ---- the record ------------------------------------------------------------------------------

fs::path modsOffPath(std::string_view userFolder) {
  return sys::pathFromText(userFolder) / sys::pathFromText(game::kSettingsDir) / sys::pathFromText(game::kOwnSettingsDir) /
         sys::pathFromText(game::kModsOffFile);
}

// Takes no lock; modsForServer and modsForSinglePlayer call it while holding gGameFilesMu. A
// missing file, a top-level null and a missing or null "off" all give an empty set. Null items are
// skipped and empty names dropped, but one non-string item fails the read. Example:
// {"off":["a",null,"","a"]} gives {"a"}.
Result<std::set<std::string>> readModsOff(std::string_view userFolder) {
  std::set<std::string> names;
  fs::path path = modsOffPath(userFolder);
  auto data = readFile(path);
  if (!data) {
    if (data.error().kind() == ErrorKind::NotFound) return names;
    return fail(data.error());
  }
  auto decodeError = [&](const Error& e) { return fail(errorf("%s: %w", path, e)); };
  auto parsed = parseRawJson(*data);
  if (!parsed) return decodeError(parsed.error());
  if (parsed->isNull()) return names;
  if (!parsed->isObject())
    return decodeError(Error(strf("json: the record is %s, not an object", kindName(parsed->kind())), ErrorKind::InvalidInput));
  const RawJson* off = parsed->find("off");
  if (!off || off->isNull()) return names;
  if (!off->isArray())
    return decodeError(Error(strf("json: \"off\" is %s, not a list", kindName(off->kind())), ErrorKind::InvalidInput));
  for (const RawJson& item : off->items()) {
    if (item.isNull()) continue;
    if (!item.isString())
      return decodeError(Error(strf("json: a name in \"off\" is %s, not a string", kindName(item.kind())), ErrorKind::InvalidInput));
    if (!item.text().empty()) names.insert(item.text());
  }
  return names;
}

Outcome writeModsOff(std::string_view userFolder, const std::set<std::string>& names) {
  std::lock_guard lock(gGameFilesMu);
  return writeModsOffHeld(userFolder, names);
}

namespace {

// Writes {"off":[...]}, e.g. {"b","a"} becomes {"off":["a","b"]}; an empty set writes {"off":[]}.
// The parent folders are created first.
Outcome writeModsOffHeld(std::string_view userFolder, const std::set<std::string>& names) {
  // A std::set already iterates in byte order.
  RawJson list = RawJson::array();
  for (const auto& n : names) list.items().push_back(RawJson::string(n));
  RawJson record = RawJson::object();
  record.set("off", std::move(list));
  fs::path path = modsOffPath(userFolder);
  if (auto made = makeDirs(path.parent_path(), 0755); !made) return made;
  return replaceThroughTemp(path, writeRawJsonCompact(record), ".tmp", true);
}

}  // namespace

// Adds a leading '/' when missing and turns backslashes into '/' before folding. For example,
// "mods\Foo.zip" becomes "/mods/Foo.zip" and is then folded.
std::string modPathKey(std::string_view fullpath) {
  std::string key;
  key.reserve(fullpath.size() + 1);
  if (!fullpath.starts_with('/') && !fullpath.starts_with('\\')) key += '/';
  key += fullpath;
  std::replace(key.begin(), key.end(), '\\', '/');
  // The same folding that the mod cache uses to find a server's mod under another letter case,
  // so that the file it reuses is the one switched on here.
  return unicode::foldCase(key);
}

// ---- switching -------------------------------------------------------------------------------

namespace {

// A missing or non-string fullpath gives the key of an empty path.
std::string entryKey(const RawJson& entry) {
  const RawJson* full = entry.find("fullpath");
  return modPathKey(full && full->isString() ? std::string_view(full->text()) : std::string_view());
}

}  // namespace

// The lock is held from the record read to the last write. The own mod and the wanted server mods
// are switched on only where "active" is false; an entry with no "active" is left as it is. Every
// other entry not already false is set false, and the player's own ones among them are remembered
// by entry name. The result is one summary line, or none when nothing changed or the database is
// missing.
Result<std::vector<std::string>> modsForServer(std::string_view userFolder, const std::vector<std::string>& serverModFiles) {
  std::vector<std::string> lines;
  if (userFolder.empty()) return lines;

  std::set<std::string> wanted;
  for (const auto& name : serverModFiles) wanted.insert(modPathKey(std::string(kServerModPrefix) + name));

  std::lock_guard lock(gGameFilesMu);
  auto record = readModsOff(userFolder);
  if (!record) return fail(record.error());

  int switchedOn = 0, switchedOff = 0, own = 0;
  std::optional<Error> recordError;
  auto edited = editJSONObjectHeld(modDbPath(userFolder), [&](RawJson& db) {
    RawJson* mods = db.find("mods");
    if (!mods || !mods->isObject()) return false;
    bool added = false;
    for (auto& [name, entry] : mods->members()) {
      if (!entry.isObject()) continue;
      std::string key = entryKey(entry);
      // The entry name alone is enough, so the own mod stays on wherever its file lies.
      bool on = name == kOwnModName || key == kOwnModKey || wanted.contains(key);
      const RawJson* active = entry.find("active");
      if (on) {
        if (active && active->isBool(false)) {
          entry.set("active", RawJson::boolean(true));
          ++switchedOn;
        }
        continue;
      }
      // A mod the player had already switched off is neither counted nor recorded, so
      // modsForSinglePlayer leaves it off.
      if (active && active->isBool(false)) continue;
      entry.set("active", RawJson::boolean(false));
      ++switchedOff;
      if (!isServerModKey(key)) {
        // Counts every player's mod switched off in this pass; `added` becomes true only for names
        // new to the record.
        ++own;
        if (record->insert(name).second) added = true;
      }
    }
    // The record goes first: a player's mod is never off without being remembered.
    if (added) {
      if (auto w = writeModsOffHeld(userFolder, *record); !w) {
        recordError = w.error();
        // Returning false stops the database from being written; recordError is checked before
        // `edited`, which is then a plain false.
        return false;
      }
    }
    return switchedOn > 0 || switchedOff > 0;
  });
  if (recordError) return fail(errorf("could not write %s: %w", modsOffPath(userFolder), *recordError));
  if (!edited) return fail(edited.error());
  if (switchedOn > 0 || switchedOff > 0)
    lines.push_back(strf("game mods for this server: %d switched on, %d switched off (%d of your own, back when you play alone)",
                         switchedOn, switchedOff, own));
  return lines;
}

// Server mod entries not already false (including those with no "active") are switched off. Other
// entries that are false and named in the record are switched back on, matched by entry name, not
// by key. A missing database counts as no change, and the record is then still emptied.
Result<std::vector<std::string>> modsForSinglePlayer(std::string_view userFolder) {
  std::vector<std::string> lines;
  if (userFolder.empty()) return lines;

  std::lock_guard lock(gGameFilesMu);
  auto record = readModsOff(userFolder);
  if (!record) return fail(record.error());

  int backOn = 0, serverOff = 0;
  auto edited = editJSONObjectHeld(modDbPath(userFolder), [&](RawJson& db) {
    RawJson* mods = db.find("mods");
    if (!mods || !mods->isObject()) return false;
    for (auto& [name, entry] : mods->members()) {
      if (!entry.isObject()) continue;
      const RawJson* active = entry.find("active");
      bool isOff = active && active->isBool(false);
      if (isServerModKey(entryKey(entry))) {
        if (!isOff) {
          entry.set("active", RawJson::boolean(false));
          ++serverOff;
        }
      } else if (isOff && record->contains(name)) {
        entry.set("active", RawJson::boolean(true));
        ++backOn;
      }
    }
    return backOn > 0 || serverOff > 0;
  });
  // On a failed edit the record stays, so a later pass can still bring the mods back.
  if (!edited) return fail(edited.error());
  // The record is rewritten as empty only when it held names, so an empty record costs no write.
  if (!record->empty()) {
    if (auto w = writeModsOffHeld(userFolder, {}); !w)
      return fail(errorf("could not write %s: %w", modsOffPath(userFolder), w.error()));
  }
  if (backOn > 0 || serverOff > 0)
    lines.push_back(strf("game mods for playing alone: %d of your own switched back on, %d server mods switched off", backOn,
                         serverOff));
  return lines;
}

// Two separate edits under one lock: the settings flag is turned from true to false, then the
// entry named "drovelin" is set active when it was false. Neither edit's error is returned; a
// failed or missing file only leaves its line out.
std::vector<std::string> prepareGameMods(std::string_view userFolder) {
  std::vector<std::string> lines;
  if (userFolder.empty()) return lines;

  std::lock_guard lock(gGameFilesMu);
  auto settings = editJSONObjectHeld(userPath(userFolder, game::kSettingsDir, game::kGameSettingsFile), [](RawJson& s) {
    RawJson* flag = s.find(game::kDisableModsAfterUpdate);
    if (!flag || !flag->isBool(true)) return false;
    *flag = RawJson::boolean(false);
    return true;
  });
  if (settings && *settings) lines.push_back("re-enabled BeamNG.drive mods (the game turned them off after an update)");

  auto db = editJSONObjectHeld(modDbPath(userFolder), [](RawJson& d) {
    RawJson* mods = d.find("mods");
    RawJson* own = mods && mods->isObject() ? mods->find(kOwnModName) : nullptr;
    if (!own || !own->isObject()) return false;
    RawJson* active = own->find("active");
    if (!active || !active->isBool(false)) return false;
    *active = RawJson::boolean(true);
    return true;
  });
  if (db && *db) lines.push_back("re-activated the Drovelin mod in the game's mod manager");
  return lines;
}

// Never fails: an error becomes one warning line and the summary lines are logged otherwise.
void gameModsForSinglePlayer(std::string_view userFolder, const LogFn& log) {
  auto lines = modsForSinglePlayer(userFolder);
  if (!lines) {
    log(strf("warning: switching the game's mods back: %v", lines.error()));
    return;
  }
  for (auto& line : *lines) log(std::move(line));
}

// Same as gameModsForSinglePlayer, for the server pass.
void gameModsForServer(std::string_view userFolder, const std::vector<std::string>& serverModFiles, const LogFn& log) {
  auto lines = modsForServer(userFolder, serverModFiles);
  if (!lines) {
    log(strf("warning: switching the game's mods for this server: %v", lines.error()));
    return;
  }
  for (auto& line : *lines) log(std::move(line));
}

}  // namespace drovelin::mods
