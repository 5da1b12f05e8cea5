// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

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

struct TestCA::Impl {
  std::string Folder;  // the host's path
  std::string CaDer;
  std::string CaPem;
  std::mutex Mu;
  std::optional<net::Stream> Control;  // guarded by Mu
  std::string Buffered;                // guarded by Mu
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

}  // namespace

TestCA::TestCA(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ending the control connection ends the helper, which removes its folder.
TestCA::~TestCA() {
  std::lock_guard lock(impl_->Mu);
  if (impl_->Control) impl_->Control->Shutdown();
}

base::Result<std::unique_ptr<TestCA>> TestCA::Create() {
  auto impl = std::make_unique<Impl>();
  // Wine reuses process ids: the tick count keeps an old run's folder out.
  static std::atomic<int> made = 0;
  impl->Folder =
      fmt::format("/tmp/velpadro-tlsfront-{}-{}-{}", base::ProcessID(), GetTickCount64(), made++);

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
          {VELPADRO_TLSFRONT, impl->Folder, "--control", std::to_string((*l)->Port())});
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
  impl->Control.emplace(std::move(*helper).TakeStream());
  auto ready = ReadLine(*impl->Control, impl->Buffered, 120s);
  if (!ready) return base::Fail(base::Error::Wrap("test CA", ready.error()));
  if (*ready != "ready") return base::Failf("test CA: the TLS helper said '{}'", *ready);
  auto der = base::ReadFile(HostPath(impl->Folder + "/ca.der"));
  auto pem = base::ReadFile(HostPath(impl->Folder + "/ca.pem"));
  if (!der) return base::Fail(der.error());
  if (!pem) return base::Fail(pem.error());
  impl->CaDer = std::move(*der);
  impl->CaPem = std::move(*pem);
  return std::unique_ptr<TestCA>(new TestCA(std::move(impl)));
}

std::string TestCA::Host() { return "localhost"; }

base::Result<std::unique_ptr<TlsFront>> TestCA::Front(int plain_port) const {
  std::lock_guard lock(impl_->Mu);
  if (auto st = impl_->Control->WriteAll(fmt::format("front {}\n", plain_port),
                                         net::DeadlineAfter(10s), "write to the TLS helper");
      !st) {
    return base::Fail(st.error());
  }
  auto line = ReadLine(*impl_->Control, impl_->Buffered, 60s);
  if (!line) return base::Fail(line.error());
  int plain = 0, good = 0, wrong = 0, untrusted = 0;
  if (std::sscanf(line->c_str(), "%d %d %d %d", &plain, &good, &wrong, &untrusted) != 4 ||
      plain != plain_port) {
    return base::Failf("test CA: the TLS helper answered '{}'", *line);
  }
  return std::unique_ptr<TlsFront>(std::make_unique<nettest::Front>(good));
}

void TestCA::TrustInProcess() const {
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) return;
  CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(impl_->CaDer.data()),
      static_cast<DWORD>(impl_->CaDer.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Closing writes the store back, where the chain engine reads it.
  CertCloseStore(root, 0);
}

void TestCA::Untrust() const {
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) return;
  PCCERT_CONTEXT ours = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(impl_->CaDer.data()),
      static_cast<DWORD>(impl_->CaDer.size()));
  if (ours) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr);
    // Deleting frees the context it is given.
    if (found) CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(ours);
  }
  CertCloseStore(root, 0);
}

const std::string& TestCA::CaPem() const { return impl_->CaPem; }

}  // namespace nettest
