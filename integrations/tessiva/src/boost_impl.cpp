// The networking library is compiled once, here; every other file uses its headers only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
