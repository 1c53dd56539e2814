// What the adapters share; the table behind adapter_for is src/vendor_table.cpp.
#include "tessiva/vendors/adapter.hpp"

#include <string_view>
#include <vector>

#include "tessiva/protocol/vendor_list.hpp"

namespace tessiva::vendors {

// Lists the vendors whose adapter sets read_param, in kAllVendors order, joined as "a, b and c".
// One vendor gives just its name, and none gives an empty string.
std::string param_stream_vendors() {
  std::vector<std::string_view> names;
  for (Vendor v : kAllVendors)
    if (adapter_for(v).read_param != nullptr) names.push_back(vendor_name(v));
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The order is the shared ops listed before, then the adapter's own ops marked Advertised::Yes in
// table order, then the shared ops listed after.
std::vector<std::string_view> ops_vendor_native(const VendorAdapter& adapter) {
  const Capabilities& c = adapter.capabilities;
  std::vector<std::string_view> names(c.shared_native_before.begin(), c.shared_native_before.end());
  for (const OpEntry& e : adapter.ops)
    if (e.advertised == Advertised::Yes) names.push_back(e.op);
  names.insert(names.end(), c.shared_native_after.begin(), c.shared_native_after.end());
  return names;
}

bool names_default_vendor_model(std::string_view model) { return model == "4340" || model == "4340P"; }

// An adapter with an empty moved_model leaves both values alone. Otherwise a default model name is
// replaced by moved_model, and a feedback ID of 0x11 is replaced by moved_feedback_id.
void carry_over_defaults(Vendor vendor, std::string& model, std::uint16_t& feedback_id) {
  const VendorAdapter& a = adapter_for(vendor);
  if (a.moved_model.empty()) return;
  if (names_default_vendor_model(model)) model = a.moved_model;
  if (feedback_id == 0x11) feedback_id = a.moved_feedback_id;
}

}  // namespace tessiva::vendors
