// The collector thread: the only owner of the adapter host (and with it the
// session hub and every source's state) while the service runs. It polls
// all sources every 2 s, carries out the commands of the command channel one
// at a time, and publishes a fresh snapshot after each poll and each
// command that changed something: always before it answers, so a client
// that got an answer sees the effect in its next poll; for a command nobody
// waits for, once the serve loop has taken the snapshot before, so that a
// stream flooding the collector does not flood the serve loop.
//
// Callers: run_serve starts `collector_loop` on its own thread; the Codeg
// stream threads post through the sink of `codeg_stream_sink`.
#ifndef QUORVANE_RUNTIME_COLLECTOR_H_
#define QUORVANE_RUNTIME_COLLECTOR_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapters/codeg.h"
#include "adapters/host.h"
#include "collector_command.h"
#include "json_util.h"

constexpr auto kSourcePollInterval = std::chrono::seconds(2);
constexpr auto kCommandWait = std::chrono::milliseconds(100);

// The monotonic clock that times the source poll: the service passes
// steady_clock::now, tests a clock they move themselves.
using CollectorClock = std::function<std::chrono::steady_clock::time_point()>;

// Returns after `shutdown` or once every command sender is gone, having
// stopped Codeg; the host is dropped with it. `codeg_webhook_flag` is
// refreshed from integrations.json after every `integrations_set`.
void collector_loop(AdapterHost host, CommandReceiver commands, SnapshotSender snapshots,
                    std::shared_ptr<std::atomic<bool>> codeg_webhook_flag, CollectorClock clock);

// Routes one hook payload and, for Codex, keeps its recovery entry and a
// stored end event in step. False when no adapter took the payload; an
// error tells a Codex hook process to store its end event itself.
CommandResult handle_hook_command(AdapterHost& host, const json& payload);

// Runs one step of the collector (a command's handler, a poll, a snapshot)
// at its boundary: nullopt when the step returned; when it threw (a library
// meeting a document it cannot take, memory running out), the error answer
// "采集器处理命令失败" with the exception's text. So one bad document
// cannot end the collector thread, and with it all monitoring.
std::optional<std::string> run_at_collector_boundary(const std::function<void()>& step);

// A sink that posts each value as a `codeg_stream` command holding the
// value's ticket until the collector has handled it; callable from any
// thread, a refused send is dropped (and its ticket with it). It holds a
// command sender, so the channel stays open while the host holding it lives.
CodegEventSink codeg_stream_sink(CommandSender sender);

#endif  // QUORVANE_RUNTIME_COLLECTOR_H_
