/*
 * Wraps FakeHttpServer in a fixed handler for each mode. Every setter replaces the handler with
 * one that returns the same FakeReply for each request, and write_runtime_file points callers at
 * this server's port.
 */
#include "support/fake_rpc_server.h"

#include <fstream>
#include <stdexcept>

#include "json_util.h"

FakeRpcServer::FakeRpcServer()
    : server_([](const RecordedRequest&) { return FakeReply{200, R"({"value":true})"}; }) {}

void FakeRpcServer::reply_with(FakeReply reply) {
  // The reply is captured by value, and the lambda returns a copy of it for each request.
  server_.set_handler([reply](const RecordedRequest&) { return reply; });
}

void FakeRpcServer::reply_with(int status, std::string body) {
  reply_with(FakeReply{status, std::move(body)});
}

void FakeRpcServer::never_answer() {
  FakeReply reply;
  reply.never = true;
  reply_with(reply);
}

void FakeRpcServer::trickle_forever() {
  FakeReply reply;
  reply.trickle = true;
  reply_with(reply);
}

void FakeRpcServer::write_runtime_file(const std::filesystem::path& home,
                                       const std::string& token) const {
  json doc = {{"pid", 4242}, {"port", port()}, {"protocol", 1}, {"token", token}};
  write_runtime_file_text(home, dump_compact(doc));
}

void write_runtime_file_text(const std::filesystem::path& home, const std::string& text) {
  std::filesystem::create_directories(home / ".quorvane");
  // trunc replaces any earlier file. The stream state is checked only after the write, so a
  // failure to open and a failure to write both throw.
  std::ofstream out(home / ".quorvane" / "runtime-v1.json", std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write runtime-v1.json");
}
