// The one translation unit that compiles Asio, Asio's TLS layer and Beast
// (the library is built with separate compilation switched on).
// Library code: GCC with the sanitizers sees a false "maybe uninitialized"
// in Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
