// The largest requests tessiva accepts, in the shapes that cost it the most memory: each is one
// text message of exactly the size limit with at most the value limit, and each is answered
// (an unknown op is answered too, with the op and any "req_id" echoed). Shared by the limit tests
// and the benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessiva_test {

// The server's limits on one request (kMaxRequestBytes, kMaxJsonValues).
inline constexpr std::size_t kRequestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kRequestValues = 10'000;

struct LargeRequest {
  std::string name;
  std::string text;
};

namespace detail {

// `head` + items made by `item(i, width)` joined by commas + `tail`, with the items' width chosen
// so that the whole text is exactly kRequestBytes long.
template <class Item>
std::string fill(const std::string& head, std::size_t count, Item item, const std::string& tail) {
  const std::size_t fixed = head.size() + tail.size() + (count - 1) + count * item(0, 0).size();
  const std::size_t room = kRequestBytes - fixed;
  std::string text = head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    // The first `room % count` items take one byte more.
    text += item(i, room / count + (i < room % count ? 1 : 0));
  }
  return text + tail;
}

}  // namespace detail

inline std::vector<LargeRequest> largest_requests() {
  std::vector<LargeRequest> out;
  // One long text echoed back as "req_id".
  out.push_back({"req_id text", detail::fill(
                                    R"({"op":"x","req_id":)", 1,
                                    [](std::size_t, std::size_t w) { return '"' + std::string(w, 'r') + '"'; }, "}")});
  // One long op, which the reply carries twice ("op" and "unsupported op: ...").
  out.push_back({"op text", detail::fill(
                                R"({"op":)", 1, [](std::size_t, std::size_t w) { return '"' + std::string(w, 'o') + '"'; },
                                "}")});
  // As many values as allowed: the object, the op and the array take three.
  out.push_back({"req_id array of texts",
                 detail::fill(
                     R"({"op":"x","req_id":[)", kRequestValues - 3,
                     [](std::size_t, std::size_t w) { return '"' + std::string(w, 'a') + '"'; }, "]}")});
  // As many members as allowed, with long keys: keys are no values, but each is a map node.
  out.push_back({"req_id object of members",
                 detail::fill(
                     R"({"op":"x","req_id":{)", kRequestValues - 3,
                     [](std::size_t i, std::size_t w) {
                       std::string index = std::to_string(i);  // five digits, so that keys differ
                       return '"' + std::string(5 - index.size(), '0') + index + std::string(w, 'k') + "\":0";
                     },
                     "}}")});
  return out;
}

}  // namespace tessiva_test
