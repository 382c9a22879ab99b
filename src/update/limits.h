// Every size and count limit of the update engine, and the ratios its rules compare by, each
// with why it is what it is. The times are in timing.h. Nothing here is changed at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace update {

// --- What a server may send ------------------------------------------------------------------

// The most that the manifest may be: far beyond the manifest of a release of a few hundred
// thousand files, and a bound on what a hostile server can make a start read.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{64} << 20;
// The most that the manifest's signature may be: a detached Ed25519 signature is 64 bytes.
inline constexpr std::uint64_t kSignatureLimit = 64;
// A manifest body held in memory as it comes, at most, unless it said it was larger: beyond
// it, the body waits on disk until it is whole.
inline constexpr std::uint64_t kHeldInMemory = std::uint64_t{1} << 20;
// An ETag or date longer than this is not kept: it would have to travel back in If-Range.
inline constexpr std::size_t kLongestValidator = 512;
// The most redirects an exchange follows before it fails: a CDN's own hop or two, never a loop.
inline constexpr long kMostRedirects = 4;

// --- Connections -----------------------------------------------------------------------------

// At most this many connections to one host over HTTP/1.1, as browsers keep; over HTTP/2 one
// is used.
inline constexpr long kMostConnections = 6;
// Exchanges under way at once with a server that has been seen to speak HTTP/2: its streams
// share a connection, and a far server's round trips are paid this many at a time. libcurl keeps
// each connection within the streams the server allows, and queues what does not fit.
inline constexpr std::size_t kMostStreams = 32;
// Downloads under way at once, at most: kMostStreams over HTTP/2, and Http::room of each server.
inline constexpr std::size_t kParallel = kMostStreams;
// libcurl's receive buffer, one a transfer: each piece it hands over is also a write of the kept
// bytes, and at 64 KiB a fast local gigabyte took a quarter longer.
inline constexpr long kReceiveBuffer = 256 * 1024;
// A server that fails this many files in a start, for reasons that may pass, is left out for
// the rest of it (at once where it is broken for the release).
inline constexpr int kFailuresToLeaveOut = 3;

// --- Memory and files of a download ----------------------------------------------------------

// The decoders of the transfers under way together may hold this much memory: a task whose
// decoder would pass it waits until enough of the others are done, or runs alone.
inline constexpr std::uint64_t kDecodersMemory = std::uint64_t{64} << 20;
// A file of at most this many bytes is decoded into a buffer of its own size, which is all the
// window any of its frames can use: it decodes whatever window its frames declare (the zstd tool
// writes 128 MiB with --long=27 from a pipe, even for 4 bytes), in no more memory than its size.
inline constexpr std::uint64_t kWholeDecodeLimit = std::uint64_t{8} << 20;
// Beyond zstd's worst case for one frame of a file's size: room for the headers and checksums
// of a few more frames, as a publisher may split a file.
inline constexpr std::uint64_t kFrameMargin = 1024;
// Compressed bytes of a try held in memory before they go to the kept file: most files of a
// release are smaller, and come whole in one try without a kept file ever made. A kill loses no
// more than this of a file's progress.
inline constexpr std::size_t kHeldBeforeKept = 64 << 10;
// A file whose compressed form is larger than this comes in ranges: below it one connection
// brings it soon enough, and the ranges would cost more round trips than they save.
inline constexpr std::uint64_t kRangedFrom = std::uint64_t{8} << 20;
// The size of each range but the last: small enough that six of them keep a file of little more
// than kRangedFrom busy on six connections, large enough that a request's round trip is paid
// seldom.
inline constexpr std::uint64_t kRangeSize = std::uint64_t{2} << 20;
// Kept bytes of a ranged file are read back for the decoder this many at a time.
inline constexpr std::size_t kReadBack = 64 << 10;
// What the transfers may take at once beyond the speed limit's rate, after a while of taking
// less: a few of libcurl's pieces, so that the limit holds over seconds, not milliseconds.
inline constexpr std::uint64_t kLimitBurst = 64 * 1024;

// --- Checking the game directory -------------------------------------------------------------

// The size of the read buffer that `sha256_of` uses, one a thread.
inline constexpr std::size_t kReadBuffer = 1 << 20;
// Threads that look at and hash the game directory's files, at most: beyond it a laptop's disk,
// not its cores, sets the pace.
inline constexpr unsigned kMaxThreads = 8;

// --- What the launcher keeps -----------------------------------------------------------------

// The record of files checked, and the journal of a switch: far beyond those of a release of a
// few hundred thousand files; a larger file is not one of ours.
inline constexpr std::size_t kMaxVerifiedBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxJournalBytes = std::size_t{256} << 20;
// The serial file holds decimal digits and a line feed; twenty digits and the line feed hold
// every serial.
inline constexpr std::size_t kSerialLimit = 21;
// The player's thing moved out of a release's way takes the first free of "name (мой).ext",
// "name (мой 2).ext", …: a thousand such names taken means something else is wrong.
inline constexpr int kMostPlayerNames = 1000;

// --- Ratios the rules compare by -------------------------------------------------------------

// Where several servers give the release, one whose transfers bring less than the best
// server's rate divided by this, over Timing::slow_window, gives them up to a faster one.
inline constexpr int kSlowerThanBest = 4;
// Near the end, a transfer moves to a server that has nothing to do only where that pays: with
// kWorthHandingOver of it left, and where the idle server offers this many times its rate.
inline constexpr int kHandOverGain = 2;
inline constexpr std::uint64_t kWorthHandingOver = std::uint64_t{4} << 20;
// How much longer than Timing::network_pause a pause of the wait for the network grows.
inline constexpr int kNetworkPauseGrowth = 10;

}  // namespace update
