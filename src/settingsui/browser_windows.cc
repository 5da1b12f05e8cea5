// Browser mode's server on Windows: Winsock on 127.0.0.1, one thread per
// connection (MaxPending of them at most), the requests read and answered
// through net::Stream. What each request gets is the shared site's
// (browser_site.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/winerror.h"
#include "net/accept_windows.h"
#include "net/httpserve.h"
#include "net/statuscodes.h"
#include "settingsui/browser.h"
#include "settingsui/browser_site.h"

namespace settingsui {

namespace bj = boost::json;

namespace {

base::Error SocketError(std::string_view what) {
  return base::WindowsError(what, static_cast<unsigned long>(WSAGetLastError()));
}

// One open event stream; `WriteMu` keeps each event whole.
struct EventStream {
  explicit EventStream(net::Stream s) : S(std::move(s)) {}
  net::Stream S;
  std::mutex WriteMu;
};

class Server final : public BrowserServer {
 public:
  Server(App& app, BrowserOptions opts) : opts_(std::move(opts)), site_(app, opts_) {}

  ~Server() override {
    site_.Stop();
    if (stop_ != nullptr) SetEvent(stop_);
    if (accept_.joinable()) accept_.join();
    if (listen_ != INVALID_SOCKET) closesocket(listen_);
    {
      std::unique_lock lock(mu_);
      for (net::Stream* s : open_) s->Shutdown();
      done_.wait(lock, [&] { return active_ == 0; });
    }
    if (accept_event_ != WSA_INVALID_EVENT) WSACloseEvent(accept_event_);
    if (stop_ != nullptr) CloseHandle(stop_);
    if (started_) WSACleanup();
  }

  base::Status Listen() {
    WSADATA data;
    if (int err = WSAStartup(MAKEWORD(2, 2), &data); err != 0)
      return base::Fail(base::WindowsError("WSAStartup", static_cast<unsigned long>(err)));
    started_ = true;
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listen_ == INVALID_SOCKET) return base::Fail(SocketError("socket"));
    // Nobody else may bind this port while the page is served.
    BOOL one = TRUE;
    setsockopt(listen_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return base::Fail(SocketError("bind 127.0.0.1"));
    if (listen(listen_, 64) != 0) return base::Fail(SocketError("listen"));
    int len = sizeof sa;
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return base::Fail(SocketError("getsockname"));
    port_ = ntohs(sa.sin_port);
    accept_event_ = WSACreateEvent();
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (accept_event_ == WSA_INVALID_EVENT || stop_ == nullptr)
      return base::Fail(SocketError("CreateEvent"));
    // Also makes the listening socket non-blocking.
    if (WSAEventSelect(listen_, accept_event_, FD_ACCEPT) != 0)
      return base::Fail(SocketError("WSAEventSelect"));
    if (auto st = site_.Init(port_); !st) return st;
    accept_ = std::thread([this] { AcceptLoop(); });
    return base::Ok();
  }

  std::string URL() const override { return site_.URL(); }
  base::Result<std::string> NewLaunchURL() override { return site_.NewLaunchURL(); }
  int Port() const override { return port_; }

  void Emit(const std::string& event, const bj::array& args) override {
    auto msg = internal::EventMessage(event, args);
    if (!msg) return;
    std::vector<std::shared_ptr<EventStream>> streams;
    {
      std::lock_guard lock(mu_);
      streams.assign(streams_.begin(), streams_.end());
    }
    for (const auto& s : streams) {
      std::lock_guard write(s->WriteMu);
      // A stream that cannot take the event is cut; its page reconnects.
      if (!s->S.WriteAll(*msg, net::DeadlineAfter(opts_.WriteTimeout), "write event"))
        s->S.Shutdown();
    }
  }

  int StreamCount() const override { return site_.StreamCount(); }
  bool WaitUntilPageGone(std::chrono::milliseconds grace, std::chrono::milliseconds first,
                         uint64_t* at) override {
    return site_.WaitUntilPageGone(grace, first, at);
  }
  uint64_t Changes() const override { return site_.Changes(); }
  void StopWaiting() override { site_.Stop(); }

 private:
  void AcceptLoop() {
    HANDLE events[2] = {accept_event_, stop_};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) return;
      WSANETWORKEVENTS ne;
      WSAEnumNetworkEvents(listen_, accept_event_, &ne);
      for (;;) {
        SOCKET c = accept(listen_, nullptr, nullptr);
        if (c == INVALID_SOCKET) break;
        {
          std::lock_guard lock(mu_);
          if (active_ >= opts_.MaxPending) {
            closesocket(c);
            continue;
          }
          ++active_;
        }
        BOOL one = TRUE;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        std::thread([this, c] { Serve(c); }).detach();
      }
    }
  }

  void Serve(SOCKET c) {
    auto stream = net::AdoptAcceptedSocket(static_cast<std::uintptr_t>(c));
    if (!stream) {
      Finished(nullptr, false);
      return;
    }
    auto owned = std::make_unique<net::Stream>(std::move(*stream));
    {
      std::lock_guard lock(mu_);
      open_.insert(owned.get());
    }
    bool request = false;
    ServeOn(*owned, request);
    Finished(owned.get(), request);
  }

  void ServeOn(net::Stream& s, bool& counted_as_request) {
    auto req = net::ReadRequest(s, opts_.MaxBody, opts_.ReadTimeout);
    if (!req) {
      if (req.error().FindCode(net::kBodyTooLargeCode) != nullptr)
        net::WriteResponse(
            s, internal::ErrorAnswer(net::kStatusPayloadTooLarge, "request body too large"),
            opts_.WriteTimeout);
      return;
    }
    if (site_.IsEventStream(*req)) {
      Stream(s);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (requests_ >= opts_.MaxRequests) {
        net::WriteResponse(s, internal::ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                           opts_.WriteTimeout);
        return;
      }
      ++requests_;
      counted_as_request = true;
    }
    net::WriteResponse(s, site_.Handle(*req), opts_.WriteTimeout);
  }

  // Ends one connection's thread: counts it out and wakes the destructor.
  void Finished(net::Stream* s, bool was_request) {
    std::lock_guard lock(mu_);
    if (s != nullptr) open_.erase(s);
    if (was_request) --requests_;
    if (--active_ == 0) done_.notify_all();
  }

  // Keeps the event stream open until the page goes (or the server stops,
  // which shuts the stream down); what the page sends is read and dropped.
  void Stream(net::Stream& s) {
    // The stream moves into the shared record so that Emit may write to it;
    // this thread keeps reading through the same object.
    std::shared_ptr<EventStream> es;
    {
      // The head is written, the stream listed and counted under the lock,
      // so that a page that has read the head finds its stream counted and
      // no event comes before the head.
      std::lock_guard lock(mu_);
      if (static_cast<int>(streams_.size()) >= opts_.MaxStreams) {
        net::WriteResponse(s, internal::ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                           opts_.WriteTimeout);
        return;
      }
      if (!s.WriteAll(internal::kEventStreamHead, net::DeadlineAfter(opts_.WriteTimeout),
                      "write event stream"))
        return;
      es = std::make_shared<EventStream>(std::move(s));
      open_.erase(&s);
      open_.insert(&es->S);
      streams_.insert(es);
      site_.StreamOpened();
    }
    std::string buf;
    for (;;) {
      buf.clear();
      auto n = es->S.ReadSome(buf, 512, net::DeadlineAfter(std::chrono::hours(24)), "read");
      if (!n) {
        if (n.error().Is(net::kTimeout)) continue;
        break;
      }
      if (*n == 0) break;
    }
    es->S.Shutdown();
    {
      std::lock_guard lock(mu_);
      streams_.erase(es);
      open_.erase(&es->S);
    }
    site_.StreamClosed();
    // Emit may still hold `es`; it only writes to a stream shut down.
  }

  BrowserOptions opts_;
  internal::Site site_;
  bool started_ = false;
  SOCKET listen_ = INVALID_SOCKET;
  WSAEVENT accept_event_ = WSA_INVALID_EVENT;
  HANDLE stop_ = nullptr;
  int port_ = 0;
  std::thread accept_;

  mutable std::mutex mu_;
  std::condition_variable done_;
  int requests_ = 0;                                // guarded by mu_
  int active_ = 0;                                  // guarded by mu_: connection threads
  std::set<net::Stream*> open_;                     // guarded by mu_: connections being served
  std::set<std::shared_ptr<EventStream>> streams_;  // guarded by mu_: open event streams
};

}  // namespace

base::Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(App& app, BrowserOptions opts) {
  auto s = std::make_unique<Server>(app, std::move(opts));
  if (auto st = s->Listen(); !st) return base::Fail(base::Error::Wrap("browser mode", st.error()));
  return std::unique_ptr<BrowserServer>(std::move(s));
}

}  // namespace settingsui
