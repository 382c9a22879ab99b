#include "path_rule.h"

bool path_allowed(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // A NUL would end the name early for the operating system and for the URL alike.
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    if (name.substr(start, sep - start) == "..") return false;
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}
