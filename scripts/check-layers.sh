#!/usr/bin/env bash
# Checks every #include under src/ against src/LAYERS: a folder includes only its own headers and
# those of the folders it may use, and an internal/ sub-folder only from its own folder; operating system headers only in platform/; GTK, GDK, WebKit
# and X11 only in desktop/; a folder's code in the namespace named after it. Prints each offending
# line and exits 1 when there is one. The platform's X11 module (platform/x11_*) alone may also
# include the Xlib, XTEST and XShm headers.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import os, re, sys

rules = {}
for line in open("src/LAYERS"):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    folder, _, uses = line.partition(":")
    rules[folder.strip()] = uses.split()

def reach(folder, seen=None):
    seen = set() if seen is None else seen
    for used in rules.get(folder, []):
        if used not in seen:
            seen.add(used)
            reach(used, seen)
    return seen

allowed = {f: reach(f) | {f} for f in rules}
os_headers = re.compile(r"^(unistd|fcntl|dirent|pthread|poll|signal|errno|termios|pwd|grp|spawn|dlfcn|link|"
                        r"ifaddrs|netdb|syslog|time|string|strings|stdio|stdlib)\.h$|^(sys|netinet|arpa|linux|"
                        r"asm|net|acl|libsecret|libudev)/")
desktop_headers = re.compile(r"^(gtk|gdk|gdk-pixbuf|webkit2|webkitgtk|JavaScriptCore|jsc|X11|libsoup|"
                             r"libayatana-appindicator|gio|glib|gobject)/|^(glib|gio|gtk|keybinder|"
                             r"glib-object)\.h$")
x11_platform_headers = re.compile(r"^X11/(X|Xlib|Xatom|Xutil)\.h$|^X11/extensions/(XTest|XShm)\.h$")
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
declared = re.compile(r"^namespace (zorvik(?:::\w+)*)\s*\{")
base_modules = {"zorvik", "zorvik::base64", "zorvik::sqlite", "zorvik::unicode", "zorvik::whatwg_url"}

def folder_of(path):
    parts = os.path.relpath(path, "src").split(os.sep)[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in rules:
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
                target = os.path.dirname(header)
                if not any(target == f or target.startswith(f + "/") for f in allowed[own]):
                    faults.append(f"{where}: {own} may not include {target}")
                elif "/internal" in "/" + target and not (target + "/").startswith(own + "/internal/"):
                    faults.append(f"{where}: only {target.rsplit('/internal', 1)[0]} includes its internal headers")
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
