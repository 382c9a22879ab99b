// The cost of the launcher's log, timed for bench/run: a job-sized burst of lines.
//   drovask_log_burst DIR [LINES]
// Opens the log in DIR (rotating what is there), writes LINES lines (1000 by default) of the
// length a download's line has, and prints the wall time in seconds and per line.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "log.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: drovask_log_burst DIR [LINES]\n");
    return 2;
  }
  int lines = argc == 3 ? std::stoi(argv[2]) : 1000;
  auto start = std::chrono::steady_clock::now();
  if (open_log(argv[1], std::vector<std::string>{"burst"}) == LogOpened::Skipped) {
    std::fprintf(stderr, "drovask_log_burst: no log can be written in %s\n", argv[1]);
    return 1;
  }
  for (int i = 0; i < lines; ++i)
    log_line(
        "download models/gta3.img/file" + std::to_string(i) +
        ".txd: whole, 1048576 bytes on the wire, 2097152 decoded, HTTP 200, 1 try, from byte 0, 0.125 s");
  close_log();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f s, %.2f us a line\n", seconds, seconds * 1e6 / lines);
  return 0;
}
