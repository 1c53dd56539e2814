#!/usr/bin/env python3
"""The include check fails on what it must refuse: an include that resolves nowhere, a server
folder that includes one above it or one beside it, and passes what the layers allow."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_includes.py")
SERVER = "integrations/tessiva"

# (including file, included file, the complaint or None)
CASES = [
    # Down the layers, and within one folder.
    (f"{SERVER}/src/session/session.cpp", "tessiva/vendors/adapter.hpp", None),
    (f"{SERVER}/include/tessiva/vendors/damiao/adapter.hpp", "tessiva/ops/op_index.hpp", None),
    (f"{SERVER}/src/vendor_table.cpp", "tessiva/vendors/robstride/adapter.hpp", None),
    (f"{SERVER}/src/net/listener.cpp", "tessiva/console.hpp", None),
    (f"{SERVER}/src/main.cpp", "tessiva/net/listener.hpp", None),
    (f"{SERVER}/src/ops/op_index.cpp", "tessiva/ops/param_stream.hpp", None),
    (f"{SERVER}/src/vendors/damiao/scan.cpp", "tessiva/vendors/damiao/tools.hpp", None),
    # Tests stand outside the layers.
    (f"{SERVER}/tests/op_index_test.cpp", "tessiva/vendors/damiao/adapter.hpp", None),
    # Up the layers, from a source and from a header.
    (f"{SERVER}/src/protocol/target.cpp", "tessiva/vendors/adapter.hpp",
     "protocol includes vendors, a folder above it"),
    (f"{SERVER}/include/tessiva/vendors/adapter.hpp", "tessiva/session/session.hpp",
     "vendors includes session, a folder above it"),
    (f"{SERVER}/include/tessiva/vendors/adapter.hpp", "tessiva/vendors/damiao/adapter.hpp",
     "vendors includes vendors/damiao, a folder above it"),
    (f"{SERVER}/src/ops/op_index.cpp", "tessiva/vendors/damiao/adapter.hpp",
     "ops includes vendors/damiao, a folder above it"),
    (f"{SERVER}/src/vendors/damiao/adapter.cpp", "tessiva/args.hpp",
     "vendors/damiao includes ., a folder above it"),
    (f"{SERVER}/src/env.cpp", "tessiva/net/listener.hpp", ". includes net, a folder above it"),
    # Beside it: one vendor's folder and another's.
    (f"{SERVER}/src/vendors/damiao/scan.cpp", "tessiva/vendors/robstride/tools.hpp",
     "vendors/damiao includes vendors/robstride, a folder beside it"),
]

HEADERS = {
    "tessiva/vendors/adapter.hpp", "tessiva/session/session.hpp", "tessiva/ops/op_index.hpp",
    "tessiva/ops/param_stream.hpp", "tessiva/vendors/damiao/adapter.hpp", "tessiva/vendors/damiao/tools.hpp",
    "tessiva/vendors/robstride/adapter.hpp", "tessiva/vendors/robstride/tools.hpp", "tessiva/console.hpp",
    "tessiva/args.hpp", "tessiva/net/listener.hpp",
}


def run_check(files):
    """Runs the check on a tree of `files` (path -> text) beside every header of HEADERS."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for header in HEADERS:
            path = root / SERVER / "include" / header
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("#pragma once\n")
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        r = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return r.returncode, r.stdout


class IncludeCheck(unittest.TestCase):
    def test_layers(self):
        for src, header, complaint in CASES:
            with self.subTest(src=src, header=header):
                code, out = run_check({src: f'#include "{header}"\n'})
                if complaint is None:
                    self.assertEqual(code, 0, out)
                    self.assertIn("0 includes that resolve nowhere or climb", out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f'{src}: "{header}": {complaint}\n', out)

    def test_an_include_that_resolves_nowhere(self):
        src = "motor_core/src/bus.cpp"
        code, out = run_check({src: '#include "motor_core/nowhere.hpp"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn(f'{src}: "motor_core/nowhere.hpp" resolves nowhere\n', out)


if __name__ == "__main__":
    unittest.main()
