#include "stores/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/message_id.hpp"
#include "base/socket_address.hpp"
#include "base/utf8.hpp"
#include "platform/socket_owner.hpp"
#include "stores/perch_paths.hpp"

namespace mox {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";
// The line after the reply-to line of a frame that carries ids (see
// frame_message): the message's id, then a space and the id it answers.
constexpr std::string_view kIdsLine = "__MOX_ID__:";
constexpr std::chrono::milliseconds kConnectTimeout{2000};
constexpr std::chrono::milliseconds kCloseTimeout{2000};
constexpr std::size_t kPrefixSize = 4;

// A body that begins like a reply-to line would be read back as one, naming
// a sender that never sent it; such a body gets a reply-to line of its own,
// with an empty sender, which every listener reads as "no sender".
bool needs_reply_line(std::string_view from, std::string_view body, const MessageIds& ids) {
  return !from.empty() || body.starts_with(kReplyTo) || !ids.id.empty();
}

std::size_t ids_line_size(const MessageIds& ids) {
  if (ids.id.empty()) return 0;
  return kIdsLine.size() + ids.id.size() + (ids.reply_to.empty() ? 0 : 1 + ids.reply_to.size()) + 1;
}

std::size_t framed_size(std::string_view from, std::string_view body, const MessageIds& ids = {}) {
  std::size_t reply_line = needs_reply_line(from, body, ids) ? kReplyTo.size() + from.size() + 1 : 0;
  return reply_line + ids_line_size(ids) + body.size() + 1;
}

bool fits_prefix(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

void append_framed(std::string& out, std::string_view from, std::string_view body, const MessageIds& ids) {
  if (needs_reply_line(from, body, ids)) {
    out += kReplyTo;
    out += from;
    out += '\n';
  }
  if (!ids.id.empty()) {
    out += kIdsLine;
    out += ids.id;
    if (!ids.reply_to.empty()) out.append(" ").append(ids.reply_to);
    out += '\n';
  }
  out += body;
  out += '\n';
}

using Clock = std::chrono::steady_clock;

// How often a reading that can be cancelled looks at its flag.
constexpr std::chrono::milliseconds kCancelPoll{100};
// How long a frame waits for room in the listener's budget: others' frames
// are read and kept in much less, and its sender waits for the close only
// two seconds after its last byte.
constexpr std::chrono::seconds kBudgetWait{1};

bool is_cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Waits until a read would not block, the deadline passes or the reading is
// cancelled.
std::expected<void, FrameEnd> wait_for_bytes(platform::TcpStream& stream, const FrameLimits& limits) {
  for (;;) {
    if (is_cancelled(limits.cancel)) return std::unexpected(FrameEnd::Cancelled);
    if (limits.deadline == Clock::time_point::max() && limits.cancel == nullptr) return {};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - Clock::now());
    left = std::max(left, std::chrono::milliseconds(0));
    const auto slice = limits.cancel != nullptr ? std::min(left, kCancelPoll) : left;
    auto ready = stream.wait_readable(slice);
    if (!ready) return std::unexpected(FrameEnd::Broken);
    if (*ready) return {};
    if (slice == left) return std::unexpected(FrameEnd::TimedOut);
  }
}

// Reads up to `size` bytes once some arrive, or fails at the deadline.
std::expected<std::size_t, FrameEnd> read_by(platform::TcpStream& stream, char* buffer, std::size_t size,
                                             const FrameLimits& limits) {
  if (auto ready = wait_for_bytes(stream, limits); !ready) return std::unexpected(ready.error());
  auto got = stream.read_some(buffer, size);
  if (!got) return std::unexpected(FrameEnd::Broken);
  return *got;
}

// Reads until `size` bytes are in `buffer`, the stream ends, or the deadline
// passes; how many arrived.
std::expected<std::size_t, FrameEnd> read_up_to(platform::TcpStream& stream, char* buffer, std::size_t size,
                                                const FrameLimits& limits) {
  std::size_t done = 0;
  while (done < size) {
    auto got = read_by(stream, buffer + done, size - done, limits);
    if (!got) return got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// Reads `length` bytes of text into `text`, whose capacity is reserved
// beforehand, so that only the pages the bytes reach are touched.
std::expected<void, FrameEnd> read_text(platform::TcpStream& stream, std::string& text, std::size_t length,
                                        const FrameLimits& limits) {
  constexpr std::size_t kStep = 256 * 1024;
  text.reserve(length);
  while (text.size() < length) {
    const std::size_t done = text.size();
    const std::size_t want = std::min(kStep, length - done);
    std::expected<std::size_t, FrameEnd> arrived = 0;
    text.resize_and_overwrite(done + want, [&](char* data, std::size_t) {
      arrived = read_by(stream, data + done, want, limits);
      return done + (arrived ? *arrived : 0);
    });
    if (!arrived) return std::unexpected(arrived.error());
    if (*arrived == 0) return std::unexpected(FrameEnd::Broken);
  }
  return {};
}

// After our FIN the listener reads the end of the frame and closes: an
// orderly close (a read of 0 bytes) within the time limit. A reset, an error
// or silence means the message may not have been kept.
bool closed_in_order(platform::TcpStream& stream) {
  if (!stream.shutdown_write()) return false;
  const auto deadline = Clock::now() + kCloseTimeout;
  char discard[512];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto ready = stream.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready || !*ready) return false;
    auto got = stream.read_some(discard, sizeof discard);
    if (!got) return false;
    if (*got == 0) return true;
  }
}

std::uint32_t decode_length(const unsigned char (&prefix)[4]) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

// Takes the ids line off the front of `rest`, when it is one that names
// valid ids.
void take_ids_line(std::string& rest, std::string& id, std::string& reply_to) {
  if (!rest.starts_with(kIdsLine)) return;
  const auto end = rest.find('\n');
  if (end == std::string::npos) return;
  const std::string_view line(rest.data() + kIdsLine.size(), end - kIdsLine.size());
  const auto space = line.find(' ');
  const auto first = line.substr(0, space);
  const auto second = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (!is_message_id(first) || (space != std::string_view::npos && !is_message_id(second))) return;
  id = first;
  reply_to = second;
  rest.erase(0, end + 1);
}

}  // namespace

std::string frame_message(std::string_view from, std::string_view body) { return frame_message(from, body, {}); }

std::string frame_message(std::string_view from, std::string_view body, const MessageIds& ids) {
  std::string framed;
  framed.reserve(framed_size(from, body, ids));
  append_framed(framed, from, body, ids);
  return framed;
}

// The prefix and the text go out in one buffer, so that a short message
// leaves in one segment instead of two that Nagle's algorithm would hold apart.
std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body) {
  return write_message(stream, from, body, {});
}

std::expected<void, std::string> write_message(platform::TcpStream& stream, std::string_view from,
                                               std::string_view body, const MessageIds& ids) {
  auto size = framed_size(from, body, ids);
  if (!fits_prefix(size)) {
    return std::unexpected("message of " + std::to_string(size) +
                           " bytes is too long for its 32-bit length prefix");
  }
  std::string wire;
  wire.reserve(kPrefixSize + size);
  for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>((size >> shift) & 0xff);
  append_framed(wire, from, body, ids);
  return stream.write_all(wire);
}

std::optional<ReceivedMessage> parse_framed_text(std::string framed) {
  if (!is_valid_utf8(framed)) return std::nullopt;
  if (framed.ends_with('\n')) framed.pop_back();
  std::string from;
  std::string id;
  std::string reply_to;
  if (framed.starts_with(kReplyTo)) {
    auto end = framed.find('\n');
    if (end != std::string::npos) {
      from = framed.substr(kReplyTo.size(), end - kReplyTo.size());
      framed.erase(0, end + 1);
      take_ids_line(framed, id, reply_to);
    }
  }
  if (!is_valid_sender(from) || trim_unicode_whitespace(framed).empty()) return std::nullopt;
  return ReceivedMessage{std::move(from), std::move(framed), std::move(id), std::move(reply_to)};
}

bool ByteBudget::take(std::size_t size, Clock::time_point until, const std::atomic<bool>* cancel) {
  if (size > cap_) return false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (used_ <= cap_ - size) {
      used_ += size;
      return true;
    }
    const auto now = Clock::now();
    if (now >= until || is_cancelled(cancel)) return false;
    returned_.wait_for(lock, std::min<Clock::duration>(until - now, kCancelPoll));
  }
}

void ByteBudget::give_back(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    used_ -= size;
  }
  returned_.notify_all();
}

std::expected<std::string, FrameEnd> read_frame(platform::TcpStream& stream, const FrameLimits& limits) {
  unsigned char prefix[4];
  auto got = read_up_to(stream, reinterpret_cast<char*>(prefix), sizeof prefix, limits);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(FrameEnd::Closed);
  if (*got < sizeof prefix) return std::unexpected(FrameEnd::Broken);
  const std::uint32_t length = decode_length(prefix);
  if (length > kMaxFrameBytes) return std::unexpected(FrameEnd::TooLarge);

  if (limits.budget != nullptr) {
    const auto until = std::min(limits.deadline, Clock::now() + limits.budget_wait);
    if (!limits.budget->take(length, until, limits.cancel)) {
      return std::unexpected(is_cancelled(limits.cancel) ? FrameEnd::Cancelled : FrameEnd::OverBudget);
    }
  }
  std::string text;
  if (auto read = read_text(stream, text, length, limits); !read) {
    if (limits.budget != nullptr) limits.budget->give_back(length);
    return std::unexpected(read.error());
  }
  return text;
}

// The reset is set up front (and inherited from the listening socket before
// that): a listener that dies before it has kept a frame resets too, rather
// than closing in order with nothing left unread.
void receive_messages(platform::TcpStream stream, Clock::duration frame_time, ByteBudget& budget,
                      const MessageKeeper& keep, const std::atomic<bool>* cancel) {
  stream.set_reset_on_close(true);
  if (platform::connection_peer_owner(stream.local_address(), stream.peer_address()) ==
      platform::SocketOwner::OtherUser) {
    return;
  }
  for (;;) {
    auto frame = read_frame(stream, FrameLimits{Clock::now() + frame_time, &budget, kBudgetWait, cancel});
    if (!frame) {
      if (frame.error() == FrameEnd::Closed) stream.set_reset_on_close(false);  // every frame is kept
      return;
    }
    const std::size_t held = frame->size();
    bool kept = false;
    {
      auto message = parse_framed_text(std::move(*frame));
      kept = message && keep(*message);
    }  // the text is freed before its bytes go back
    budget.give_back(held);
    if (!kept) return;
  }
}

TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body) {
  return deliver_over_tcp(address, from, body, {});
}

TcpDelivery deliver_over_tcp(std::string_view address, std::string_view from, std::string_view body,
                             const MessageIds& ids) {
  auto target = parse_socket_address(address);
  if (!target) return TcpDelivery::BadAddress;
  if (!fits_prefix(framed_size(from, body, ids))) return TcpDelivery::WriteFailed;
  auto stream = platform::TcpStream::connect(*target, kConnectTimeout);
  if (!stream) return TcpDelivery::ConnectFailed;
  // The port of a listener that has gone may since be held by anyone.
  if (platform::connection_peer_owner(stream->local_address(), stream->peer_address()) ==
      platform::SocketOwner::OtherUser) {
    return TcpDelivery::ForeignListener;
  }
  if (!write_message(*stream, from, body, ids)) return TcpDelivery::WriteFailed;
  return closed_in_order(*stream) ? TcpDelivery::Delivered : TcpDelivery::WriteFailed;
}

}  // namespace mox
