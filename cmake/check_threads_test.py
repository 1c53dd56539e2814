#!/usr/bin/env python3
"""The thread check finds every form of a detach in the shipped sources and nothing else."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_threads.py")

# (file, its text, whether the check must refuse it)
CASES = [
    ("integrations/tessiva/src/net/listener.cpp", "  std::thread([] {}).detach();\n", True),
    ("integrations/tessiva/src/net/own_thread_op.cpp", "    }).detach();\n", True),
    ("motor_core/src/controller.cpp", "  if (old) old->detach();\n", True),
    ("kestrun/src/kestrun_lib.cpp", "  t . detach ( );\n", True),
    ("motor_vendors/damiao/src/damiao_motor.cpp", "  ::pthread_detach(id);\n", True),
    ("integrations/tessiva/include/tessiva/net/x.hpp", "inline void f(std::thread& t) { t.detach(); }\n", True),
    # Not a thread's detach, or not shipped.
    ("integrations/tessiva/src/net/own_thread_op.cpp", "  channel_->detach_receiver();\n", False),
    ("integrations/tessiva/src/net/listener.cpp", "  start_detached([] {});\n", False),
    ("motor_core/src/controller.cpp", "  if (old && old->joinable()) old->join();\n", False),
    ("integrations/tessiva/tests/edge/x_test.cpp", "  std::thread([] {}).detach();\n", False),
    ("integrations/tessiva/bench/bench.cpp", "  std::thread([] {}).detach();\n", False),
    ("test_support/src/node_host.cpp", "  std::thread([] {}).detach();\n", False),
]


def run_check(rel, text):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        r = subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)
        return r.returncode, r.stdout


class ThreadCheck(unittest.TestCase):
    def test_cases(self):
        for rel, text, refused in CASES:
            with self.subTest(rel=rel, text=text):
                code, out = run_check(rel, text)
                if refused:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"{rel}:1: {text.strip()}\n", out)
                    self.assertIn("1 detach calls in the shipped sources", out)
                else:
                    self.assertEqual(code, 0, out)
                    self.assertEqual(out, "0 detach calls in the shipped sources\n")


if __name__ == "__main__":
    unittest.main()
