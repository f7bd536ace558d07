#!/usr/bin/env python3
"""The release key a build carries, as configuring works it out:

    build_key_test.py SOURCE_DIR

runs cmake/release_key.cmake alone for a table of what a build is given.
No key gives none; the key given, as text or as keygen's output in a file,
is the one carried; the tests' key (its secret lies in the repository) and
texts that are no key stop the configure.
"""
import base64
import os
import subprocess
import sys
import tempfile

source = sys.argv[1]
script = os.path.join(source, "cmake", "release_key.cmake")
tests_key_file = os.path.join(source, "libs", "testing", "data", "release-key", "release.pub")
tests_key = open(tests_key_file).read().strip()
mine = base64.b64encode(bytes(range(1, 33))).decode()

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    def key_file(name, text):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    cases = [
        # what, the text, the file, the key carried or the start of the refusal
        ("nothing given", "", "", ("key", "")),
        ("keygen's output in a file", "", key_file("release.pub", mine + "\n"), ("key", mine)),
        ("the key as text", mine, "", ("key", mine)),
        ("the text before the file", mine, key_file("other.pub", tests_key + "\n"), ("key", mine)),
        ("the old zero default", "A" * 43 + "=", "", ("key", "")),
        ("the tests' key in its file", "", tests_key_file, ("refused", "That is the tests' release key")),
        ("the tests' key as text", tests_key, "", ("refused", "That is the tests' release key")),
        ("43 characters", mine[1:], "", ("refused", "The release public key must be 44 characters")),
        ("not Base64", "!" * 43 + "=", "", ("refused", "The release public key must be 44 characters")),
        ("a file that is not there", "", os.path.join(tmp, "missing.pub"), ("refused", "KORVAN_RELEASE_PUBLIC_KEY_FILE: no file")),
    ]
    for what, text, path, (outcome, said) in cases:
        run = subprocess.run(["cmake", "-DKORVAN_RELEASE_PUBLIC_KEY=" + text, "-DKORVAN_RELEASE_PUBLIC_KEY_FILE=" + path,
                              "-Dkorvan_tests_key_file=" + tests_key_file, "-P", script],
                             capture_output=True, text=True)
        output = " ".join(run.stderr.split())
        if outcome == "key":
            ok = run.returncode == 0 and ("key: " + said) in run.stderr.splitlines()
        else:
            ok = run.returncode != 0 and said in output
        if not ok:
            failures += 1
            print("FAILED: %s: expected %s %r, got exit %d:\n%s" % (what, outcome, said, run.returncode, run.stderr))
if failures:
    sys.exit("%d case(s) failed" % failures)
print("every case carries the key it should")
