/*
 * Copies bytes into a string in one pass, keeping well-formed UTF-8 as it is and putting a
 * replacement character where a sequence breaks.
 */
#include "text.h"

std::string to_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // How many continuation bytes follow, and the range the first of them must lie in.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t j = i + 1;
    // A byte that cannot lead a sequence (80 to C1, F5 to FF) leaves `need` at 0 and is replaced
    // alone.
    bool complete = need > 0;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        complete = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[j]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
        complete = false;
        break;
      }
    }
    if (complete) out.append(s, i, j - i);
    else out += "\xEF\xBF\xBD";
    // The byte that broke a sequence is not consumed but judged afresh: E2 82 41 gives one U+FFFD,
    // then "A".
    i = j;
  }
  return out;
}
