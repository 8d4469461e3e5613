#pragma once
// The receiver's network side: the TLS listener, the HTTP routes "/ws" and "/file", and the
// threads that run the connections. Boost stays inside the implementation.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "identity/tls.hpp"

namespace quornale {
class IoRuntime;
}

namespace quornale::receiver {

class ReceiverImpl;

class Server {
 public:
  Server(ReceiverImpl& receiver, const identity::TLSIdentity& identity);
  ~Server();

  // Binds "host:port" (IPv4 only) and starts serving on the receiver's threads.
  Status Start(std::string_view listenAddress);
  uint16_t Port() const;
  // Closes the listener; open connections keep running.
  void StopAccepting();
  // Ends every open connection, waits for their tasks and stops the threads.
  void Shutdown();

  struct State;

 private:
  // The server, not its state, holds the runtime: the connection tasks hold the state, so a state
  // that held the runtime would be kept alive by its own runtime's pending handlers, and neither
  // would ever be freed. Declared first, it is released last: destroying an own runtime destroys
  // the tasks still suspended on it, and with them the state.
  std::shared_ptr<IoRuntime> runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace quornale::receiver
