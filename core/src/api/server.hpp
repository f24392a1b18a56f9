#pragma once
// The local API's HTTP side: the loopback listener, the accept loop and the
// connections. Only server.cpp sees Beast.
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace bc {
class Core;
}

namespace bc::api::detail {

class ApiListener;

// Binds a listener on 127.0.0.1 at a port the system picks. Throws
// bc::Error "cannot bind the local API" over the system's error.
std::shared_ptr<ApiListener> bind_local_api(boost::asio::io_context& io);

// The port actually bound; throws the system's error.
uint16_t bound_port(ApiListener& listener);

// Closes the listening socket from any thread; the port refuses new
// connections once this returns. The accept loop then ends.
void close_listener(ApiListener& listener);

// Starts the accept loop as a task of the listener's context: each
// connection becomes a task of its own, serving requests one at a time with
// `token`, reaching the core only while a request runs.
void serve_local_api(std::shared_ptr<ApiListener> listener, std::string token, std::weak_ptr<Core> core);

}  // namespace bc::api::detail
