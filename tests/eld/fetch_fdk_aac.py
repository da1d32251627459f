#!/usr/bin/python3
"""Fetches Debian 12's FDK AAC packages from the non-free component and builds the ELD test
encoder against them, all inside a work directory of the build tree.

The system's apt sources, lists, caches and installed packages stay untouched: apt reads a
source list and keeps its lists and cache in the work directory. The packages are unpacked
with dpkg -x, never installed. FDK is a test tool only: nothing of it reaches the program.

    fetch_fdk_aac.py <work dir> <C++ compiler> <encoder source>

Exits with 1 and the reason on standard error when anything fails: a test that needs the
encoder must fail, not skip, when the packages cannot be fetched.
"""

import glob
import os
import shutil
import subprocess
import sys

PACKAGES = ("libfdk-aac2", "libfdk-aac-dev")
UPSTREAM_VERSION = "2.0.2"
SUITE = "bookworm"
DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def fail(reason):
    print(f"FDK AAC packages cannot be used: {reason}", file=sys.stderr)
    sys.exit(1)


def one_line_sources(path):
    """(uri, signed-by) of each "deb" line of a one-line-style list."""
    found = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words or words[0] != "deb":
                continue
            options = {}
            rest = words[1:]
            if rest and rest[0].startswith("["):
                text = []
                while rest:
                    word = rest.pop(0)
                    text.append(word.strip("[]"))
                    if word.endswith("]"):
                        break
                options = dict(o.split("=", 1) for o in text if "=" in o)
            if len(rest) >= 2 and rest[1] == SUITE:
                found.append((rest[0], options.get("signed-by")))
    return found


def deb822_sources(path):
    """(uri, signed-by) of each stanza of a .sources file with type deb and the suite."""
    found = []
    with open(path, encoding="utf-8") as f:
        stanzas = f.read().split("\n\n")
    for stanza in stanzas:
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        if "deb" not in fields.get("types", []) or SUITE not in fields.get("suites", []):
            continue
        signed_by = fields.get("signed-by", [None])[0]
        for uri in fields.get("uris", []):
            found.append((uri, signed_by))
    return found


def system_mirror():
    found = []
    if os.path.exists("/etc/apt/sources.list"):
        found += one_line_sources("/etc/apt/sources.list")
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        found += one_line_sources(path)
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        found += deb822_sources(path)
    if not found:
        fail(f"the system's apt sources name no Debian mirror for {SUITE}")
    return found[0]


def run(args, what, cwd=None):
    try:
        done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=240)
    except (OSError, subprocess.TimeoutExpired) as e:
        fail(f"{what}: {e}")
    if done.returncode != 0:
        fail(f"{what} exited with {done.returncode}: {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def main():
    if len(sys.argv) != 4:
        fail("usage: fetch_fdk_aac.py <work dir> <C++ compiler> <encoder source>")
    work, compiler, source = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
    apt_dir = os.path.join(work, "apt")
    debs = os.path.join(work, "debs")
    root = os.path.join(work, "root")
    encoder = os.path.join(work, "fdk_eld_encode")
    # A run that fails must not leave an earlier run's encoder behind for the tests to use.
    if os.path.exists(encoder):
        os.remove(encoder)
    for d in (debs, root):
        shutil.rmtree(d, ignore_errors=True)
    for d in (os.path.join(apt_dir, "lists", "partial"), os.path.join(apt_dir, "cache", "archives", "partial"), debs):
        os.makedirs(d, exist_ok=True)

    uri, signed_by = system_mirror()
    signed_by = signed_by or DEFAULT_KEYRING
    source_list = os.path.join(apt_dir, "sources.list")
    with open(source_list, "w", encoding="utf-8") as f:
        f.write(f"deb [signed-by={signed_by}] {uri} {SUITE} non-free\n")
    apt_options = []
    for option in (f"Dir::Etc::sourcelist={source_list}", "Dir::Etc::sourceparts=-",
                   f"Dir::State::Lists={apt_dir}/lists", f"Dir::Cache={apt_dir}/cache",
                   # The work directory belongs to the test's user; apt's own download user may not enter it.
                   "APT::Sandbox::User=root"):
        apt_options += ["-o", option]
    run(["apt-get", "-q", *apt_options, "--error-on=any", "update"], f"apt-get update from {uri} {SUITE} non-free")
    run(["apt-get", "-q", *apt_options, "download", *PACKAGES], "apt-get download " + " ".join(PACKAGES), cwd=debs)

    for package in PACKAGES:
        files = glob.glob(os.path.join(debs, f"{package}_*.deb"))
        if len(files) != 1:
            fail(f"apt-get download left no single {package} package")
        version = run(["dpkg-deb", "-f", files[0], "Version"], f"dpkg-deb -f {files[0]}").strip()
        if version.split(":")[-1].rsplit("-", 1)[0] != UPSTREAM_VERSION:
            fail(f"{package} is version {version}, not {UPSTREAM_VERSION}")
        run(["dpkg", "-x", files[0], root], f"dpkg -x {files[0]}")

    multiarch = run([compiler, "-print-multiarch"], f"{compiler} -print-multiarch").strip()
    lib_dir = os.path.join(root, "usr", "lib", multiarch)
    include_dir = os.path.join(root, "usr", "include", "fdk-aac")
    if not os.path.exists(os.path.join(lib_dir, "libfdk-aac.so")):
        fail(f"the packages hold no libfdk-aac.so in {lib_dir}")
    run([compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-I", include_dir, source, "-o", encoder + ".new",
         "-L", lib_dir, "-lfdk-aac", f"-Wl,-rpath,{lib_dir}"], f"building {source}")
    os.replace(encoder + ".new", encoder)
    print(f"built {encoder} against {' '.join(PACKAGES)} {UPSTREAM_VERSION} from {uri}")


if __name__ == "__main__":
    main()
