// One request, one reply: what the black-box tests do most. Header-only and test-only (it reports
// through GoogleTest); the benchmark, which links the client too, does not use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessiva_tests/server_process.hpp"
#include "tessiva_tests/ws_client.hpp"

namespace tessiva_test {

// Sends `request`, which carries its "req_id", and returns the raw text of its reply: the first
// message with that "req_id" and no "type" (a scan's progress pushes carry the scan's "req_id" and
// a "type"). Whatever else arrives meanwhile goes to `pushes` when given. Empty, with a test
// failure, when no reply comes within `timeout`.
inline std::string reply_text(WsClient& c, const nlohmann::json& request, std::chrono::milliseconds timeout,
                              std::vector<nlohmann::json>* pushes = nullptr) {
  using Clock = std::chrono::steady_clock;
  const nlohmann::json id = request.value("req_id", nlohmann::json());
  c.send_text(request.dump());
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const std::string text = c.next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (text.empty()) break;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && !j.contains("type") && j.contains("req_id") && j["req_id"] == id) return text;
    if (pushes) pushes->push_back(std::move(j));
  }
  ADD_FAILURE() << "no reply to " << request.dump();
  return {};
}

// The parsed reply, or null when none came.
inline nlohmann::json reply_to(WsClient& c, const nlohmann::json& request, std::chrono::milliseconds timeout,
                               std::vector<nlohmann::json>* pushes = nullptr) {
  const std::string text = reply_text(c, request, timeout, pushes);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// A tessiva started with `args` and one client whose "connected" event has been read; requests get
// req_ids 1, 2, 3, ... in order.
struct ServerWithClient {
  ListeningServer server;
  std::unique_ptr<WsClient> client;
  int next_id = 1;

  explicit ServerWithClient(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    server = start_listening_server(std::move(o));
    std::string err;
    client = WsClient::connect(server.port, {}, &err);
    if (!client) throw std::runtime_error("connect failed: " + err);
    (void)client->next_text();  // the "connected" event
  }

  // The reply to `request`, pushes skipped.
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    request["req_id"] = next_id++;
    return reply_to(*client, request, timeout);
  }

  // The error text of a request that must fail.
  std::string error_of(nlohmann::json request) {
    const nlohmann::json r = call(std::move(request));
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    return r.value("error", std::string("<none>"));
  }
};

}  // namespace tessiva_test
