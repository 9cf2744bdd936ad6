/*
 * Builds the floods that a test drives each client through. Each entry sets head bytes and a
 * repeated piece on a FakeReply. FakeHttpServer::answer sends that piece until the flood limit is
 * reached, the client stops reading or the server stops.
 */
#include "support/hostile_replies.h"

#include <sys/resource.h>

#include <limits>

namespace {

constexpr const char* kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// Enough to take a client without bounds far past kHostileReplyGrowthBound,
// and no further: the test machine is shared.
constexpr size_t kGrowingFloodLimit = 512u << 20;

FakeReply flood(std::string verbatim, std::string piece, size_t limit) {
  FakeReply reply;
  reply.verbatim = std::move(verbatim);
  reply.flood = std::move(piece);
  reply.flood_limit = limit;
  return reply;
}

}  // namespace

std::vector<HostileReply> hostile_replies() {
  // The last entry uses no byte cap, since its pieces are each bounded and only the client's
  // deadline should end it.
  const size_t unlimited = std::numeric_limits<size_t>::max();
  return {
      {"a chunk extension that never ends",
       flood(std::string(kChunkedHead) + "1;x=", std::string(65536, 'a'), kGrowingFloodLimit)},
      {"a trailer section that never ends",
       flood(std::string(kChunkedHead) + "1\r\n \r\n0\r\n", repeated("X-Trailer: 1\r\n", 4096),
             kGrowingFloodLimit)},
      {"interim replies without end",
       flood("", repeated("HTTP/1.1 100 Continue\r\n\r\n", 1024), kGrowingFloodLimit)},
      // Each chunk line fits any sane bound; there is only never a last one.
      {"long chunk lines without end",
       flood(kChunkedHead, "1;" + std::string(60000, 'a') + "\r\n \r\n", unlimited), true},
  };
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  // Reserves once so the loop never regrows the string; times 0 gives an empty string.
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

FakeReply interim_then_ok(const std::string& interim, const std::string& body) {
  FakeReply reply;
  // The Content-Length counts only body, so the interim heads come before a complete, well-framed
  // 200.
  reply.verbatim = interim +
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

size_t own_peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is read as KiB, so 2048 becomes 2097152 bytes.
  return static_cast<size_t>(usage.ru_maxrss) * 1024;  // counted in KiB
}
