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

  // Waits at most `timeout` until a read would not block (data, the peer's
  // close or an error): true when it would, false on time-out.
  std::expected<bool, std::string> wait_readable(std::chrono::milliseconds timeout);

  // Tells the peer that nothing more will be written (a TCP FIN); reading
  // goes on.
  std::expected<void, std::string> shutdown_write();

  // Whether closing the stream, also by the end of the process, resets the
  // connection instead of closing it in order. A listener resets until it
  // has kept what it read, so that its sender never takes the close of a
  // listener that died for an acknowledgement.
  void set_reset_on_close(bool reset);

  // The two ends of the connection: ours and the peer's.
  SocketAddress local_address() const;
  SocketAddress peer_address() const;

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

  // Connections accepted from now on start with set_reset_on_close(true),
  // even before their first line of code has run.
  void reset_accepted_on_close();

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
