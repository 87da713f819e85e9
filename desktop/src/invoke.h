// One call from a page: the command's name, its named JSON arguments, where it
// came from, and the one-shot reply that answers the page's promise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "acl.h"
#include "base/error.h"

namespace zorvan::desktop {

using Json = nlohmann::json;

// Answers a page's call exactly once. Safe to use from any thread: the answer
// is handed to the main loop, which delivers it to the page. A reply that is
// dropped unanswered rejects the call, so no page promise hangs forever.
class Reply {
 public:
  // Called on the main loop with (ok, value): the success value, or the
  // rejection value (always a JSON string in this program).
  using Sink = std::function<void(bool ok, Json value)>;

  Reply() = default;
  explicit Reply(Sink sink);
  void Resolve(Json value) const;
  void Reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The messages of one channel on their way to the page: bounded and in
// order. A writer that finds the queue full waits for room, so a fast
// producer is held back instead of piling up output; once the queue is closed
// (the page went away) every push fails and waiting writers wake.
class ChannelQueue {
 public:
  struct Message {
    bool bytes = false;  // raw bytes, or the text of a JSON value
    std::string data;
  };
  static constexpr size_t kCapacity = 256 * 1024;
  // What a message costs beyond its data, so that a flood of tiny messages
  // is bounded too.
  static constexpr size_t kMessageCost = 64;

  explicit ChannelQueue(size_t capacity = kCapacity) : capacity_(capacity) {}

  // Waits while the queue is full (a message larger than the whole queue
  // goes into an empty one). True when the queue had nothing waiting for
  // delivery before: the caller then asks the main loop to deliver it.
  base::Result<bool> Push(Message m);
  // The oldest message, and in `more` whether others wait behind it. When
  // the queue runs empty (or is closed), the next push asks for delivery again.
  std::optional<Message> Take(bool* more);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Message> messages_;
  size_t used_ = 0;
  size_t capacity_;
  bool listed_ = false;  // delivery has been asked for and not yet run dry
  bool closed_ = false;
};

// A channel that the page made and passed as an argument: native code sends
// messages to the page through it. It is bound to the document that made it;
// once that document is gone, sending fails.
class Channel {
 public:
  struct Target;
  Channel() = default;
  Channel(std::shared_ptr<Target> target, uint64_t id) : target_(std::move(target)), id_(id) {}

  // A JSON message; the page's callback gets the value.
  base::Status Send(const Json& message) const;
  // A message of raw bytes; the page's callback gets a Uint8Array.
  base::Status SendBytes(std::span<const uint8_t> bytes) const;
  uint64_t id() const { return id_; }

  // Sending waits while the channel's queue is full: never send from the main
  // thread more than the queue holds.

 private:
  std::shared_ptr<Target> target_;
  uint64_t id_ = 0;
};

struct Call {
  std::string command;
  Json args = Json::object();  // the named arguments
  bool raw_body = false;       // the page sent raw bytes instead of arguments
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  // The calling document, for channels: its id and whether it is the
  // window's top document.
  std::string document;
  bool top_frame = false;
  // Makes a Channel from a reference the page sent; empty when the reference
  // names no channel of the calling document.
  std::function<std::optional<Channel>(uint64_t id)> channel_for;
  Reply reply;
};

}  // namespace zorvan::desktop
