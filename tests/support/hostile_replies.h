// Replies of a peer that misbehaves on purpose, for the tests of every HTTP
// client in this project (`call_rpc` in `hook` and `custom-hook`, Codeg's
// web-service calls): each keeps sending, so no per-read timeout would
// ever fire, and some would grow a client's buffer for as long as they go
// on. A client must fail each one by its own deadline with its memory
// bounded.
#ifndef QUORVANE_TESTS_SUPPORT_HOSTILE_REPLIES_H_
#define QUORVANE_TESTS_SUPPORT_HOSTILE_REPLIES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

struct HostileReply {
  std::string name;
  FakeReply reply;
  // Whether only the client's deadline ends it: its bytes all fit the
  // client's bounds, one piece at a time.
  bool lasts_until_the_deadline = false;
};

// What a client may grow by while it meets one of these replies, over what
// it holds without any exchange: one whose buffer grows with them would
// have grown far past this by the time the peer stops flooding; one that
// keeps its bounds stays well below it.
constexpr size_t kHostileReplyGrowthBound = 32u << 20;

std::vector<HostileReply> hostile_replies();

// `piece` `times` over: many of a flood's pieces in one write, so that its
// peer never finds the line dry.
std::string repeated(const std::string& piece, size_t times);

// The test process's own high-water mark of resident memory: it moves only
// when the process goes past every earlier peak.
size_t own_peak_rss_bytes();

// `interim` (a 1xx head, or several) sent before a 200 whose body is `body`.
FakeReply interim_then_ok(const std::string& interim, const std::string& body);

#endif  // QUORVANE_TESTS_SUPPORT_HOSTILE_REPLIES_H_
