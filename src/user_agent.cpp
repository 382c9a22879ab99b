/*
 * Builds the product token by filtering four pieces of text and joining them with fixed
 * punctuation.
 */
#include "user_agent.h"

#include "version.h"

namespace {

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

}  // namespace

std::string product_token(std::string_view version, const SystemInfo& system) {
  return "VelmorDrovask/" + printable(version) + " (" + printable(system.name) + " " +
         printable(system.version) + "; " + printable(system.architecture) + ")";
}

std::string product_token() { return product_token(launcher_version(), system_info()); }
