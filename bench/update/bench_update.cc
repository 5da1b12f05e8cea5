// Downloads a package of N MiB (default 50) from a server on loopback
// through the updater's download (streamed to disk while hashed), then times
// `sha256sum` on the same file, and prints both times, their ratio and the
// peak resident memory of this process.
//
//   bench_update [MiB] [rounds]
//
// The server sends the file from disk in pieces, so the peak memory is that
// of the download alone; run it with 10 and 50 MiB to see that it does not
// grow with the package.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "nettest/listener.h"
#include "update/files.h"
#include "update/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Answers each request with the whole file, sent with sendfile.
void Serve(int fd, const std::string& path, off_t size) {
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      return;
    }
    req.append(buf, size_t(n));
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                     "\r\nConnection: close\r\n\r\n";
  (void)!write(fd, head.data(), head.size());
  int file = open(path.c_str(), O_RDONLY);
  off_t off = 0;
  while (off < size && sendfile(fd, file, &off, size_t(size - off)) > 0) {
  }
  close(file);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/velpadro-bench-update-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string source = dir + "/source.deb";
  const off_t size = off_t(mib) << 20;
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (long i = 0; i < mib; i++) {
      for (size_t j = 0; j < piece.size(); j++) piece[j] = char((i * 7919 + long(j) * 131) >> 3);
      out.write(piece.data(), std::streamsize(piece.size()));
    }
  }
  const std::string digest = [&] {
    std::string out;
    auto r = base::RunCommand(base::Context::Background(), "sha256sum", {source});
    return r ? r->Output.substr(0, 64) : out;
  }();

  std::mutex mu;
  std::vector<std::thread> threads;
  auto listener = nettest::Listener::Start([&](nettest::Accepted a) {
    // Served by sendfile on the socket's own descriptor.
    boost::system::error_code ec;
    const int fd = a.Socket.release(ec);
    if (ec) return;
    std::lock_guard<std::mutex> lock(mu);
    threads.emplace_back([fd, &source, size] { Serve(fd, source, size); });
  });
  if (!listener) return 1;

  update::Manager m;
  m.Dir = dir;
  m.URL = "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/linux";
  const update::Offer offer{.Version = "1.3.0", .SHA256 = digest, .Signature = ""};
  const long rss_before = PeakRSSKiB();

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto folder = update::Folder::Open(dir);
    auto st =
        folder ? m.Download(base::Context::Background(), offer, *folder, "Velpadro-Setup-1.3.0.deb")
               : base::Status(base::Fail(folder.error()));
    ours.push_back(Seconds(Clock::now() - t0));
    if (!st) {
      std::fprintf(stderr, "download failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto sum = base::RunCommand(base::Context::Background(), "sha256sum",
                                {dir + "/Velpadro-Setup-1.3.0.deb"});
    theirs.push_back(Seconds(Clock::now() - t0));
    if (!sum || sum->Output.substr(0, 64) != digest) return 1;
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
  std::printf(
      "package %ld MiB, %d rounds (medians)\n"
      "download+verify+write: %.3f s (%.0f MiB/s)\n"
      "sha256sum of the file: %.3f s (%.0f MiB/s)\n"
      "ratio: %.2fx\n"
      "peak RSS: %ld KiB (before the downloads: %ld KiB)\n",
      mib, rounds, a, double(mib) / a, b, double(mib) / b, a / b, PeakRSSKiB(), rss_before);

  listener->reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
