// The zstd decode of a download into a part file, on any body.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto r = unpack(std::string_view(reinterpret_cast<const char*>(data), size), fd);
  if (size == 0 && r) __builtin_trap();  // an empty body is never a file
  ::close(fd);
  return 0;
}
