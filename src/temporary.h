// The one form of name of every temporary file the launcher makes, and the sweep that removes
// the temporaries that a run ended by a kill, a crash or a closed window left behind; and the
// form of a verified file that waits for its release to land (update/stage.h).
//
// A temporary is named ".<hint>.<eight characters of a-z and 0-9>:part", the hint being the
// file name of the file it is to become. A staged file is named ".<hint>.<32 characters of
// 0-9 and a-f>:staged", and a file of the installed release that a switch sets aside until the
// new release stands whole ".<hint>.<32 characters of 0-9 and a-f>:old". A colon never appears in a name that
// the manifest may list, so no game file can take either form, and a user's file rarely does.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

inline constexpr std::string_view kTemporarySuffix = ":part";
inline constexpr std::string_view kStagedSuffix = ":staged";
inline constexpr std::string_view kOldSuffix = ":old";
inline constexpr size_t kStagedKeyLength = 32;

// The hint for a temporary of the file named `file_name`: the name itself, or as much of it as
// leaves the whole temporary name within 255 bytes (cut between UTF-8 characters).
std::string temporary_hint(std::string_view file_name);

// The staged name of the file named `file_name` under `key` (kStagedKeyLength characters of
// 0-9 and a-f), within 255 bytes as a temporary's; and whether a name has that form.
std::string staged_name(std::string_view file_name, std::string_view key);
bool is_staged(std::string_view name);

// The same for a file set aside by a switch (release_switch.h), under a key of the same form.
std::string old_name(std::string_view file_name, std::string_view key);
bool is_old(std::string_view name);

// A temporary name for the file named `file_name`, with eight fresh random characters.
std::string temporary_name(std::string_view file_name);

// Whether the file name `name` has the form of a temporary. Its hint, when it has.
bool is_temporary(std::string_view name);
std::string_view hint_of(std::string_view temporary);

// Marks the temporary just created and open at `fd` as a live run's: the sweep passes it over
// while this descriptor (or a copy of it) stays open. The mark goes with the process however
// it ends. False when a sweep took the file between its creation and the mark: it is removed,
// or about to be, and the caller makes another. Where the file system has no locks, the file
// is taken unmarked.
bool claim_temporary(int fd);

enum class SweepDepth {
  TopLevel,
  Recursive,  // and every folder below, never entered through a symbolic link
};

// Removes from the folder `dir` every entry that has the form of a temporary and is a regular
// file or a symbolic link: never a folder, and a link itself, never what it names. With
// `only_of`, only the temporaries of those file names go. A temporary that a live run is still
// writing (it holds a lock on it) stays, and so does one that cannot be opened to tell (another
// user's, whose own launcher sweeps it). `dir` itself may be reached through a link. Nothing
// is reported: what cannot be listed or removed stays, and the next sweep tries again. Without
// `only_of`, the files a switch set aside go too: the caller sweeps once no switch's journal
// needs them.
//
// Gives the number of staged files it passed over, which it keeps: a later start may use them.
size_t sweep_temporaries(const std::filesystem::path& dir, SweepDepth depth = SweepDepth::TopLevel,
                         std::initializer_list<std::string_view> only_of = {});

// Removes every staged file (or link of that form) below `dir` as the sweep removes temporaries,
// once nothing waits for them any more.
void sweep_staged(const std::filesystem::path& dir);
