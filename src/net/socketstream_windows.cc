// net::Stream over a connected socket on Windows: non-blocking calls, and a
// wait on the socket's event beside a wake-up event, so that Shutdown from
// another thread ends a wait at once (closing or shutting down a socket does
// not wake a waiting thread reliably on Windows).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "net/accept_windows.h"
#include "net/connect.h"
#include "net/dial.h"
#include "net/streamimpl_windows.h"

namespace net {

namespace {

base::Error SocketError(std::string_view op, int err) {
  return IOError(op, boost::system::error_code(err, boost::asio::error::get_system_category()));
}

// Owns the asio socket but does all I/O on its raw handle. ioc_ is declared before socket_, so it
// outlives the socket on destruction.
template <class Socket>
class SocketImpl final : public Stream::Impl {
 public:
  SocketImpl(std::shared_ptr<boost::asio::io_context> ioc, Socket socket)
      : ioc_(std::move(ioc)), socket_(std::move(socket)) {
    s_ = socket_.native_handle();
    event_ = WSACreateEvent();
    // Manual-reset: once Shutdown sets it, it stays set, so every later Wait returns at once and
    // the loops see shut_.
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Makes the socket non-blocking as well.
    if (event_ != WSA_INVALID_EVENT) WSAEventSelect(s_, event_, FD_READ | FD_WRITE | FD_CLOSE);
  }
  ~SocketImpl() override {
    // The socket is detached from event_ before the event is closed; a handle that failed to be
    // created is skipped.
    if (event_ != WSA_INVALID_EVENT) {
      WSAEventSelect(s_, nullptr, 0);
      WSACloseEvent(event_);
    }
    if (wake_ != nullptr) CloseHandle(wake_);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  base::Result<size_t> ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                std::string_view op) override {
    // out grows by max up front so recv writes straight into it. Every return trims it to old plus
    // the bytes read: old 5, max 10, 3 read leaves size 8.
    size_t old = out.size();
    out.resize(old + max);
    for (;;) {
      if (shut_.load()) {
        out.resize(old);
        return 0;
      }
      // recv takes an int length, so a larger max is capped at INT_MAX; a return of 0 is end of
      // stream.
      int n = recv(s_, out.data() + old, static_cast<int>(std::min<size_t>(max, INT_MAX)), 0);
      if (n >= 0) {
        out.resize(old + static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        out.resize(old);
        // Shutdown's SD_BOTH makes a pending recv fail; a shut stream reports that as end of
        // stream.
        if (shut_.load()) return 0;
        return base::Fail(SocketError(op, err));
      }
      // Only WSAEWOULDBLOCK gets here. A Wait that returns Ok, whether for the socket, the wake
      // event or its own timeout, just loops back to recv.
      if (auto st = Wait(deadline, op); !st) {
        out.resize(old);
        return base::Fail(st.error());
      }
    }
  }

  base::Status WriteAll(std::string_view data, Clock::time_point deadline,
                        std::string_view op) override {
    while (!data.empty()) {
      if (shut_.load()) return base::Fail(SocketError(op, WSAESHUTDOWN));
      int n = send(s_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // A send of 0 bytes with data left is treated as a reset connection.
      int err = n < 0 ? WSAGetLastError() : WSAECONNRESET;
      if (err != WSAEWOULDBLOCK) return base::Fail(SocketError(op, err));
      if (auto st = Wait(deadline, op); !st) return st;
    }
    return base::Ok();
  }

  bool Quiet() override {
    char c;
    // True only when a peek would block: no data waiting, no end of stream and no error.
    return recv(s_, &c, 1, MSG_PEEK) < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  }

  void CloseWrite() override { shutdown(s_, SD_SEND); }

  void Shutdown() override {
    shut_.store(true);
    if (wake_ != nullptr) SetEvent(wake_);
    // shut_ is set before the wake event so a woken waiter sees it on its next check.
    shutdown(s_, SD_BOTH);
  }

 private:
  // Waits for the socket to change (readable, writable, closed), Shutdown
  // or the deadline.
  base::Status Wait(Clock::time_point deadline, std::string_view op) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(TimeoutError(op));
    WSAEVENT events[2] = {event_, wake_};
    // Truncated to whole ms plus one, so a wait ends after the deadline and the next Wait fails:
    // 250.4 ms left waits 251. Waits over 60 s are cut, and the caller loops.
    DWORD ms = static_cast<DWORD>(std::min<long long>(left.count() + 1, 60000));
    DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, ms, FALSE);
    if (r == WSA_WAIT_FAILED) return base::Fail(SocketError(op, WSAGetLastError()));
    // Resets the socket's event; the next call finds out what changed.
    WSANETWORKEVENTS ne;
    WSAEnumNetworkEvents(s_, event_, &ne);
    return base::Ok();
  }

  std::shared_ptr<boost::asio::io_context> ioc_;
  Socket socket_;
  SOCKET s_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
  HANDLE wake_ = nullptr;
  std::atomic<bool> shut_{false};
};

}  // namespace

// Takes ownership of the raw socket either way: a failed assign closes it here. Each stream gets
// its own io_context.
base::Result<Stream> AdoptAcceptedSocket(std::uintptr_t socket) {
  auto ioc = std::make_shared<boost::asio::io_context>();
  boost::asio::ip::tcp::socket s(*ioc);
  boost::system::error_code ec;
  s.assign(boost::asio::ip::tcp::v4(), static_cast<SOCKET>(socket), ec);
  if (ec) {
    closesocket(static_cast<SOCKET>(socket));
    return base::Fail(IOError("adopt socket", ec));
  }
  return MakeStream(std::move(ioc), std::move(s));
}

Stream MakeStream(std::shared_ptr<boost::asio::io_context> ioc,
                  boost::asio::ip::tcp::socket socket) {
  return Stream(std::make_unique<SocketImpl<boost::asio::ip::tcp::socket>>(std::move(ioc),
                                                                           std::move(socket)));
}

Stream MakeStream(std::shared_ptr<boost::asio::io_context> ioc,
                  boost::asio::local::stream_protocol::socket socket) {
  return Stream(std::make_unique<SocketImpl<boost::asio::local::stream_protocol::socket>>(
      std::move(ioc), std::move(socket)));
}

}  // namespace net
