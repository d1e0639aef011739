#!/usr/bin/env python3
"""The layers' include views refuse what src/LAYERS does not name, and nothing else.

Each case compiles a scratch file that includes one header, with the compile command the build
wrote for a file of the layer's own library (compile_commands.json), so through the same include
view that library compiles against: a header of a folder the layer's line does not name, or of
another folder's internal/, must fail with the include named; a declared one must compile.
Usage: include_views_test.py <build folder>
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# (layer, included header, whether it compiles)
CASES = [
    ("core/chats", "core/foundation/state_file.h", True),  # a folder its line names
    ("core/chats", "core/broker/broker.h", False),  # a folder its line does not name
    ("core/chats", "platform/internal/descriptor.h", False),  # a named folder's internal header
    # The broker's header includes core/toolkit's, which the approvals' line does not name: it
    # compiles through the broker's face, and the toolkit's header stays hidden from approvals.
    ("core/approvals", "core/broker/held_calls.h", True),
    ("core/approvals", "core/toolkit/tool_spec.h", False),
    ("core/approvals", "core/broker/internal/dispatch.h", False),
    ("core/broker", "core/broker/internal/dispatch.h", True),  # a folder's own internal header
]


def layer_command(entries, layer):
    """The compile command of a file of the layer's library, less its source, output and the
    precompiled header (which holds library headers only)."""
    library = "zorvik_" + layer.replace("/", "_") + "_objects.dir/"
    for entry in entries:
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        if "-o" not in words or library not in words[words.index("-o") + 1]:
            continue
        kept, i = [], 0
        while i < len(words):
            word = words[i]
            following = words[i + 1] if i + 1 < len(words) else ""
            if word in ("-o", "-MT", "-MF", "-MQ"):
                i += 2
            elif word in ("-c", "-MD", "-MMD", "-Winvalid-pch", "-fpch-preprocess") or word == entry["file"]:
                i += 1
            elif word == "-include" and following.endswith("cmake_pch.hxx"):
                i += 2
            elif word == "-Xclang" and following in ("-include-pch", "-include"):
                i += 4
            else:
                kept.append(word)
                i += 1
        return kept, entry["directory"]
    sys.exit(f"no compile command of {library} in compile_commands.json: configure the build first")


def main():
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    faults = 0
    with tempfile.TemporaryDirectory() as scratch_folder:
        for number, (layer, header, compiles) in enumerate(CASES):
            command, directory = layer_command(entries, layer)
            scratch = os.path.join(scratch_folder, f"scratch_{number}.cpp")
            with open(scratch, "w", encoding="utf-8") as f:
                f.write(f'#include "{header}"\n')
            run = subprocess.run(command + ["-fsyntax-only", scratch], cwd=directory, capture_output=True,
                                 text=True, timeout=280)
            # GCC: "<file>:1:10: fatal error: <header>: No such file or directory";
            # clang: "<file>:1:10: fatal error: '<header>' file not found".
            named = re.search(re.escape(scratch) + r":1:\d+: fatal error: (" + re.escape(header)
                              + r": No such file or directory|'" + re.escape(header) + r"' file not found)",
                              run.stderr)
            if compiles and run.returncode == 0:
                print(f"ok: {layer} includes {header}")
            elif not compiles and run.returncode != 0 and named:
                print(f"ok: {layer} may not include {header}: {named.group(0)}")
            else:
                faults += 1
                expected = "to compile" if compiles else "to fail with the include named"
                print(f"FAULT: {layer} including {header}: expected {expected}, the compiler answered "
                      f"{run.returncode}:\n{run.stderr[-3000:]}")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
