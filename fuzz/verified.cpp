// The reader of the record of verified files on any bytes, once as they come and once with a
// right checksum put at their end, so that the reader's checks behind the checksum are reached
// too. Whatever it accepts, the writer gives back byte for byte.
#include "update/verified.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "update/digest.h"

using update::Digest;
using update::Sha256;
using update::VerifiedFiles;

namespace {
void round_trip(std::string_view bytes) {
  auto record = VerifiedFiles::decode(bytes);
  if (record && record->encode() != bytes) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  round_trip(bytes);
  if (bytes.size() >= 32) bytes.resize(bytes.size() - 32);
  Sha256 sum;
  if (!sum) return 0;
  sum.update(bytes);
  Digest digest = sum.finish();
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  round_trip(bytes);
  return 0;
}
