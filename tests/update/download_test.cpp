// What a try of a whole file comes to, from the facts of its answer, its decoder and its digest,
// as a table.
#include "update/download.h"

#include <gtest/gtest.h>

using update::file_verdict;
using update::FileTry;
using update::FileVerdict;

namespace {

// The rows are easiest to read in groups that differ by one fact. A wrong digest alone gives
// kBroken, since nothing kept could be to blame; with resumed it gives kStartOver, and with
// restarted as well kFailed, so a second fresh start is not granted. A 416 runs likewise:
// kStartOver when resumed, kDamaged once restarted or came_short is also set, and kFailed when no
// bytes were kept.
TEST(DownloadVerdict, EachWayATryOfAWholeFileEnds) {
  const struct {
    const char* name;
    // Facts a row leaves out keep FileTry's defaults, so each row names just what sets its case
    // apart. Designated initializers must follow the order in which FileTry declares its fields,
    // also in a new row.
    FileTry t;
    // Where two facts compete, the row pins which one wins: a 404 alone is kBroken, but with
    // disk_fault it is kLocal, because a local fault says nothing about the server's file.
    FileVerdict verdict;
  } cases[] = {
      {"whole", {.ok = true, .decoded_whole = true}, FileVerdict::kWhole},
      {"whole from kept bytes", {.ok = true, .resumed = true, .decoded_whole = true}, FileVerdict::kWhole},
      {"a digest that fails",
       {.ok = true, .decoded_whole = true, .digest_wrong = true},
       FileVerdict::kBroken},
      {"a digest that fails after kept bytes",
       {.ok = true, .resumed = true, .decoded_whole = true, .digest_wrong = true},
       FileVerdict::kStartOver},
      {"a digest that fails after kept bytes, started over once",
       {.ok = true, .resumed = true, .restarted = true, .decoded_whole = true, .digest_wrong = true},
       FileVerdict::kFailed},
      {"no length, closed early", {.ok = true}, FileVerdict::kCutShort},
      {"a whole answer as announced, short",
       {.ok = true, .whole_as_announced = true},
       FileVerdict::kShortAsAnnounced},
      {"a whole answer as announced, short twice",
       {.ok = true, .came_short = true, .whole_as_announced = true},
       FileVerdict::kDamaged},
      {"a reset", {.passes = true}, FileVerdict::kCut},
      {"a reset after kept bytes", {.passes = true, .resumed = true}, FileVerdict::kCut},
      {"a range that does not start at the kept bytes' end",
       {.status = 206, .resumed = true, .wrong_range = true},
       FileVerdict::kStartOver},
      {"the wrong range again",
       {.status = 206, .resumed = true, .restarted = true, .wrong_range = true},
       FileVerdict::kFailed},
      {"bytes that do not decode after the kept ones",
       {.status = 206, .passes = true, .resumed = true, .content_fault = true},
       FileVerdict::kStartOver},
      {"nothing past the kept bytes", {.status = 416, .resumed = true}, FileVerdict::kStartOver},
      {"nothing past the kept bytes, fetched afresh before",
       {.status = 416, .resumed = true, .restarted = true},
       FileVerdict::kDamaged},
      {"nothing past a whole answer that came short",
       {.status = 416, .resumed = true, .came_short = true},
       FileVerdict::kDamaged},
      {"416 to a request from the first byte", {.status = 416}, FileVerdict::kFailed},
      {"bytes that cannot be the file", {.status = 200, .content_fault = true}, FileVerdict::kBroken},
      {"404", {.status = 404}, FileVerdict::kBroken},
      {"410", {.status = 410}, FileVerdict::kBroken},
      {"403", {.status = 403}, FileVerdict::kFailed},
      {"503, tries left to the policy", {.status = 503, .passes = true}, FileVerdict::kCut},
      {"the disk", {.status = 200, .disk_fault = true}, FileVerdict::kLocal},
      {"the disk, on a 404", {.status = 404, .disk_fault = true}, FileVerdict::kLocal},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which row failed,
  // as all of them share this one line.
  for (const auto& c : cases) EXPECT_EQ(file_verdict(c.t), c.verdict) << c.name;
}

}  // namespace
