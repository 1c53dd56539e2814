// What the tests that run every vendor take of each one, from that vendor's own test file
// (tests/vendors/<name>.cpp): its rig, its bus opener's texts and its entry in the capabilities
// document. The lookup is made from the list of vendors (quillomarin/vendors.def), so every listed
// vendor is run, and one listed without its test file does not build.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tessiva/protocol/vendor_list.hpp"
#include "tessiva/vendors/adapter.hpp"

namespace ops_test {
struct Rig;
}  // namespace ops_test

namespace tessiva_tests {

struct VendorUnderTest {
  // A session bound to the vendor's simulated motor on the simulated bus (ops_test::Rig).
  std::unique_ptr<ops_test::Rig> (*rig)();
  // The error text of the vendor's one bus opener, called by `who` for `target` on `transport`;
  // "<opened>" when it opened.
  std::string (*open_error)(const tessiva::Target& target, tessiva::Transport transport, tessiva::vendors::OpenFor who);
  // Its entry in the capabilities document exactly as written on the wire: "<name>":{...}.
  std::string_view capabilities;
};

#define QM_VENDOR(Enumerator, name)                 \
  namespace name {                                  \
  extern const VendorUnderTest kUnderTest;          \
  }
#include "quillomarin/vendors.def"

inline const VendorUnderTest& under_test(tessiva::Vendor v) {
  switch (v) {
#define QM_VENDOR(Enumerator, name) \
  case tessiva::Vendor::Enumerator: \
    return name::kUnderTest;
#include "quillomarin/vendors.def"
  }
  std::abort();  // not a Vendor
}

// An opener's result as open_error words it.
template <class R>
std::string error_or_opened(const R& result) {
  return result ? std::string("<opened>") : result.error();
}

}  // namespace tessiva_tests
