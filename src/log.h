// The launcher's log: one file a player can send, "launcher.log" in
// "Library/Logs/VelmorDrovask" below the user's home folder, and the names of the runs kept
// beside it. One log per process; any thread may write to it at any time.
//
//   launcher.log       this run (and a launcher that another one keeps out of the launcher home)
//   launcher.1.log     the run before, and so on up to
//   launcher.4.log     the oldest run kept
//
// Each line is a local timestamp with milliseconds and the UTC offset, a space and the text:
// "2026-12-16T15:18:26.123+03:00 the text". The user's home folder is written "~"; a line
// break, a tab, a backslash and other control characters in a text are escaped ("\n", "\t",
// "\\", "\x1b"), so one call is always one line. Each line goes to the file with one write(2)
// on an append-only descriptor: a crash or a kill loses nothing written before it.
//
// The log never fails its caller: a folder or file that cannot be made or written, a full disk
// or anything odd at the file's name, leaves the log silent for the rest of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

// The log's folder below the user's home folder.
inline constexpr std::string_view kLogBelowUser = "Library/Logs/VelmorDrovask";
// Runs kept: this one and the four before it.
inline constexpr int kLogRuns = 5;
// A file stops growing here. Ordinary lines stop kLogEndRoom before it: the line that would
// pass that mark is replaced by one saying that the rest of the run's log was dropped, and no
// ordinary line is written after it. The room left is kept for the lines that end the run
// (log_end_line), which a player's report needs most, however much came before them.
inline constexpr std::uint64_t kLogLimit = std::uint64_t{5} << 20;
inline constexpr std::uint64_t kLogEndRoom = 64 << 10;
// A text longer than this is cut, so that no single line can take the room of a whole run.
inline constexpr size_t kLogTextLimit = 16 << 10;

// "launcher.log" for `run` 0, "launcher.<run>.log" for the runs before.
std::string log_file_name(int run);

// `kLogBelowUser` in the user's home folder (user_home.h); none when there is no home folder.
std::optional<std::filesystem::path> log_dir();

enum class LogOpened {
  Fresh,     // the earlier runs moved one name on, and this run's lines begin a new file
  Appended,  // another launcher still writes launcher.log: this run's lines follow its lines
  Skipped,   // no log can be written; every later call does nothing
};

// Opens the log of this process in `dir` (made with its parents when missing) and writes
// `first_lines` to it at once. While another launcher still writes launcher.log, nothing is
// rotated and this run appends to that file; otherwise launcher.4.log is removed, each earlier
// file moves one name on and a fresh launcher.log (mode 0600) is made. Nothing at those names
// is ever followed or opened but a regular file. A log already open in this process is closed
// first. Blocks only while another launcher rotates the same folder.
LogOpened open_log(const std::filesystem::path& dir, std::span<const std::string> first_lines) noexcept;

// Writes one line of `text`, or nothing when no log is open.
void log_line(std::string_view text) noexcept;

// Writes one line of `text` that ends the run or its job, in the room kept for such lines once
// ordinary lines are dropped; nothing when no log is open or the file has reached kLogLimit.
void log_end_line(std::string_view text) noexcept;

// Writes "`what`: " and every message of the error's chain, outermost first.
void log_failure(std::string_view what, const Error& error) noexcept;

// Closes the log; later calls do nothing until the next `open_log`.
void close_log() noexcept;
