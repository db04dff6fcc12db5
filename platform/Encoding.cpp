/*
 * Converts text between code page 1250 and UTF-8 through one iconv loop, and checks UTF-8 by
 * decoding it by hand. The plain conversions throw when iconv has no converter; their OrAsIs forms
 * catch that and return the input bytes unchanged. The check needs no converter.
 */
#include "platform/Encoding.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Converts with iconv; a sequence the target lacks (or an invalid input
// sequence) becomes `replacement` and the conversion goes on after it.
std::string Convert(const char* to, const char* from, std::string_view text, bool utf8Input) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert " + std::string(from));
  std::string out;
  char buf[256];
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1)) {
      // The buffer is full: iconv has already moved in and inLeft past what it converted, so the
      // next round goes on from there.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one input character.
      out += '?';
      // In UTF-8 the lead byte goes with its continuation bytes, so E4 B8 AD, which code page 1250
      // lacks, gives one "?", not three.
      size_t skip = 1;
      if (utf8Input) {
        while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
      }
      in += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string Cp1250ToUtf8(std::string_view text) { return Convert("UTF-8", "CP1250", text, false); }

std::string Utf8ToCp1250(std::string_view text) { return Convert("CP1250", "UTF-8", text, true); }

std::string Utf8ToCp1250OrAsIs(std::string_view text) {
  try {
    return Utf8ToCp1250(text);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

std::string Cp1250ToUtf8OrAsIs(std::string_view text) {
  try {
    return Cp1250ToUtf8(text);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut short is invalid; Utf8Line relies on this when it lengthens its slice byte
    // by byte.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (C1 81 decodes to 0x41, below the minimum 0x80), surrogates and
    // values past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}
