#!/usr/bin/env bash
# Checks by text what the compiler cannot see in src/ (the build's include views refuse every
# include of a folder that a folder's line in src/LAYERS does not name, cmake/layers.cmake):
# operating system headers only in platform/; GTK, GDK, WebKit and X11 only in desktop/ (the
# platform's X11 module, platform/x11_*, alone may also include the Xlib (with its keyboard
# extension's XKBlib), XTEST and XShm headers);
# a folder's code in the namespace named after it; every folder with a line; and an include of our
# own header written as its path under src/, since an include view also finds a header under the
# path of a layer that includes it. Prints each offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import os, re, sys

folders = []
for line in open("src/LAYERS"):
    line = line.split("#", 1)[0].strip()
    if line:
        folders.append(line.partition(":")[0].strip())
os_headers = re.compile(r"^(unistd|fcntl|dirent|pthread|poll|signal|errno|termios|pwd|grp|spawn|dlfcn|link|"
                        r"ifaddrs|netdb|syslog|time|string|strings|stdio|stdlib)\.h$|^(sys|netinet|arpa|linux|"
                        r"asm|net|acl|libsecret|libudev)/")
desktop_headers = re.compile(r"^(gtk|gdk|gdk-pixbuf|webkit2|webkitgtk|JavaScriptCore|jsc|X11|libsoup|"
                             r"libayatana-appindicator|gio|glib|gobject)/|^(glib|gio|gtk|keybinder|"
                             r"glib-object)\.h$")
x11_platform_headers = re.compile(r"^X11/(X|Xlib|XKBlib|Xatom|Xutil)\.h$|^X11/extensions/(XTest|XShm)\.h$")
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
declared = re.compile(r"^namespace (zorvik(?:::\w+)*)\s*\{")
base_modules = {"zorvik", "zorvik::base64", "zorvik::sqlite", "zorvik::unicode", "zorvik::whatwg_url"}

def folder_of(path):
    parts = os.path.relpath(path, "src").split(os.sep)[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in folders:
            return candidate
    return None

faults = []
for root, _, files in os.walk("src"):
    for name in sorted(files):
        if not name.endswith((".h", ".cpp", ".c")):
            continue
        path = os.path.join(root, name)
        own = folder_of(path)
        if own is None:
            faults.append(f"{path}: its folder has no line in src/LAYERS")
            continue
        expected = "zorvik::" + own.split("/")[-1]
        for number, text in enumerate(open(path, encoding="utf-8"), 1):
            d = declared.match(text)
            if d and not (d.group(1) in base_modules if own == "base"
                          else d.group(1) == expected or d.group(1).startswith(expected + "::")):
                faults.append(f"{path}:{number}: {text.strip()}: {own}'s code lives in "
                              + ("zorvik or one of its named modules" if own == "base" else expected))
            m = include.match(text)
            if not m:
                continue
            kind, header = m.groups()
            where = f"{path}:{number}: {text.strip()}"
            if kind == '"':
                # base/version.h and its like are generated from a .in file beside them.
                if not (os.path.isfile(os.path.join("src", header)) or os.path.isfile(os.path.join("src", header + ".in"))):
                    faults.append(f"{where}: no header src/{header}: include a header by its path under src/")
            elif os_headers.search(header) and own != "platform":
                faults.append(f"{where}: operating system headers belong in platform/")
            elif desktop_headers.search(header) and own == "platform" and name.startswith("x11_") and x11_platform_headers.search(header):
                pass
            elif desktop_headers.search(header) and own != "desktop" and not (own == "platform" and header in ("glib.h", "gio/gio.h")):
                faults.append(f"{where}: GTK, GDK, WebKit and X11 headers belong in desktop/")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
PY
