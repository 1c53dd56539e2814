// The project's version. It is written once, in the top-level CMakeLists.txt
// (project(quillomarin VERSION ...)), and reaches the compiler as QUILLOMARIN_VERSION through the
// qm_version target, so a version bump edits one line.
#pragma once

#ifndef QUILLOMARIN_VERSION
#error "QUILLOMARIN_VERSION is set by the build: link the qm_version target"
#endif

// Plain C may include it too (the library's C test does): the macro is all it sees.
#ifdef __cplusplus
namespace quillomarin {
inline constexpr char kVersion[] = QUILLOMARIN_VERSION;
}  // namespace quillomarin
#endif
