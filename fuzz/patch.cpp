// Decoding a patch against the earlier content, on any bytes: the input's first two bytes say
// how much of the rest is the earlier content, and what follows it is the patch. Bounded as a
// download is; decoded twice, the second time after a reset, which must give the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "update/digest.h"
#include "update/unpack.h"

using update::Sha256;
using update::Unpacker;

namespace {

// A small signed size, so that the limit is met as often as a damaged frame.
constexpr std::uint64_t kLimit = 1 << 16;

struct Outcome {
  bool ok = false;
  std::string digest;
};

Outcome decode(Unpacker& unpacker, std::string_view patch, size_t split) {
  Sha256 digest;
  auto sink = [&](std::string_view piece) -> Result<> {
    digest.update(piece);
    return {};
  };
  // In two pieces, as a body arrives, split where the input says.
  auto r = unpacker.feed(patch.substr(0, split), sink);
  if (r) r = unpacker.feed(patch.substr(split), sink);
  if (r) r = unpacker.finish();
  if (unpacker.decoded() > kLimit) __builtin_trap();
  return {static_cast<bool>(r), digest.hex()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t length = ((static_cast<size_t>(data[0]) << 8) | data[1]) % (rest.size() + 1);
  std::string_view earlier = rest.substr(0, length), patch = rest.substr(length);
  size_t split = patch.empty() ? 0 : data[1] % (patch.size() + 1);
  Unpacker unpacker(kLimit, earlier);
  Outcome first = decode(unpacker, patch, split);
  unpacker.reset();
  Outcome again = decode(unpacker, patch, split);
  if (first.ok != again.ok || (first.ok && first.digest != again.digest)) __builtin_trap();
  if (patch.empty() && first.ok) __builtin_trap();  // an empty body is never a file
  return 0;
}
