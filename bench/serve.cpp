// The test server as a program, for benchmarks that need a server which honours ranges, cuts or
// throttles (python's http.server does neither):
//   bench_serve DIR URL_FILE [--rate BYTES_PER_SECOND] [--total-rate BYTES_PER_SECOND]
//               [--cut-first BYTES] [--delay MILLISECONDS] [--prefix PATH] [--encoding NAME]
// Serves every file below DIR at PATH/<name> (PATH is /files unless given), writes its base URL
// to URL_FILE once it listens, and answers GET /sent with the body bytes sent so far. --rate
// throttles each answer, --total-rate all of them together (one slow link), --delay holds every
// answer back as a far server's round trip does, --encoding sends every body as it lies under that
// Content-Encoding (a gzip bomb put there as the manifest). Runs until killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_serve DIR URL_FILE [--rate BYTES] [--total-rate BYTES] [--cut-first BYTES]\n"
                 "                   [--delay MILLISECONDS] [--prefix PATH] [--encoding NAME]\n");
    return 2;
  }
  fs::path dir = argv[1], url_file = argv[2];
  Answer first, rest;
  std::uint64_t total_rate = 0;
  std::string prefix = "/files";
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--prefix") {
      prefix = value;
      continue;
    }
    if (option == "--encoding") {
      first.encoding = rest.encoding = value;
      continue;
    }
    std::uint64_t number = std::stoull(value);
    if (option == "--rate") first.rate = rest.rate = number;
    else if (option == "--total-rate") total_rate = number;
    else if (option == "--cut-first") first.cut_after = number;
    else if (option == "--delay")
      first.meanwhile =
          rest.meanwhile = [number] { std::this_thread::sleep_for(std::chrono::milliseconds(number)); };
  }
  TestServer server;
  server.limit_rate(total_rate);
  // Each answer's head and body go out in two writes: with Nagle's algorithm the body of a
  // small file would wait for the client's delayed acknowledgement, 40 ms a request on a kept
  // connection, which both the launcher and its peers would measure instead of themselves.
  server.raw().set_tcp_nodelay(true);
  server.raw().Get("/sent", [&](const httplib::Request&, httplib::Response& res) {
    std::uint64_t sent = 0;
    for (const auto& l : server.log()) sent += l.sent;
    res.set_content(std::to_string(sent) + "\n", "text/plain");
  });
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string path = prefix + "/" + fs::relative(entry.path(), dir).generic_string();
    server.put(path, slurp(entry.path()));
    server.answer(path, {first, rest});
  }
  server.start();
  spit(url_file, server.url());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
