// The path rule: which names of a manifest the launcher writes below its game directory, and
// which sets of names a player's disk keeps apart. The manifest reader refuses a manifest that
// breaks it before any file is asked for, and the publisher refuses to publish a client folder
// that breaks it before it compresses anything, in the same words.
//
// A Mac's disk (APFS, HFS+) is by default blind to letter case and to Unicode normalization: it
// takes "Models/a.bin" and "models/a.bin", or "é" written as one character and as "e" with a
// combining accent, for one name. Two such names in one release would be one file there, each
// download written over the other. Names are compared as such a disk might compare them, on
// the wider side where the two file systems differ (see name_key).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace update {

// Whether `name` may be written below the game directory: valid UTF-8 without NUL or colon, a
// relative path in its one canonical form ("/" between components, none of them empty, "." or
// ".."; no leading or trailing "/"), no leading backslash, and no ".." between backslashes
// either.
bool path_allowed(std::string_view name);

// The name as a Mac's disk compares it: decomposed (NFD), case-folded with Unicode's full case
// folding ("ß" and "ss", "ẞ" and "SS" alike; "İ" as "i" with a combining dot, "ı" kept apart
// from "i", as outside Turkish), and without the characters Unicode calls default-ignorable
// (HFS+ ignores the zero-width joiners and direction marks among them). Two names with equal
// keys may be one file on a Mac; unequal keys are never one file there. Empty for text that is
// not valid UTF-8.
std::string name_key(std::string_view name);

// Checks the names of one release together, telling the same problem in the same words in
// whatever order the names come: a name that path_allowed refuses fails with "a bad path in the
// manifest: {name}" (the first in byte order); then two names of one key fail with "two names in
// the manifest are one file on a Mac: {name} and {name}"; then a name whose key is a folder of
// another's fails with "a name in the manifest is a folder of another: {name} and {name below
// it}".
Result<> check_names(std::span<const std::string_view> names);

}  // namespace update
