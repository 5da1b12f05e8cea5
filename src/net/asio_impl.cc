// The one translation unit that compiles Asio and Beast (the library is
// built with separate compilation switched on); Asio's OpenSSL layer is
// compiled in tls_posix.cc.
// Library code: GCC with the sanitizers sees a false "maybe uninitialized"
// in Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
