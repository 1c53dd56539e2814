#!/usr/bin/env python3
"""Every quoted include names a file at that path in the source tree, and the server's folders
include only folders below them.

A quoted include is looked up beside the including file, then in the include/ folder of each
package (and the shared test headers of the server's tests). Nothing is linked or generated at
configure time, so a reader or a tool that does not run CMake can follow every include.

The server (integrations/tessiva, its src/ and include/tessiva/ alike) is built in layers, bottom
first, as ARCHITECTURE.md draws them. A file may include its own folder and the layers below its
own; each vendor's folder is a layer of its own above the vendor interface, and no vendor's folder
includes another's. So no two folders include each other. Tests and benchmarks stand outside the
layers.

Prints each include that resolves nowhere or climbs, and exits 1 if there is one.
Usage: check_includes.py [ROOT]
"""
import pathlib
import re
import sys

# The server's layers, bottom first. A name is a folder under src/ and include/tessiva/; "." is
# the files at the top of those two (the command line, environment, console, log, token rule and
# vendor table); main is src/main.cpp with the networking library's one translation unit.
LAYERS = ["protocol", "vendors", "session", "scan", "ops", "vendors/*", ".", "net", "main"]
MAIN_FILES = {"main.cpp", "boost_impl.cpp"}
SERVER = pathlib.PurePosixPath("integrations/tessiva")

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def server_folder(rel):
    """The layer folder of a server file (a path relative to the root), or None outside them."""
    try:
        inner = pathlib.PurePosixPath(rel).relative_to(SERVER)
    except ValueError:
        return None
    parts = inner.parts
    if parts[:1] == ("src",):
        parts = parts[1:]
    elif parts[:2] == ("include", "tessiva"):
        parts = parts[2:]
    else:
        return None
    if len(parts) == 1:
        return "main" if parts[0] in MAIN_FILES else "."
    if parts[0] == "vendors" and len(parts) > 2:
        return "vendors/" + parts[1]
    return parts[0]


def rank(folder):
    if folder.startswith("vendors/"):
        return LAYERS.index("vendors/*")
    return LAYERS.index(folder) if folder in LAYERS else None


def layer_error(src_rel, target_rel):
    """Why an include of `target_rel` from `src_rel` climbs, or None."""
    own = server_folder(src_rel)
    other = server_folder(target_rel)
    if own is None or other is None or own == other:
        return None
    own_rank, other_rank = rank(own), rank(other)
    if own_rank is None:
        return f"folder {own!r} has no place in the layers"
    if other_rank is None:
        return f"folder {other!r} has no place in the layers"
    if other_rank < own_rank:
        return None
    if other_rank == own_rank:
        return f"{own} includes {other}, a folder beside it"
    return f"{own} includes {other}, a folder above it"


def check(root):
    skip = {".git"}
    sources = [p for p in root.rglob("*")
               if p.suffix in {".cpp", ".hpp", ".h", ".c"} and p.is_file()
               and not any(part in skip or part.startswith("build") for part in p.relative_to(root).parts)]
    roots = sorted({p.parent for p in root.rglob("include") if p.is_dir()
                    and not any(part.startswith("build") for part in p.relative_to(root).parts)}, key=str)
    include_dirs = [r / "include" for r in roots]

    problems = []
    for src in sorted(sources):
        src_rel = src.relative_to(root).as_posix()
        for name in include_re.findall(src.read_text(errors="replace")):
            candidates = [src.parent / name] + [d / name for d in include_dirs]
            found = next((c for c in candidates if c.is_file()), None)
            if found is None:
                problems.append(f"{src_rel}: \"{name}\" resolves nowhere")
                continue
            why = layer_error(src_rel, found.relative_to(root).as_posix())
            if why is not None:
                problems.append(f"{src_rel}: \"{name}\": {why}")
    return sources, problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    sources, problems = check(root)
    for line in problems:
        print(line)
    print(f"{len(sources)} files checked, {len(problems)} includes that resolve nowhere or climb")
    print("server layers, bottom first: " + " < ".join(LAYERS))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
