/*
 * Gives Stream its Windows behaviour: each member passes its call, with the same arguments, to the
 * Impl the Stream owns, which is one subclass per kind of connection.
 */
#include "net/streamimpl_windows.h"

namespace net {

// These are defined in this file, where Impl is a complete type, because the deleter of
// unique_ptr<Impl> needs the full type.
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

base::Result<size_t> Stream::ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                      std::string_view op) {
  return impl_->ReadSome(out, max, deadline, op);
}

base::Status Stream::WriteAll(std::string_view data, Clock::time_point deadline,
                              std::string_view op) {
  return impl_->WriteAll(data, deadline, op);
}

bool Stream::Quiet() { return impl_->Quiet(); }
void Stream::CloseWrite() { impl_->CloseWrite(); }
void Stream::Shutdown() { impl_->Shutdown(); }

}  // namespace net
