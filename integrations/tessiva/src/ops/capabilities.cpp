// The capabilities document: the server's version and features, the session's default target,
// and per vendor its transports, modes and ops as its adapter and its own rows list them.
#include "tessiva/ops/session_ops.hpp"
#include "tessiva/vendors/adapter.hpp"
#include "tessiva/protocol/vendor_list.hpp"
#include "quillomarin/version.hpp"

namespace tessiva::ops {

namespace {

// The feature names every capabilities reply lists, in this order.
constexpr std::string_view kFeatures[] = {"dynamic_target", "batch_scan",    "state_stream",
                                          "damiao_state_many", "param_stream", "robstride_exact_host_scan"};

// Copies each view into a JSON array, keeping their order.
Json string_array(std::span<const std::string_view> items) {
  Json a = Json::array();
  for (std::string_view i : items) a.push_back(i);
  return a;
}

}  // namespace

// Builds the document afresh on each call: the session's current target as default, then one entry
// per vendor in kAllVendors order, keyed by its name, with transports, modes and unified ops from
// its adapter's capabilities and native ops from ops_vendor_native.
OpResult handle_capabilities(const OpArgs& a) {
  const Target& t = a.session.target;
  Json doc = Json::object();
  doc["api_version"] = "v1";
  doc["tessiva_version"] = quillomarin::kVersion;
  doc["default_vendor"] = vendor_name(t.vendor);
  doc["default_target"] = Json{{"vendor", vendor_name(t.vendor)},
                               {"transport", transport_name(t.transport)},
                               {"channel", t.channel},
                               {"model", t.model},
                               {"motor_id", t.motor_id},
                               {"feedback_id", t.feedback_id}};
  doc["features"] = string_array(kFeatures);
  Json vendors = Json::object();
  for (Vendor v : kAllVendors) {
    // Inside the loop, a names the vendor's adapter, not the op's arguments.
    const vendors::VendorAdapter& a = vendors::adapter_for(v);
    const vendors::Capabilities& c = a.capabilities;
    vendors[std::string(vendor_name(v))] = Json{{"transports", string_array(c.transports)},
                                                {"modes", string_array(c.modes)},
                                                {"ops_unified", string_array(c.ops_unified)},
                                                {"ops_vendor_native", string_array(vendors::ops_vendor_native(a))}};
  }
  doc["vendors"] = std::move(vendors);
  // A fixed description for clients of how an unsupported op is answered, not a computed value.
  doc["unsupported_behavior"] = "return {ok:false,error:'unsupported ...'}";
  return doc;
}

}  // namespace tessiva::ops
