#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "platform/sockaddr.hpp"
#include "platform/text_win32.hpp"

namespace mox::platform {

// Owns one socket. It has a name outside this file because the
// connection types below, which are visible everywhere, hold one.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

namespace {

using std::chrono::milliseconds;

std::string error_text(int code) { return describe_system_error(static_cast<unsigned long>(code)); }
std::string last_socket_error_text() { return error_text(WSAGetLastError()); }

// Winsock is started once for the life of the process and never cleaned up:
// sockets may be in use on any thread until the very end.
std::expected<void, std::string> start_winsock() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    WSADATA data;
    failure = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (failure != 0) return std::unexpected(error_text(failure));
  return {};
}

// Child processes must not inherit sockets: a child that outlives us would
// keep a connection open behind our back.
Socket not_inherited(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Socket(s);
}

std::expected<Socket, std::string> open_socket(int family) {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error_text());
  return not_inherited(s);
}

struct RawAddress {
  sockaddr_storage storage{};
  int length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

RawAddress to_raw(const SocketAddress& address) {
  RawAddress raw;
  raw.length = static_cast<int>(encode_sockaddr<sockaddr_in, sockaddr_in6>(address, raw.storage, AF_INET, AF_INET6));
  return raw;
}

SocketAddress from_raw(const RawAddress& raw) {
  return decode_sockaddr<sockaddr_in, sockaddr_in6>(raw.storage, AF_INET);
}

bool set_nonblocking(const Socket& socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(socket.get(), FIONBIO, &mode) == 0;
}

timeval to_timeval(milliseconds timeout) {
  auto ms = std::max<milliseconds::rep>(timeout.count(), 0);
  timeval tv{};
  tv.tv_sec = static_cast<long>(std::min<milliseconds::rep>(ms / 1000, LONG_MAX));
  tv.tv_usec = static_cast<long>(ms % 1000 * 1000);
  return tv;
}

// Connects `socket` without blocking, so that the wait is bounded by
// `timeout`, then leaves it blocking for the writes that follow. Windows
// reports a failed attempt in the exception set of select(), not as
// writability; WSAPoll is not used because older systems never report a
// refused connection through it.
std::expected<void, std::string> connect_within(const Socket& socket, const RawAddress& raw,
                                                milliseconds timeout) {
  if (!set_nonblocking(socket, true)) return std::unexpected(last_socket_error_text());
  if (::connect(socket.get(), raw.get(), raw.length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error_text());
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.get(), &writable);
    FD_SET(socket.get(), &failed);
    timeval tv = to_timeval(timeout);
    int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == SOCKET_ERROR) return std::unexpected(last_socket_error_text());
    if (ready == 0) return std::unexpected(error_text(WSAETIMEDOUT));
    int failure = 0;
    int length = sizeof failure;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0) {
      return std::unexpected(last_socket_error_text());
    }
    if (failure != 0) return std::unexpected(error_text(failure));
    if (!FD_ISSET(socket.get(), &writable)) return std::unexpected(error_text(WSAECONNREFUSED));
  }
  if (!set_nonblocking(socket, false)) return std::unexpected(last_socket_error_text());
  return {};
}

// Waits until `socket` has a connection to accept, or data or a close to
// read: true when it has, false on time-out.
std::expected<bool, std::string> socket_readable(const Socket& socket, milliseconds timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.get(), &readable);
  timeval tv = to_timeval(timeout);
  int ready = ::select(0, &readable, nullptr, nullptr, &tv);
  if (ready == SOCKET_ERROR) return std::unexpected(last_socket_error_text());
  return ready > 0;
}

// send() and recv() take an int count.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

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
    int written = ::send(impl_->socket.get(), bytes.data(), chunk(bytes.size()), 0);
    if (written == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    if (written == SOCKET_ERROR) return std::unexpected(last_socket_error_text());
    if (written == 0) return std::unexpected("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::size_t, std::string> TcpStream::read_some(char* buffer, std::size_t size) {
  for (;;) {
    int received = ::recv(impl_->socket.get(), buffer, chunk(size), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error_text());
  }
}

std::expected<bool, std::string> TcpStream::wait_readable(milliseconds timeout) {
  return socket_readable(impl_->socket, timeout);
}

std::expected<void, std::string> TcpStream::shutdown_write() {
  if (::shutdown(impl_->socket.get(), SD_SEND) != 0) return std::unexpected(last_socket_error_text());
  return {};
}

void TcpStream::set_reset_on_close(bool reset) {
  linger mode{static_cast<u_short>(reset ? 1 : 0), 0};
  ::setsockopt(impl_->socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&mode), sizeof mode);
}

SocketAddress TcpStream::local_address() const {
  RawAddress raw;
  raw.length = sizeof raw.storage;
  ::getsockname(impl_->socket.get(), reinterpret_cast<sockaddr*>(&raw.storage), &raw.length);
  return from_raw(raw);
}

SocketAddress TcpStream::peer_address() const {
  RawAddress raw;
  raw.length = sizeof raw.storage;
  ::getpeername(impl_->socket.get(), reinterpret_cast<sockaddr*>(&raw.storage), &raw.length);
  return from_raw(raw);
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

// SO_EXCLUSIVEADDRUSE keeps another process from binding the same port over
// ours, which Windows would otherwise allow to one that asks with
// SO_REUSEADDR.
std::expected<TcpListener, std::string> TcpListener::bind(const SocketAddress& address, int backlog) {
  auto raw = to_raw(address);
  auto socket = open_socket(raw.family());
  if (!socket) return std::unexpected(socket.error());
  BOOL one = TRUE;
  if (::setsockopt(socket->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0 ||
      ::bind(socket->get(), raw.get(), raw.length) != 0 || ::listen(socket->get(), backlog) != 0) {
    return std::unexpected(last_socket_error_text());
  }
  RawAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) {
    return std::unexpected(last_socket_error_text());
  }
  return TcpListener(std::make_unique<Impl>(std::move(*socket), from_raw(local)));
}

SocketAddress TcpListener::local_address() const { return impl_->local; }

// An accepted socket takes the listening socket's options, linger among them.
void TcpListener::reset_accepted_on_close() {
  linger mode{1, 0};
  ::setsockopt(impl_->socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&mode), sizeof mode);
}

std::expected<TcpStream, std::string> TcpListener::accept() {
  for (;;) {
    SOCKET s = ::accept(impl_->socket.get(), nullptr, nullptr);
    if (s != INVALID_SOCKET) return TcpStream(std::make_unique<TcpStream::Impl>(not_inherited(s)));
    if (WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error_text());
  }
}

std::expected<TcpStream, std::string> TcpListener::accept_for(milliseconds timeout) {
  auto ready = socket_readable(impl_->socket, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::string());
  return accept();
}

}  // namespace mox::platform
