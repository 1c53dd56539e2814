// Embeds kestrun/src/capabilities.json, whose path the build passes as KESTRUN_CAPABILITIES_FILE:
// the assembler takes the file in byte for byte, with a terminating zero after it, so the document
// has one copy and no generated source.
#include "kestrun/capabilities_json.hpp"

#ifndef KESTRUN_CAPABILITIES_FILE
#error "KESTRUN_CAPABILITIES_FILE is set by the build"
#endif

asm(".pushsection .rodata\n"
    ".hidden kestrun_capabilities_document\n"
    ".type kestrun_capabilities_document, @object\n"
    "kestrun_capabilities_document:\n"
    ".incbin \"" KESTRUN_CAPABILITIES_FILE "\"\n"
    ".byte 0\n"
    ".size kestrun_capabilities_document, . - kestrun_capabilities_document\n"
    ".popsection\n");

extern "C" const char kestrun_capabilities_document[];

namespace kestrun {

std::string_view capabilities_template() {
  std::string_view doc(kestrun_capabilities_document);
  while (doc.ends_with('\n')) doc.remove_suffix(1);
  return doc;
}

}  // namespace kestrun
