/*
 * Implements the printf-style formatter declared in strf.h, along with the text helpers it relies
 * on. vstrf scans the format once and copies plain bytes. It parses each %-directive into a
 * VerbFlags and passes it, with the next FmtArg, to formatOne. formatOne picks a rendering by verb
 * and argument type: numbers go through a fmt format string built by fmtSpec, while other texts
 * are padded here by pad. Arguments are consumed strictly left to right, and mismatches become
 * visible markers such as %!d(BADTYPE) rather than failures.
 */
#include <algorithm>
#include "core/strf.h"

#include <fmt/format.h>

#include "platform/sys.h"

namespace drovelin {

// A path's text is stored in owned_ so the converted string outlives the argument. s() reads
// owned_ whenever it is non-empty, so s_ only matters for an empty path.
FmtArg::FmtArg(const std::filesystem::path& p) : type_(Type::Str), owned_(sys::pathText(p)) {
  if (owned_.empty()) s_ = "";
}

namespace {

// One directive's modifiers as written in the format. flags holds any of -+# 0 in the order seen,
// duplicates kept. width and precision keep their digits as text so they can be pasted straight
// into an fmt spec.
struct VerbFlags {
  std::string flags;
  std::string width;
  std::string precision;  // with the leading '.'
  bool hasPrecision = false;
};

// fmt format text for printf-style flags; `type` is fmt's presentation letter.
std::string fmtSpec(const VerbFlags& sp, char type, bool numeric) {
  std::string out = "{:";
  bool left = sp.flags.find('-') != std::string::npos;
  if (left) out += '<';
  if (numeric && sp.flags.find('+') != std::string::npos) out += '+';
  else if (numeric && sp.flags.find(' ') != std::string::npos) out += ' ';
  if (sp.flags.find('#') != std::string::npos && numeric) out += '#';
  if (!left && numeric && sp.flags.find('0') != std::string::npos) out += '0';
  out += sp.width;
  if (sp.hasPrecision) out += sp.precision;
  if (type) out += type;
  out += '}';
  return out;
}

// Pads the texts fmt does not format here (strings, bools, durations, shortest floats). Spaces go
// on the left, or on the right with the - flag. The text is never truncated.
std::string pad(std::string s, const VerbFlags& sp) {
  if (sp.width.empty()) return s;
  size_t w = std::stoul(sp.width);
  // Width counts characters, not bytes: count UTF-8 lead bytes.
  size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx and every other byte starts a character, so the
  // three bytes C2 B5 73 ("µs") count as 2.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars >= w) return s;
  std::string fill(w - chars, ' ');
  return sp.flags.find('-') != std::string::npos ? s + fill : fill + s;
}

std::string shortestFloat(double d) {
  // Like Go's %v for float64: the shortest text that reads back as the same number.
  return fmt::format("{}", d);
}

// Renders one argument. Every verb/type pair not handled falls out of the switch to the BADTYPE
// marker, e.g. %t with an integer gives "%!t(BADTYPE)".
std::string formatOne(char verb, const VerbFlags& sp, const FmtArg& a) {
  using T = FmtArg::Type;
  switch (verb) {
    case 'v': case 's': case 'w':
      switch (a.type()) {
        case T::Str: case T::Err: {
          std::string_view s = a.s();
          // For strings, the precision is the maximum number of bytes kept, applied before
          // padding.
          if (sp.hasPrecision) s = s.substr(0, std::stoul(sp.precision.substr(1)));
          return pad(std::string(s), sp);
        }
        case T::Int: return fmt::format(fmt::runtime(fmtSpec(sp, 'd', true)), a.i());
        case T::Uint: return fmt::format(fmt::runtime(fmtSpec(sp, 'd', true)), a.u());
        case T::Float:
          // With a precision, %v uses fmt's general format, e.g. "%.3v" of 3.14159 gives "3.14".
          // Without one, the shortest round-trip text is padded by hand.
          if (sp.hasPrecision) return fmt::format(fmt::runtime(fmtSpec(sp, 'g', true)), a.d());
          return pad(shortestFloat(a.d()), sp);
        case T::Bool: return pad(a.b() ? "true" : "false", sp);
        case T::Dur: return pad(durationText(Duration(a.i())), sp);
      }
      break;
    case 'd':
      // Under %d a duration prints its nanosecond count, whereas %v gives the "1m0s" form.
      if (a.type() == T::Int || a.type() == T::Dur) return fmt::format(fmt::runtime(fmtSpec(sp, 'd', true)), a.i());
      if (a.type() == T::Uint) return fmt::format(fmt::runtime(fmtSpec(sp, 'd', true)), a.u());
      break;
    case 'x': case 'X': {
      char t = verb;
      if (a.type() == T::Int) return fmt::format(fmt::runtime(fmtSpec(sp, t, true)), a.i());
      if (a.type() == T::Uint) return fmt::format(fmt::runtime(fmtSpec(sp, t, true)), a.u());
      if (a.type() == T::Str || a.type() == T::Err) {
        std::string out;
        // Strings print as two hex digits per byte, with the case following the verb: "%x" of "Hi"
        // gives "4869".
        for (unsigned char c : a.s()) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return pad(out, sp);
      }
      break;
    }
    case 'f': case 'F': case 'e': case 'g': {
      VerbFlags s2 = sp;
      // Without a precision, f, F and e get ".6" as in printf, e.g. "%f" of 1.5 gives "1.500000".
      // g is left to fmt's default. Integer arguments are converted to double, and F is passed to
      // fmt as f.
      if (!s2.hasPrecision && verb != 'g') { s2.hasPrecision = true; s2.precision = ".6"; }
      double v = a.type() == T::Float ? a.d() : a.type() == T::Int ? double(a.i()) : a.type() == T::Uint ? double(a.u()) : 0;
      if (a.type() == T::Float || a.type() == T::Int || a.type() == T::Uint)
        return fmt::format(fmt::runtime(fmtSpec(s2, verb == 'F' ? 'f' : verb, true)), v);
      break;
    }
    case 't':
      if (a.type() == T::Bool) return pad(a.b() ? "true" : "false", sp);
      break;
    case 'q':
      if (a.type() == T::Str || a.type() == T::Err) return pad(quote(a.s()), sp);
      break;
    default:
      break;
  }
  return fmt::format("%!{}(BADTYPE)", verb);
}

}  // namespace

// Stray or incomplete directives never throw. A trailing % or modifiers with no verb end the
// output with %!(NOVERB). A directive past the last argument writes %!v(MISSING) and consumes
// nothing. Unused arguments add a single %!(EXTRA) at the end.
std::string vstrf(std::string_view f, std::span<const FmtArg> args, const Error** cause) {
  std::string out;
  // Only a capacity hint, guessing 16 output bytes per argument.
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') { out += c; continue; }
    if (i + 1 >= f.size()) { out += "%!(NOVERB)"; break; }
    // %% is a literal percent and takes no argument.
    if (f[i + 1] == '%') { out += '%'; ++i; continue; }
    VerbFlags sp;
    size_t j = i + 1;
    while (j < f.size() && std::string_view("-+# 0").find(f[j]) != std::string_view::npos) sp.flags += f[j++];
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.width += f[j++];
    if (j < f.size() && f[j] == '.') {
      sp.hasPrecision = true;
      sp.precision = ".";
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') sp.precision += f[j++];
      // A bare dot means precision zero, as in printf.
      if (sp.precision == ".") sp.precision = ".0";
    }
    if (j >= f.size()) { out += "%!(NOVERB)"; break; }
    char verb = f[j];
    // i now points at the verb, so the loop's ++i resumes right after it.
    i = j;
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FmtArg& a = args[next++];
    // Only the first %w error is recorded as the cause. Later ones are still formatted but not
    // recorded.
    if (verb == 'w' && cause && !*cause && a.err()) *cause = a.err();
    out += formatOne(verb, sp, a);
  }
  if (next < args.size()) out += "%!(EXTRA)";
  return out;
}

// Escapes quote, backslash and ASCII controls, checks every multi-byte UTF-8 sequence, and keeps
// printable non-ASCII characters unchanged. Example: the bytes 61, 0A, FF become "a\n\xff", quotes
// included.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Without this, F5..FF would fall into the three-byte branch above.
    if (c >= 0xF5) len = 0;
    uint32_t cp = 0;
    bool good = len > 0 && i + len <= s.size();
    if (good) {
      // Keeps the lead byte's payload bits: 0xFF >> 3 = 0x1F for a two-byte lead, 0x0F for three
      // bytes, 0x07 for four.
      cp = c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) { good = false; break; }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Rejects overlong three- and four-byte forms, values above U+10FFFF, and UTF-16 surrogates.
      if (good && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
        good = false;
    }
    // Only the lead byte is escaped and the following bytes are examined again on their own, so a
    // truncated sequence yields one \x per byte.
    if (!good) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // C1 controls and the line/paragraph separators are not printable.
    if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // Code points above FFFF need the eight-digit \U form.
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Below one second, writes nanoseconds, microseconds or milliseconds; from one second up, writes
// h/m/s. The fraction of the last unit has trailing zeros trimmed. Example: 3723500000000 ns is
// 3723 s with fraction .5, giving "1h2m3.5s", and 1500000 ns gives "1.5ms".
std::string durationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude does not
  // fit in int64.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Digits after the point of v / 10^prec, trailing zeros removed; returns the whole part.
    std::string f;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), char('0' + digit));
      v /= 10;
    }
    digits = print ? "." + f : "";
    return v;
  };
  std::string digits;
  if (u < 1000000000ull) {
    int prec = 0;
    const char* unit;
    if (u < 1000) { unit = "ns"; }
    else if (u < 1000000) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    uint64_t whole = frac(u, prec, digits);
    out = std::to_string(whole) + digits + unit;
  } else {
    uint64_t whole = frac(u, 9, digits);  // whole seconds
    uint64_t secs = whole % 60, mins = (whole / 60) % 60, hours = whole / 3600;
    out = std::to_string(secs) + digits + "s";
    // Minutes appear once the total reaches a minute, even when they are zero, so 3600 s becomes
    // "1h0m0s".
    if (whole >= 60) out = std::to_string(mins) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes outside A-Z must match exactly, so non-ASCII letters in different cases compare unequal.
// Sizes are compared first because the three-iterator std::equal reads as many bytes of b as a
// has.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return l(x) == l(y); });
}

// Thresholds are powers of two, checked from the largest down. For example, 1536 gives "2 KB"
// after %.0f rounding, and negative values fall through to the byte form.
std::string humanBytes(int64_t n) {
  if (n >= (int64_t(1) << 30)) return fmt::format("{:.2f} GB", double(n) / double(int64_t(1) << 30));
  if (n >= (int64_t(1) << 20)) return fmt::format("{:.1f} MB", double(n) / double(int64_t(1) << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", double(n) / 1024.0);
}

}  // namespace drovelin
