// Names on disk as text, and the name equality: the text is valid UTF-8 and equal to the bytes
// when they were valid already; the equality is symmetric and folds only ASCII capitals.
#include <cstdint>
#include <string>
#include <string_view>

#include "data/sa.h"
#include "text.h"

using data::name_equal;

namespace {
bool valid_utf8(std::string_view s) { return to_text(s) == s; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = to_text(bytes);
  if (!valid_utf8(text)) __builtin_trap();
  size_t half = size / 2;
  std::string a = to_text(bytes.substr(0, half)), b = to_text(bytes.substr(half));
  if (name_equal(a, b) != name_equal(b, a)) __builtin_trap();
  if (!name_equal(a, a)) __builtin_trap();
  std::string upper = a;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  if (!name_equal(a, upper)) __builtin_trap();
  return 0;
}
