#!/usr/bin/env python3
"""Every link between the project's Markdown documents leads somewhere: the file exists, and a
#fragment names a heading of it (as GitHub makes them: lower case, punctuation dropped, spaces as
hyphens, a repeated heading numbered). Links to the web are not followed.

    check_doc_links.py SOURCE_DIR
"""

import os
import re
import sys

SKIP_DIRS = {".git", "node_modules"}
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def documents(root):
    for top, dirs, files in os.walk(root):
        # Build folders (build/, build-asan/, ...) hold copies and generated files.
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(top, name)


def prose_lines(path):
    """(line number, text) of the lines outside code blocks (fenced, or indented by four)."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if not fenced and not line.startswith("    "):
                yield number, line.rstrip("\n")


def anchors(path):
    seen = {}
    out = set()
    for _, line in prose_lines(path):
        m = HEADING.match(line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def main():
    root = os.path.abspath(sys.argv[1])
    broken = []
    checked = 0
    for doc in documents(root):
        for number, line in prose_lines(doc):
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"[a-z]+:", target):
                    continue
                checked += 1
                path, _, fragment = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                where = f"{os.path.relpath(doc, root)}:{number}: {target}"
                if not os.path.exists(dest):
                    broken.append(f"{where}: no such file")
                elif fragment and (not dest.endswith(".md") or fragment not in anchors(dest)):
                    broken.append(f"{where}: no such heading")
    for line in broken:
        print(line)
    print(f"document links: {checked} checked, {len(broken)} broken")
    return 1 if broken or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
