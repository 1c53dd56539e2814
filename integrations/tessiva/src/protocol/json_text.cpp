// The server's JSON writer (sorted keys, shortest round-trip numbers, U+FFFD for ill-formed text)
// and its reader, which refuses a request past the limits on depth and size as it reads.
#include "tessiva/protocol/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "tessiva/protocol/text.hpp"

namespace tessiva::protocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_string(std::string& out, std::string_view s) {
  // Text that is not valid UTF-8 cannot be sent in a text frame; such bytes (only possible in
  // texts that come from the system, never from a parsed request) become U+FFFD.
  const bool valid = is_valid_utf8(s);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c >= 0x80 && !valid) {
          // Copy well-formed sequences, replace each ill-formed byte.
          const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
          if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len - 1;
          } else {
            out += "\xEF\xBF\xBD";
          }
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back to the same double come from to_chars in scientific form
  // ("d.ddde±x"); they are then laid out with the decimal point where a reader expects it: plain
  // decimals between 1e-5 and 1e16, exponent form outside.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // the value is 0.<digits> × 10^point
  if (length <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_json_number(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, element);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_json_text(out, element);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      out += "null";
      break;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

namespace {

// The library's tree builder behind a counter: every value and every level of nesting is counted
// as it is read, and the parse stops at the first one past its limit, so a hostile request costs
// no more than a legitimate one before it is refused.
class LimitedTreeBuilder {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  explicit LimitedTreeBuilder(Json& root) : builder_(root, /*allow_exceptions_=*/false) {}

  bool null() { return value() && builder_.null(); }
  bool boolean(bool v) { return value() && builder_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return value() && builder_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value() && builder_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return value() && builder_.number_float(v, s); }
  bool string(Json::string_t& v) { return value() && builder_.string(v); }
  bool binary(Json::binary_t& v) { return value() && builder_.binary(v); }
  bool start_object(std::size_t n) { return open() && builder_.start_object(n); }
  bool key(Json::string_t& k) { return builder_.key(k); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t n) { return open() && builder_.start_array(n); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool value() {
    if (++values_ <= kMaxJsonValues) return true;
    error_ = "more than " + std::to_string(kMaxJsonValues) + " values";
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  Builder builder_;
  std::size_t values_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  Json root;
  LimitedTreeBuilder builder(root);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true))
    return std::unexpected(builder.error());
  return root;
}

}  // namespace tessiva::protocol
