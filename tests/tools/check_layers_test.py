#!/usr/bin/env python3
"""The include check that every build runs, on small trees made for each case: the layers of
modules, and the one order of the units of a module named acyclic."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
CMAKE = "cmake"


def run_check(files, modules, reach, acyclic):
    """Writes the files (path -> included paths) into a fresh tree and runs the check on it:
    its exit status and what it printed."""
    with tempfile.TemporaryDirectory(prefix="fw47b-layers-") as src:
        for path, includes in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write("#pragma once\n")
                for included in includes:
                    out.write(f'#include "{included}"\n')
        stamp = os.path.join(src, "stamp")
        args = [CMAKE, f"-DSRC={src}", f"-DSTAMP={stamp}", f"-DMODULES={','.join(modules)}",
                f"-DACYCLIC={','.join(acyclic)}"]
        args += [f"-DREACH_{m}={','.join(r)}" for m, r in reach.items()]
        args += ["-P", SCRIPT]
        done = subprocess.run(args, capture_output=True, text=True, timeout=60, check=False)
        return done.returncode == 0 and os.path.exists(stamp), done.stdout + done.stderr


class UnitOrder(unittest.TestCase):
    # Each case: the tree, the acyclic modules, whether it passes, and the lines the refusal names
    # (and the ones it must not).
    CASES = [
        ("units in one order", {
            "m/a.hpp": [], "m/a.cpp": ["m/a.hpp"],
            "m/b.hpp": ["m/a.hpp"], "m/b.cpp": ["m/b.hpp", "m/a.hpp"],
            "m/c.cpp": ["m/b.hpp", "m/a.hpp"],
        }, ["m"], True, [], []),
        ("a header and a source that include each other's units", {
            "m/a.hpp": ["m/b.hpp"], "m/a.cpp": ["m/a.hpp"],
            "m/b.hpp": [], "m/b.cpp": ["m/b.hpp", "m/a.hpp"],
        }, ["m"], False, ["m/a includes m/b.hpp", "m/b includes m/a.hpp"], []),
        ("a loop through a third unit, and units beside it that are not on it", {
            "m/a.cpp": ["m/b.hpp"], "m/b.hpp": ["m/c.hpp"], "m/c.cpp": ["m/a.hpp"], "m/a.hpp": [],
            "m/top.cpp": ["m/a.hpp"], "m/base.hpp": [], "m/c.hpp": ["m/base.hpp"],
        }, ["m"], False, ["m/a includes m/b.hpp", "m/b includes m/c.hpp", "m/c includes m/a.hpp"],
         ["m/top includes", "includes m/base.hpp"]),
        ("a loop between two loops' units", {
            "m/a.hpp": ["m/b.hpp"], "m/b.hpp": ["m/a.hpp", "m/c.hpp"],
            "m/c.hpp": ["m/d.hpp"], "m/d.hpp": ["m/c.hpp"],
        }, ["m"], False, ["m/a includes m/b.hpp", "m/c includes m/d.hpp", "m/d includes m/c.hpp"], []),
        ("a loop in a module not named", {
            "m/a.hpp": ["m/b.hpp"], "m/b.hpp": ["m/a.hpp"],
        }, [], True, [], []),
        ("units of the same names in two modules", {
            "m/a.hpp": ["m/b.hpp"], "m/b.hpp": [],
            "n/b.hpp": ["n/a.hpp"], "n/a.hpp": [],
        }, ["m", "n"], True, [], []),
    ]

    def test_cases(self):
        for what, files, acyclic, passes, named, not_named in self.CASES:
            with self.subTest(what):
                ok, text = run_check(files, ["m", "n"], {"m": [], "n": []}, acyclic)
                self.assertEqual(ok, passes, text)
                for line in named:
                    self.assertIn(line, text)
                for line in not_named:
                    self.assertNotIn(line, text)

    def test_the_layers_still_hold_beside_the_order(self):
        ok, text = run_check({"m/a.hpp": ["n/b.hpp"], "n/b.hpp": []}, ["m", "n"], {"m": [], "n": []}, ["m"])
        self.assertFalse(ok)
        self.assertIn("m/a.hpp includes n/, which is not below m", text)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
