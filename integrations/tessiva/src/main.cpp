// tessiva: WebSocket server that lets a browser UI or a script drive CAN motors.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "tessiva/args.hpp"
#include "tessiva/net/listener.hpp"
#include "tessiva/ops/op_index.hpp"
#include "tessiva/console.hpp"
#include "tessiva/env.hpp"
#include "tessiva/token_rule.hpp"
#include "motor_core/log_line.hpp"

int main(int argc, char** argv) {
  using namespace tessiva;
  // First of all, before anything opens a descriptor that would take a closed stream's number.
  open_missing_standard_streams();
  // A client or a console reader that went away must surface as a write error on that one
  // stream, never as a signal that ends the server.
  std::signal(SIGPIPE, SIG_IGN);
  // A large request or reply (up to a few MiB) gets memory of its own, given back to the system
  // when it is freed. Left to itself, glibc raises this threshold to the size of the first such
  // buffer freed, and every later one then stays in the heap for good: a thousand connections that
  // once sent a large request would hold a gigabyte between them.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The drivers' own lines (a polling worker's failure, a scan's debug line) come from threads
  // that serve a connection: they go through the log writer, which never makes them wait.
  motor_core::set_log_sink(print_err);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tessiva::ParsedArgs parsed = tessiva::parse_args(args);
  if (const auto* exit = std::get_if<tessiva::ExitWith>(&parsed)) {
    std::fwrite(exit->output.data(), 1, exit->output.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (const auto* err = std::get_if<tessiva::ArgError>(&parsed)) {
    print_err_before_exit("Error: " + quoted_error("arg parse error: " + err->text));
    return 1;
  }
  const auto& config = std::get<tessiva::ServerConfig>(parsed);

  if (auto refused = check_token_rule(config.bind, env_text(kTokenEnv))) {
    print_err_before_exit("Error: " + quoted_error(*refused));
    return 1;
  }

  // A row no client could reach (a name that is not lower-case, or a second row of a name) is a
  // build fault: such a build does not serve.
  if (auto index = ops::check_op_index(); !index) {
    print_err_before_exit("Error: " + quoted_error(index.error()));
    return 1;
  }

  // The lines queued before the error go out first, then the error itself, as far as the output
  // takes them within a second.
  const std::string fatal = net::run_server(config);
  print_err_before_exit("Error: " + fatal);
  // Connection threads may still be running; leave without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}
