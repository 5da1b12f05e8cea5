#include "net/pipe.h"
#include "status/socket.h"

namespace status {

std::string SocketPath() { return R"(\\.\pipe\velpadro-status)"; }

base::Status Serve(const base::ContextPtr& ctx, const SnapshotFunc& produce,
                   const ServeOptions& opts) {
  auto st = net::ServePipe(ctx,
                           {.Name = opts.Path.empty() ? SocketPath() : opts.Path,
                            .Sddl = kPipeSddl,
                            .MaxInstances = kPipeInstances,
                            .OneAtATime = true,
                            .Listening = opts.Listening},
                           [&](const base::ContextPtr& conn_ctx, net::Stream conn, uint32_t) {
                             // Taken when the client connected; a snapshot that cannot be
                             // encoded only costs this client its answer.
                             auto data = Encode(produce());
                             if (!data) return;
                             // A stopping agent does not wait for a client that does not read.
                             base::OnDoneGuard stop(conn_ctx, [&conn] { conn.Shutdown(); });
                             // Bounded, so that a client that never reads cannot hold up the
                             // clients after it once a snapshot outgrows the pipe's buffer.
                             (void)conn.WriteAll(*data, net::DeadlineAfter(opts.WriteLimit),
                                                 "write snapshot");
                             // Closing the handle ends the client's stream after the snapshot.
                           });
  if (!st) {
    const bool security = st.error().Code() == net::kPipeSecurityCode;
    return base::Fail(
        base::Error::Wrap(security ? "status pipe security" : "status pipe", st.error()));
  }
  return base::Ok();
}

base::Result<Snapshot> Read(std::chrono::milliseconds limit, const std::string& path) {
  const auto deadline = net::DeadlineAfter(limit);
  auto ctx = base::Context::Background();
  // One try: a busy pipe fails at once, as a missing one does.
  auto conn = net::DialPipe(ctx, path.empty() ? SocketPath() : path, {.Attempts = 1});
  if (!conn) {
    return base::Fail(base::Error::Wrap("cannot connect to the agent's status pipe", conn.error()));
  }
  std::string data;
  for (;;) {
    auto n = conn->ReadSome(data, 16384, deadline, "read status");
    if (!n) {
      if (n.error().Is(net::kTimeout)) {
        return base::Fail(
            base::Error("the agent's status did not answer in time").Tagged(kStatusTimeout));
      }
      return base::Fail(base::Error::Wrap("cannot read the agent's status", n.error()));
    }
    if (*n == 0) return Decode(data);
    if (data.size() > kMaxSnapshotBytes) {
      return base::Failf("the agent's status is larger than {} MiB", kMaxSnapshotBytes >> 20);
    }
  }
}

}  // namespace status
