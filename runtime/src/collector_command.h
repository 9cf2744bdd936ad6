// The message of the command channel that carries work to the collector
// thread, and the reply it may carry back.
#ifndef QUORVANE_RUNTIME_COLLECTOR_COMMAND_H_
#define QUORVANE_RUNTIME_COLLECTOR_COMMAND_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "adapters/codeg_stream.h"
#include "channel.h"
#include "json_util.h"
#include "snapshot_publisher.h"

using CommandResult = std::expected<json, std::string>;
using ReplySender = Channel<CommandResult>::Sender;

struct CollectorCommand {
  std::string command;
  json payload;
  std::optional<ReplySender> reply;  // none when nobody waits
  // Kept until the collector has handled the command (or dropped it,
  // gone): whoever sent it counts by its ticket what still waits there (the
  // webhook posts' bytes).
  std::shared_ptr<const void> ticket{};
  // A Codeg stream's post: the message's text, and what it counts against
  // its stream's bounds until the command goes.
  CodegStreamTicketRef stream_message{};
};

using CommandSender = Channel<CollectorCommand>::Sender;
using CommandReceiver = Channel<CollectorCommand>::Receiver;
using SnapshotSender = Channel<SnapshotPtr>::Sender;
using SnapshotReceiver = Channel<SnapshotPtr>::Receiver;

#endif  // QUORVANE_RUNTIME_COLLECTOR_COMMAND_H_
