// The path rule: which names of a manifest the launcher writes below its game directory. The
// publisher refuses to publish a name the rule refuses.
#pragma once

#include <string_view>

// Whether `name` may be written below the game directory: not empty, no NUL, no leading slash
// or backslash, no colon, and no ".." component ("/" and "\" both separate components).
bool path_allowed(std::string_view name);
