// The client side of TLS over a TCP socket, for the WebSocket and HTTP
// clients: an Asio asynchronous stream that Beast's websocket::stream and
// http::async_read/async_write take as their next layer. One interface on
// every platform; the engine under it is the platform's own (OpenSSL on
// Linux, Schannel on Windows), in tls_posix.cc and tls_windows.cc.
//
// Trust comes from the system: on Linux the default paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR), on Windows the system certificate store.
// TLS 1.2 or later; the peer's certificate and host name are always checked.
#pragma once

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace net {

// A TLS client stream that owns its TCP socket. Use: connect next_layer(),
// PrepareClient(host), async_handshake; then read and write. One read and
// one write may be in progress at a time, on the socket's executor (as for
// any Asio stream). Not movable: the engine refers to the socket.
class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using ErrorCode = boost::system::error_code;

  explicit TlsStream(boost::asio::io_context& ioc);
  explicit TlsStream(next_layer_type socket);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  const next_layer_type& next_layer() const { return socket_; }

  // Makes the client's TLS state for `host`: the server name sent (for
  // names, not addresses) and the name or address the certificate must
  // match. Errors: "tls: ..." (the trust store cannot be read, a bad name).
  base::Status PrepareClient(const std::string& host);

  // The error of a handshake that ended with `ec`: the verification failure
  // when there was one ("tls: failed to verify certificate: x509: ...",
  // code "certificate"), else "tls: handshake: <detail>".
  base::Error HandshakeError(const ErrorCode& ec) const;

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this](DoneHandler h) { StartHandshake(std::move(h)); }, token);
  }

  // Reads into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](IoHandler h, const MutableBuffers& b) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            first = *it;
            if (first.size() > 0) break;
          }
          StartRead(first, std::move(h));
        },
        token, buffers);
  }

  // Writes a prefix of `buffers`, gathered into one piece, so that a frame
  // header and its payload go out in one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](IoHandler h, const ConstBuffers& b) {
          staged_.resize(std::min(boost::asio::buffer_size(b), kMaxWritePiece));
          boost::asio::buffer_copy(boost::asio::buffer(staged_), b);
          StartWrite(boost::asio::buffer(staged_), std::move(h));
        },
        token, buffers);
  }

  // Sends the close notification and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this](DoneHandler h) { StartShutdown(std::move(h)); }, token);
  }

 private:
  using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(ErrorCode)>;
  static constexpr size_t kMaxWritePiece = 64 << 10;

  void StartHandshake(DoneHandler h);
  void StartRead(boost::asio::mutable_buffer b, IoHandler h);
  void StartWrite(boost::asio::const_buffer b, IoHandler h);
  void StartShutdown(DoneHandler h);

  struct Engine;  // the platform's TLS state
  next_layer_type socket_;
  std::unique_ptr<Engine> engine_;
  std::vector<char> staged_;
};

// Whether `ec` says the peer closed the connection without the TLS close
// notification (an unclean end, read as an end of stream).
bool IsTruncation(const boost::system::error_code& ec);

// The end of a WebSocket over TLS (Beast finds these by argument lookup):
// the TLS close, then the socket's own teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace detail {

struct TlsTeardownOp : boost::asio::coroutine {
  TlsStream& Stream;
  boost::beast::role_type Role;
  boost::system::error_code First{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    BOOST_ASIO_CORO_REENTER(*this) {
      BOOST_ASIO_CORO_YIELD Stream.async_shutdown(std::move(self));
      First = ec;
      {
        using boost::beast::websocket::async_teardown;
        BOOST_ASIO_CORO_YIELD async_teardown(Role, Stream.next_layer(), std::move(self));
      }
      self.complete(First ? First : ec);
    }
  }
};

}  // namespace detail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      detail::TlsTeardownOp{{}, stream, role}, handler, stream);
}

}  // namespace net
