#include "quote.h"

#include "printable.h"

// Decodes the UTF-8 sequence at the front of s into r and returns its
// length, or 0 if the front byte does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
static size_t decodeUtf8(std::string_view s, char32_t& r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) {
    r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xBF))
      return 0;
    r = r << 6 | (b(i) & 0x3F);
  }
  return len;
}

static void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hex[(v >> shift) & 0xF];
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    size_t len = decodeUtf8(s, r);
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.data(), len);
    } else {
      switch (r) {
        // clang-format off
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // clang-format on
        default:
          if (r < 0x20 || r == 0x7F)
            appendHex(out, "\\x", r, 2);
          else if (r < 0x10000)
            appendHex(out, "\\u", r, 4);
          else
            appendHex(out, "\\U", r, 8);
      }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}
