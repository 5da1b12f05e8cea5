// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "net/dial.h"
#include "nettest/listener.h"
#include "nettest/testca.h"

namespace nettest {

namespace {

using namespace std::chrono_literals;

// The helper runs on the host: it sees the host's paths, which Wine maps
// under Z:.
std::string HostPath(const std::string& host) { return "Z:" + host; }

// One line from the helper, within `limit`.
base::Result<std::string> ReadLine(net::Stream& s, std::string& buf,
                                   std::chrono::milliseconds limit) {
  const auto deadline = net::DeadlineAfter(limit);
  for (;;) {
    if (auto at = buf.find('\n'); at != std::string::npos) {
      std::string line = buf.substr(0, at);
      buf.erase(0, at + 1);
      return line;
    }
    auto n = s.ReadSome(buf, 4096, deadline, "read from the TLS helper");
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Failf("the TLS helper ended");
  }
}

}  // namespace

// The process's one helper and CA (see testca.h), made by the first
// TestCA and kept until the process ends: its control connection ends with
// the process, and the helper then removes its folder and ends.
struct Helper {
  std::string Folder;  // the host's path
  std::string CaPem;
  std::mutex Mu;
  std::optional<net::Stream> Control;  // guarded by Mu
  std::string Buffered;                // guarded by Mu

  static base::Result<std::shared_ptr<Helper>> Start();
  // The helper's three ports in front of `plain_port`: good, wrong name,
  // unknown CA.
  base::Result<std::array<int, 3>> Fronts(int plain_port);
};

struct TestCA::Impl {
  std::shared_ptr<Helper> Shared;
};

namespace {

class Front final : public TlsFront {
 public:
  explicit Front(int port) : port_(port) {}
  int Port() const override { return port_; }

 private:
  // The helper's listeners live as long as it does: a front that outlives
  // its plain server relays to a refused port, so its clients see the
  // connection end at once.
  int port_;
};

// Imports the CA into LocalMachine "Root", the store Schannel trusts.
base::Status Trust(const std::string& der) {
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) return base::Failf("test CA: cannot open the Root store ({})", GetLastError());
  BOOL added = CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD err = GetLastError();
  // Closing writes the store back, where the chain engine reads it.
  CertCloseStore(root, 0);
  if (!added) return base::Failf("test CA: cannot add the CA to the Root store ({})", err);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Helper>> Helper::Start() {
  auto h = std::make_shared<Helper>();
  // Wine reuses process ids: the tick count keeps an old run's folder out.
  h->Folder = fmt::format("/tmp/velpadro-tlsfront-{}-{}", base::ProcessID(), GetTickCount64());

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Accepted> helper;
  auto l = Listener::Start([&](Accepted a) {
    std::lock_guard lock(mu);
    if (!helper) helper.emplace(std::move(a));
    cv.notify_all();
  });
  if (!l) return base::Fail(l.error());
  if (auto st = base::StartDetached(
          "Z:\\usr\\bin\\python3",
          {VELPADRO_TLSFRONT, h->Folder, "--control", std::to_string((*l)->Port())});
      !st) {
    return base::Fail(base::Error::Wrap("test CA: cannot start the TLS helper", st.error()));
  }
  {
    // Making the keys takes the helper a few seconds at most.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return helper.has_value(); }))
      return base::Failf("test CA: the TLS helper did not call back");
  }
  l->reset();
  h->Control.emplace(std::move(*helper).TakeStream());
  auto ready = ReadLine(*h->Control, h->Buffered, 120s);
  if (!ready) return base::Fail(base::Error::Wrap("test CA", ready.error()));
  if (*ready != "ready") return base::Failf("test CA: the TLS helper said '{}'", *ready);
  auto der = base::ReadFile(HostPath(h->Folder + "/ca.der"));
  auto pem = base::ReadFile(HostPath(h->Folder + "/ca.pem"));
  if (!der) return base::Fail(der.error());
  if (!pem) return base::Fail(pem.error());
  h->CaPem = std::move(*pem);
  if (auto st = Trust(*der); !st) return base::Fail(st.error());
  return h;
}

base::Result<std::array<int, 3>> Helper::Fronts(int plain_port) {
  std::lock_guard lock(Mu);
  if (auto st = Control->WriteAll(fmt::format("front {}\n", plain_port), net::DeadlineAfter(10s),
                                  "write to the TLS helper");
      !st) {
    return base::Fail(st.error());
  }
  auto line = ReadLine(*Control, Buffered, 60s);
  if (!line) return base::Fail(line.error());
  int plain = 0;
  std::array<int, 3> ports{};
  if (std::sscanf(line->c_str(), "%d %d %d %d", &plain, &ports[0], &ports[1], &ports[2]) != 4 ||
      plain != plain_port) {
    return base::Failf("test CA: the TLS helper answered '{}'", *line);
  }
  return ports;
}

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestCA::~TestCA() = default;

base::Result<std::unique_ptr<TestCA>> TestCA::Create() {
  static std::mutex mu;
  static std::shared_ptr<Helper> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto h = Helper::Start();
    if (!h) return base::Fail(h.error());
    shared = std::move(*h);
  }
  auto impl = std::make_unique<Impl>();
  impl->Shared = shared;
  return std::unique_ptr<TestCA>(new TestCA(std::move(impl)));
}

std::string TestCA::Host() { return "localhost"; }

base::Result<std::unique_ptr<TlsFront>> TestCA::Front(int plain_port) const {
  auto ports = impl_->Shared->Fronts(plain_port);
  if (!ports) return base::Fail(ports.error());
  return std::unique_ptr<TlsFront>(std::make_unique<nettest::Front>((*ports)[0]));
}

base::Result<std::unique_ptr<TlsFront>> TestCA::WrongNameFront(int plain_port) const {
  auto ports = impl_->Shared->Fronts(plain_port);
  if (!ports) return base::Fail(ports.error());
  return std::unique_ptr<TlsFront>(std::make_unique<nettest::Front>((*ports)[1]));
}

base::Result<std::unique_ptr<TlsFront>> TestCA::StrangerFront(int plain_port) const {
  auto ports = impl_->Shared->Fronts(plain_port);
  if (!ports) return base::Fail(ports.error());
  return std::unique_ptr<TlsFront>(std::make_unique<nettest::Front>((*ports)[2]));
}

// The CA was trusted when it was made, for the process's life (testca.h).
void TestCA::TrustInProcess() const {}
void TestCA::Untrust() const {}

const std::string& TestCA::CaPem() const { return impl_->Shared->CaPem; }

}  // namespace nettest
