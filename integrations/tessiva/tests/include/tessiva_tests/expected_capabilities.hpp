// The capabilities document of a session started with the default command line, as written on
// the wire: the server's part written here, and each vendor's entry from its test file
// (every_vendor.hpp), in the order the document's one JSON writer puts keys (by name).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quillomarin/version.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva_tests/every_vendor.hpp"

inline std::string expected_default_capabilities() {
  std::vector<std::string_view> entries;
  for (tessiva::Vendor v : tessiva::kAllVendors) entries.push_back(tessiva_tests::under_test(v).capabilities);
  std::sort(entries.begin(), entries.end());  // each begins with its quoted name
  std::string vendors;
  for (std::string_view e : entries) vendors += (vendors.empty() ? "" : ",") + std::string(e);
  return R"({"api_version":"v1","default_target":{"channel":"can0","feedback_id":17,"model":"auto",)"
         R"("motor_id":1,"transport":"auto","vendor":"damiao"},"default_vendor":"damiao","features":[)"
         R"("dynamic_target","batch_scan","state_stream","damiao_state_many","param_stream",)"
         R"("robstride_exact_host_scan"],"tessiva_version":")" QUILLOMARIN_VERSION R"(",)"
         R"("unsupported_behavior":"return {ok:false,error:'unsupported ...'}","vendors":{)" +
         vendors + "}}";
}

inline const std::string kDefaultCapabilities = expected_default_capabilities();
