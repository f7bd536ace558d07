// Asio's own functions, compiled here once for every library and program
// (ASIO_SEPARATE_COMPILATION): each source that includes Asio then only
// declares them.
#include <asio/impl/src.hpp>
