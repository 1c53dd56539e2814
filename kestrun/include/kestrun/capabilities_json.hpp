// The library's capabilities document, written once in kestrun/src/capabilities.json (edit that
// file) and embedded into the library as it stands; the tests read the same file. The version
// stands in it as __QUILLOMARIN_VERSION__ and is filled in by the library.
#pragma once

#include <string_view>

namespace kestrun {

// The document without its final line feed, the version not yet filled in.
std::string_view capabilities_template();

}  // namespace kestrun
