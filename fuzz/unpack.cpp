// The zstd decode of a download into a part file, on any body, bounded as a download is.
#include "update/unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "files.h"

using update::Unpacker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Fd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd) return 0;
  // A small signed size, so that the limit is met as often as a damaged frame.
  constexpr std::uint64_t kLimit = 1 << 16;
  Unpacker unpacker(kLimit);
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // In two pieces, as a body arrives, split where the input says.
  size_t split = size > 0 ? data[0] % (size + 1) : 0;
  auto sink = [&](std::string_view piece) { return write_all(fd.get(), piece); };
  auto r = unpacker.feed(body.substr(0, split), sink);
  if (r) r = unpacker.feed(body.substr(split), sink);
  if (r) r = unpacker.finish();
  if (size == 0 && r) __builtin_trap();  // an empty body is never a file
  if (unpacker.decoded() > kLimit) __builtin_trap();
  return 0;
}
