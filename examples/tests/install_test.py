#!/usr/bin/env python3
"""Installs this build into a scratch prefix and uses it the way a user does.

Checks the installed files (names, links, the library's SONAME), pkg-config and the CMake
package's version rules, then builds examples/c from the prefix alone, once through its Makefile
(pkg-config, with PKG_CONFIG_PATH on make's command line as examples/README.md shows it) and once
through its CMakeLists.txt (find_package), and runs both: against an interface that does not
exist, and against a simulated motor behind a simulated serial bridge. Last, configures the
release build the way `make install` and `make run` do, one after the other, and checks that
neither undoes the install prefix of the other.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The library's capabilities document, read from the one file it is written in
# (kestrun/src/capabilities.json) by main(); the library leaves out the file's final line feed.
CAPABILITIES = None
VERSION_PLACEHOLDER = "__QUILLOMARIN_VERSION__"

# The simulated 4310 rests at 0.25 rad, at rest, at 30 and 32 degrees: its state frames carry
# position code 0x828F over +-12.5 rad (0.2501 rad), the 12-bit mid codes 0x800 over +-30 rad/s
# and +-10 Nm (0.0073 rad/s, 0.0024 Nm), and status 1 (enabled) once enabled.
MOTOR_STATE = "state pos=0.2501 rad vel=0.0073 rad/s torq=0.0024 Nm t_mos=30.0 t_rotor=32.0 status=1"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return ok


def check_equal(actual, expected, what):
    if not check(actual == expected, what):
        print(f"  expected: {expected!r}\n  actual:   {actual!r}", flush=True)


def run(cmd, env=None, cwd=None, timeout=120):
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def must(cmd, **kwargs):
    r = run(cmd, **kwargs)
    if r.returncode != 0:
        print(f"command failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout}{r.stderr}", flush=True)
        sys.exit(1)
    return r


def layout(prefix):
    """Every file and link under the prefix: relative path, and '-> target' for links."""
    out = []
    for root, dirs, files in os.walk(prefix):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, prefix)
            out.append(f"{rel} -> {os.readlink(path)}" if os.path.islink(path) else rel)
    return sorted(out)


def header(version):
    return [f"kestrun {version}"] + ("capabilities: " + CAPABILITIES.replace(VERSION_PLACEHOLDER, version)).split("\n")


def check_example(exe, version, env, label, pty_host):
    """Runs one build of the example with no interface, with no serial device and with a motor;
    returns the frames the simulated bridge received."""
    cases = [
        ("qm-missing0", "opening SocketCAN channel qm-missing0",
         "if_nametoindex failed for qm-missing0: No such device (os error 19) (hint: interface not found; "
         "verify channel name like qm-missing0 and adapter connection)"),
        ("/nonexistent/ttyQM0", "opening the Damiao serial bridge on /nonexistent/ttyQM0",
         "open serial port /nonexistent/ttyQM0 failed: No such file or directory (os error 2)"),
    ]
    for bus, opening, error in cases:
        r = run([exe, bus], env=env)
        check_equal(r.returncode, 0, f"{label} {bus}: exit status")
        check_equal(r.stdout.splitlines(), header(version) + [opening, f"no bus: {error}"], f"{label} {bus}: output")
        check_equal(r.stderr, "", f"{label} {bus}: nothing on stderr")

    host = subprocess.Popen([pty_host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        pty = host.stdout.readline().strip()
        r = run([exe, pty], env=env)
    finally:
        host.stdin.close()
        frames = host.stdout.read().splitlines()
        host.wait(timeout=30)
    check_equal(r.returncode, 0, f"{label} with a motor: exit status")
    check_equal(r.stdout.splitlines(), header(version) + [
        f"opening the Damiao serial bridge on {pty}",
        "motor 0x01 (feedback 0x11, model 4310) added",
        "enabled",
    ] + [MOTOR_STATE] * 5 + ["disabled"], f"{label} with a motor: output")
    check_equal(r.stderr, "", f"{label} with a motor: nothing on stderr")
    return frames


def compiler_runs(make_output):
    """The commands make ran, as words (the spacing of empty variables aside)."""
    return [line.split() for line in make_output.splitlines() if not line.startswith("make")]


def release_configures(source, target, **variables):
    """The configure steps `make <target>` runs (its recipes as `make -n` prints them)."""
    # Not a make this test may run under, with its own command-line variables.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    r = must(["make", "-n", "-C", source, target] + [f"{k}={v}" for k, v in variables.items()], env=env)
    return [line for line in r.stdout.splitlines() if line.startswith("cmake -S ")]


def cached(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def check_release_prefix(source, work):
    """`make install PREFIX=...` and `make run` share one release build: a run after an install
    keeps the install's prefix, and the next install sets its own (with its library directory)."""
    build = os.path.join(work, "release")
    prefix_a = os.path.join(work, "prefix-a")
    multiarch = must(["cc", "-print-multiarch"]).stdout.strip()
    steps = [
        ("install", {"PREFIX": prefix_a}, (prefix_a, "lib")),
        ("run", {}, (prefix_a, "lib")),
        ("install", {"PREFIX": "/usr", "DESTDIR": os.path.join(work, "staged")}, ("/usr", f"lib/{multiarch}")),
        ("run", {"BIND": "127.0.0.1:9002"}, ("/usr", f"lib/{multiarch}")),
        ("all", {}, ("/usr", f"lib/{multiarch}")),
    ]
    for target, variables, expected in steps:
        what = f"make {target} {' '.join(f'{k}={v}' for k, v in variables.items())}".rstrip()
        configures = release_configures(source, target, RELEASE_BUILD=build, **variables)
        check_equal(len(configures), 1, f"{what}: one configure step")
        for line in configures:
            must(["sh", "-c", line], cwd=source)
        check_equal((cached(build, "CMAKE_INSTALL_PREFIX"), cached(build, "CMAKE_INSTALL_LIBDIR")), expected,
                    f"{what}: install prefix and library directory of the release build")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--examples-dir", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--libdir", required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--pty-host", required=True)
    p.add_argument("--extra-flags", default="")
    p.add_argument("--capabilities", required=True)
    a = p.parse_args()
    version, libdir = a.version, a.libdir
    global CAPABILITIES
    with open(a.capabilities, encoding="utf-8") as f:
        CAPABILITIES = f.read().removesuffix("\n")
    major = version.split(".")[0]

    work = tempfile.mkdtemp(prefix="qm-install-")
    try:
        prefix = os.path.join(work, "prefix")
        must(["cmake", "--install", a.build_dir, "--prefix", prefix])

        # --- the installed files ---
        cmake_dir = f"{libdir}/cmake/kestrun"
        check_equal(layout(prefix), sorted([
            "bin/tessiva",
            "include/kestrun.h",
            f"{libdir}/libkestrun.so -> libkestrun.so.{major}",
            f"{libdir}/libkestrun.so.{major} -> libkestrun.so.{version}",
            f"{libdir}/libkestrun.so.{version}",
            f"{libdir}/pkgconfig/kestrun.pc",
            f"{cmake_dir}/kestrunConfig.cmake",
            f"{cmake_dir}/kestrunConfigVersion.cmake",
            f"{cmake_dir}/kestrunTargets.cmake",
            f"{cmake_dir}/kestrunTargets-{a.config.lower()}.cmake",
        ]), "installed files")
        dyn = must(["readelf", "-d", os.path.join(prefix, libdir, f"libkestrun.so.{version}")]).stdout
        check(f"Library soname: [libkestrun.so.{major}]" in dyn, "SONAME libkestrun.so.<major>")
        check("RUNPATH" not in dyn and "RPATH" not in dyn, "no build-tree run path in the installed library")
        r = run([os.path.join(prefix, "bin", "tessiva"), "--version"])
        check_equal((r.returncode, r.stdout.strip()), (0, f"tessiva {version}"), "installed tessiva --version")

        # --- pkg-config, looking into the prefix only ---
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(prefix, libdir, "pkgconfig"), PKG_CONFIG_PATH="")
        for args, expected in ((["--modversion"], version),
                               (["--cflags"], f"-I{prefix}/include"),
                               (["--libs"], f"-L{prefix}/{libdir} -lkestrun")):
            r = run(["pkg-config", *args, "kestrun"], env=pc_env)
            check_equal((r.returncode, r.stdout.strip()), (0, expected), f"pkg-config {args[0]}")

        # --- the CMake package: found in the prefix, and its version rule (same major version) ---
        minor = int(version.split(".")[1])
        answers = [(f"{major}.0", 1), (version, 1), (f"{major}.{minor + 1}", 0), (f"{int(major) + 1}.0", 0)]
        probe = os.path.join(work, "probe")
        os.makedirs(probe)
        with open(os.path.join(probe, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(probe LANGUAGES NONE)\n")
            for v, _ in answers:
                f.write(f"find_package(kestrun {v} QUIET)\n"
                        f"message(STATUS \"kestrun {v}: ${{kestrun_FOUND}}\")\nunset(kestrun_FOUND)\n")
            f.write("find_package(kestrun REQUIRED)\n"
                    "message(STATUS \"kestrun_DIR=${kestrun_DIR} version=${kestrun_VERSION}\")\n")
        r = must(["cmake", "-S", probe, "-B", os.path.join(probe, "build"), f"-DCMAKE_PREFIX_PATH={prefix}"])
        status = [l[3:] for l in r.stdout.splitlines() if l.startswith("-- kestrun")]
        check_equal(status, [f"kestrun {v}: {found}" for v, found in answers] +
                    [f"kestrun_DIR={prefix}/{cmake_dir} version={version}"], "find_package(kestrun VERSION)")

        # --- examples/c through its Makefile (pkg-config) ---
        src = os.path.join(work, "c")
        # The sources only: a program built in the checkout would pass for one built here.
        os.makedirs(src)
        for name in ("Makefile", "CMakeLists.txt", "kestrun_example.c"):
            shutil.copy(os.path.join(a.examples_dir, "c", name), src)
        flags = a.extra_flags
        cflags = f"-O2 -Wall -Wextra -Werror -pedantic {flags}"
        # The form examples/README.md shows: PKG_CONFIG_PATH on make's command line, nothing about
        # pkg-config in the environment.
        bare_env = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR")}
        pc_dir = os.path.join(prefix, libdir, "pkgconfig")
        compile_line = (f"{os.environ.get('CC', 'cc')} {cflags} -I{prefix}/include -o kestrun_example "
                        f"kestrun_example.c {flags} -L{prefix}/{libdir} -lkestrun").split()
        r = must(["make", "-C", src, f"PKG_CONFIG_PATH={pc_dir}", f"CFLAGS={cflags}", f"LDFLAGS={flags}"],
                 env=bare_env)
        check_equal(compiler_runs(r.stdout), [compile_line],
                    "make PKG_CONFIG_PATH=...: the compiler gets the prefix's flags")
        # The same path from the environment.
        r = must(["make", "-B", "-C", src, f"CFLAGS={cflags}", f"LDFLAGS={flags}"],
                 env=dict(bare_env, PKG_CONFIG_PATH=pc_dir))
        check_equal(compiler_runs(r.stdout), [compile_line],
                    "PKG_CONFIG_PATH=... make: the compiler gets the prefix's flags")
        # No kestrun.pc anywhere pkg-config looks: one clear line, and no compiler run.
        empty = os.path.join(work, "no-pkgconfig")
        os.makedirs(empty)
        r = run(["make", "-B", "-C", src], env=dict(bare_env, PKG_CONFIG_LIBDIR=empty))
        check_equal((r.returncode, r.stderr.splitlines()[:1], compiler_runs(r.stdout)),
                    (2, ["kestrun.pc not found: install kestrun or set PKG_CONFIG_PATH"], []),
                    "make without kestrun.pc")
        run_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, libdir))
        frames = check_example(os.path.join(src, "kestrun_example"), version, run_env, "pkg-config build",
                               a.pty_host)
        check_equal(frames, ["001#FF FF FF FF FF FF FF FC"] + ["7FF#01 00 CC 00 00 00 00 00"] * 5 +
                    ["001#FF FF FF FF FF FF FF FD"], "frames on the bridge: enable, 5 requests, disable")

        # A motor that never answers (wrong ID): a failure, and the way out disables it.
        host = subprocess.Popen([a.pty_host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            pty = host.stdout.readline().strip()
            r = run([os.path.join(src, "kestrun_example"), pty, "0x05", "0x15"], env=run_env)
        finally:
            host.stdin.close()
            frames = host.stdout.read().splitlines()
            host.wait(timeout=30)
        check_equal((r.returncode, r.stderr), (1, "no feedback from motor 0x05 on feedback id 0x15\n"),
                    "silent motor: status and error")
        check_equal(r.stdout.splitlines()[-2:], ["motor 0x05 (feedback 0x15, model 4310) added", "enabled"],
                    "silent motor: output")
        check_equal(frames, ["005#FF FF FF FF FF FF FF FC", "005#FF FF FF FF FF FF FF FD"],
                    "silent motor: enabled, then disabled by the shutdown")

        # --- examples/c through its CMakeLists.txt (find_package) ---
        build = os.path.join(work, "c-cmake")
        must(["cmake", "-S", src, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}",
              f"-DCMAKE_C_FLAGS=-Wall -Wextra -Werror {flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"])
        must(["cmake", "--build", build])
        # No LD_LIBRARY_PATH: the imported target's location reaches the program's run path.
        check_example(os.path.join(build, "kestrun_example"), version, dict(os.environ), "find_package build",
                      a.pty_host)

        # --- the release build of `make install` and `make run` (configured only) ---
        check_release_prefix(a.source_dir, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'install and examples/c: ' if not failures else ''}{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
