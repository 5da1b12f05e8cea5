#include "apiproxy/proxy.h"
#include "net/pipe.h"

namespace apiproxy {

const char kEndpointKind[] = "pipe";

std::string SocketPath() { return R"(\\.\pipe\velpadro-api)"; }

base::Status Serve(const base::ContextPtr& ctx, Proxy proxy, const std::string& path,
                   std::function<void()> listening) {
  // Any number of instances: several windows are served at once, and a
  // caller never finds the pipe busy for want of a place.
  auto st =
      net::ServePipe(ctx,
                     {.Name = path.empty() ? SocketPath() : path,
                      .Sddl = kPipeSddl,
                      .MaxInstances = 0,
                      .Listening = std::move(listening)},
                     [&proxy](const base::ContextPtr& conn_ctx, net::Stream conn, uint32_t pid) {
                       proxy.ServeStream(conn_ctx, std::move(conn), Peer{.Pid = pid});
                     });
  if (!st) {
    const bool security = st.error().Code() == net::kPipeSecurityCode;
    return base::Fail(base::Error::Wrap(security ? "api pipe security" : "api pipe", st.error()));
  }
  return base::Ok();
}

}  // namespace apiproxy
