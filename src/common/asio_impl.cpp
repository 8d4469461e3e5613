// The one translation unit that compiles Boost.Asio, its SSL layer and Boost.Beast. Every other
// file that uses them sees only declarations (separate compilation), which keeps builds fast.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
