#include "platform/net.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/sockaddr.hpp"

namespace mox::platform {

// Owns one socket descriptor. It has a name outside this file because the
// connection types below, which are visible everywhere, hold one.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A write to a connection that the peer has closed must come back as EPIPE
// rather than raise SIGPIPE, which would end the whole process. Linux says so
// per call; macOS per socket (SO_NOSIGPIPE, see open_socket).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string error_text(int code) { return std::system_category().message(code); }

// Marks a new descriptor close-on-exec where the system could not do so at
// creation, and keeps writes on it from raising SIGPIPE where MSG_NOSIGNAL
// does not exist.
Socket prepare_socket(int fd) {
#ifndef SOCK_CLOEXEC
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return Socket(fd);
}

std::expected<Socket, std::string> open_socket(int family) {
#ifdef SOCK_CLOEXEC
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
#endif
  if (fd < 0) return std::unexpected(error_text(errno));
  return prepare_socket(fd);
}

struct RawAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

RawAddress to_raw(const SocketAddress& address) {
  RawAddress raw;
  raw.length = static_cast<socklen_t>(encode_sockaddr<sockaddr_in, sockaddr_in6>(address, raw.storage, AF_INET, AF_INET6));
  return raw;
}

SocketAddress from_raw(const RawAddress& raw) {
  return decode_sockaddr<sockaddr_in, sockaddr_in6>(raw.storage, AF_INET);
}

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until `fd` reports one of `events` (or an error or hang-up) or
// `timeout` has passed: true when it is ready, false on time-out. A signal
// does not cut the wait short.
std::expected<bool, std::string> wait_for(int fd, short events, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
}

// Connects `socket` without blocking, so that the wait is bounded by
// `timeout`, then leaves it blocking for the writes that follow.
std::expected<void, std::string> connect_within(const Socket& socket, const RawAddress& raw,
                                                milliseconds timeout) {
  if (!set_nonblocking(socket.fd(), true)) return std::unexpected(error_text(errno));
  if (::connect(socket.fd(), raw.get(), raw.length) != 0) {
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(error_text(errno));
    auto ready = wait_for(socket.fd(), POLLOUT, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(error_text(ETIMEDOUT));
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
      return std::unexpected(error_text(errno));
    }
    if (failure != 0) return std::unexpected(error_text(failure));
  }
  if (!set_nonblocking(socket.fd(), false)) return std::unexpected(error_text(errno));
  return {};
}

}  // namespace

struct TcpStream::Impl {
  Socket socket;
};

struct TcpListener::Impl {
  Socket socket;
  SocketAddress local;
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

std::expected<TcpStream, std::string> TcpStream::connect(const SocketAddress& address, milliseconds timeout) {
  auto raw = to_raw(address);
  auto socket = open_socket(raw.family());
  if (!socket) return std::unexpected(socket.error());
  if (auto connected = connect_within(*socket, raw, timeout); !connected) {
    return std::unexpected(connected.error());
  }
  return TcpStream(std::make_unique<Impl>(std::move(*socket)));
}

std::expected<void, std::string> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ::send(impl_->socket.fd(), bytes.data(), bytes.size(), kSendFlags);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(error_text(errno));
    if (written == 0) return std::unexpected("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, std::string> TcpStream::read_some(char* buffer, std::size_t size) {
  for (;;) {
    auto received = ::recv(impl_->socket.fd(), buffer, size, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
}

std::expected<bool, std::string> TcpStream::wait_readable(milliseconds timeout) {
  return wait_for(impl_->socket.fd(), POLLIN, timeout);
}

std::expected<void, std::string> TcpStream::shutdown_write() {
  if (::shutdown(impl_->socket.fd(), SHUT_WR) != 0) return std::unexpected(error_text(errno));
  return {};
}

void TcpStream::set_reset_on_close(bool reset) {
  linger mode{reset ? 1 : 0, 0};
  ::setsockopt(impl_->socket.fd(), SOL_SOCKET, SO_LINGER, &mode, sizeof mode);
}

SocketAddress TcpStream::local_address() const {
  RawAddress raw;
  raw.length = sizeof raw.storage;
  ::getsockname(impl_->socket.fd(), reinterpret_cast<sockaddr*>(&raw.storage), &raw.length);
  return from_raw(raw);
}

SocketAddress TcpStream::peer_address() const {
  RawAddress raw;
  raw.length = sizeof raw.storage;
  ::getpeername(impl_->socket.fd(), reinterpret_cast<sockaddr*>(&raw.storage), &raw.length);
  return from_raw(raw);
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

std::expected<TcpListener, std::string> TcpListener::bind(const SocketAddress& address, int backlog) {
  auto raw = to_raw(address);
  auto socket = open_socket(raw.family());
  if (!socket) return std::unexpected(socket.error());
  int one = 1;
  if (::setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(socket->fd(), raw.get(), raw.length) != 0 || ::listen(socket->fd(), backlog) != 0) {
    return std::unexpected(error_text(errno));
  }
  RawAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) {
    return std::unexpected(error_text(errno));
  }
  return TcpListener(std::make_unique<Impl>(std::move(*socket), from_raw(local)));
}

SocketAddress TcpListener::local_address() const { return impl_->local; }

// An accepted socket is a copy of the listening one, its linger setting with it.
void TcpListener::reset_accepted_on_close() {
  linger mode{1, 0};
  ::setsockopt(impl_->socket.fd(), SOL_SOCKET, SO_LINGER, &mode, sizeof mode);
}

std::expected<TcpStream, std::string> TcpListener::accept() {
  for (;;) {
#ifdef SOCK_CLOEXEC  // where it exists, so does accept4
    int fd = ::accept4(impl_->socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(impl_->socket.fd(), nullptr, nullptr);
#endif
    if (fd >= 0) return TcpStream(std::make_unique<TcpStream::Impl>(prepare_socket(fd)));
    if (errno != EINTR) return std::unexpected(error_text(errno));
  }
}

std::expected<TcpStream, std::string> TcpListener::accept_for(milliseconds timeout) {
  auto ready = wait_for(impl_->socket.fd(), POLLIN, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::string());
  return accept();
}

}  // namespace mox::platform
