// TCP streams and listeners on numeric socket addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/socket_address.hpp"

namespace mox::platform {

// A connected TCP socket; closed (without shutdown) when destroyed.
class TcpStream {
 public:
  // Connects, waiting at most `timeout` for the connection to be established.
  // The error is the system's description.
  static std::expected<TcpStream, std::string> connect(const SocketAddress& address,
                                                       std::chrono::milliseconds timeout);

  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  // Blocking write of every byte; a partial write continues, an interrupted
  // one is repeated, a write that takes no byte fails with
  // "failed to write whole buffer".
  std::expected<void, std::string> write_all(std::string_view bytes);

  // Blocking read of up to `size` bytes; 0 means the peer closed.
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);

 private:
  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class TcpListener;
};

// A listening TCP socket; closed when destroyed.
class TcpListener {
 public:
  // Binds and listens; port 0 picks a free port.
  static std::expected<TcpListener, std::string> bind(const SocketAddress& address, int backlog);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // The bound address, with the port the system chose.
  SocketAddress local_address() const;

  // Waits for the next connection.
  std::expected<TcpStream, std::string> accept();

  // Waits at most `timeout` for a connection; an empty error text means the
  // wait timed out.
  std::expected<TcpStream, std::string> accept_for(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mox::platform
