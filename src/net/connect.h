// Name lookup and connecting with a deadline, on Asio: for the net module's
// own files (the clients and net::Stream), which already include Asio.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"

namespace net {

// Looks `host` up and connects a socket of `ioc` to the first address that
// answers, before `deadline` and while ctx lives, with TCP_NODELAY set.
// Runs `ioc` on this thread meanwhile: call it before anything else uses
// `ioc`. Errors as DialTCP's.
base::Result<boost::asio::ip::tcp::socket> ConnectTCP(
    const std::shared_ptr<boost::asio::io_context>& ioc, const base::ContextPtr& ctx,
    const std::string& host, const std::string& port, Clock::time_point deadline);

// The same for a local (Unix) stream socket at `path` (POSIX).
base::Result<boost::asio::local::stream_protocol::socket> ConnectUnix(
    const std::shared_ptr<boost::asio::io_context>& ioc, const base::ContextPtr& ctx,
    const std::string& path, Clock::time_point deadline);

// A Stream over a connected local socket of its own io_context.
Stream MakeStream(std::shared_ptr<boost::asio::io_context> ioc,
                  boost::asio::local::stream_protocol::socket socket);

// A Stream over a connected TCP socket of its own io_context.
Stream MakeStream(std::shared_ptr<boost::asio::io_context> ioc,
                  boost::asio::ip::tcp::socket socket);

}  // namespace net
