#!/usr/bin/env python3
"""Every quoted include names a file at that path in the source tree.

A quoted include is looked up beside the including file, then in the include/ folder of each
package (and the shared test headers of the server's tests). Nothing is linked or generated at
configure time, so a reader or a tool that does not run CMake can follow every include. Prints
each include that resolves nowhere and exits 1 if there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
skip = {".git"}
include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

sources = [p for p in root.rglob("*")
           if p.suffix in {".cpp", ".hpp", ".h", ".c"} and p.is_file()
           and not any(part in skip or part.startswith("build") for part in p.relative_to(root).parts)]
roots = sorted({p.parent for p in root.rglob("include") if p.is_dir()
                and not any(part.startswith("build") for part in p.relative_to(root).parts)}, key=str)
include_dirs = [r / "include" for r in roots]

missing = []
for src in sources:
    for name in include_re.findall(src.read_text(errors="replace")):
        candidates = [src.parent / name] + [d / name for d in include_dirs]
        if not any(c.is_file() for c in candidates):
            missing.append(f"{src.relative_to(root)}: \"{name}\"")

for line in missing:
    print(line)
print(f"{len(sources)} files checked, {len(missing)} includes that resolve nowhere")
sys.exit(1 if missing else 0)
