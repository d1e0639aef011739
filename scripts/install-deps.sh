#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
set -euo pipefail

PACKAGES=(
  # toolchain; ccache keeps compiled objects between builds (.ci/run points it at ~/.cache);
  # lld links the programs (CMake option ZORVIK_LLD)
  build-essential cmake ninja-build pkg-config git python3 ccache lld
  # the one code layout (scripts/check-format.sh): Debian's clang-format, whose version decides it
  clang-format
  # libraries
  libfmt-dev nlohmann-json3-dev libsodium-dev libicu-dev libssl-dev libcurl4-openssl-dev
  libboost-dev libre2-dev libsqlite3-dev libsecret-1-dev libacl1-dev uuid-dev libglib2.0-dev
  # Word documents: ZIP packages and their XML parts
  libzip-dev libexpat1-dev
  # desktop shell
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  libglib2.0-dev-bin xdg-utils desktop-file-utils
  # desktop control: synthetic pointer and keyboard input through the X server's XTEST extension
  libxtst-dev
  # screen capture: the X server's shared-memory images, and PNG files
  libxext-dev libpng-dev
  # gio: the OS launch handler of the launcher's tools (applications and the default browser)
  libglib2.0-bin
  # tests, benchmarks and fuzzing (libFuzzer comes with clang's runtime)
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  # real peers the tests start; setfacl and setfattr give the file tools' tests real access lists
  curl openssl dbus dbus-x11 gnome-keyring libsecret-tools xvfb acl attr
  # the signing tool the update tests make their key pair with and sign release manifests as the maker does
  minisign
  webkit2gtk-driver xdotool x11-utils imagemagick
  # a small window manager, so that the overlay's desktop tests focus windows as a desktop does
  openbox
  # the baseline the scanner benchmark runs beside (rg -F -i on the same phrases)
  ripgrep
  # the managed browser the browser tools start and drive
  chromium
  # outside readers of the Word documents the tools write
  python3-docx unzip libxml2-utils
  # a second client of the document index database, and ZIP archives (encrypted entries too)
  sqlite3 zip
  # an independent peer for the sealed owner words of jobs and the signatures of their grants
  python3-nacl
  # the box every command the model runs starts in, and the filter of its session bus
  bubblewrap xdg-dbus-proxy
  # a session bus service the box tests call through the filter
  python3-gi
  # independent peers of the cross-checks: Node imports through the written wrapper and parses
  # URLs as the pages do; croniter answers the same schedules (both run as /usr/bin/node and
  # /usr/bin/python3, whatever else is on PATH)
  nodejs python3-croniter
  # the Markdown parser the conversation renders answers with (the build joins it into a browser file)
  node-markdown-it
  # the microphone: libpulse (opened on first use), and a real sound server with its tools for
  # the capture tests (a sine source, a pipe source fed exact samples, or no source at all)
  libpulse-dev pulseaudio pulseaudio-utils
)

# One query for every package (a process per package took most of a second at each start of
# scripts/run.sh); a package dpkg does not know is missing too.
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${binary:Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
# dpkg names a package of an architecture (not "all") with the architecture after ':'.
arch=$(dpkg --print-architecture)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ -z ${installed[$p]:-} && -z ${installed[$p:$arch]:-} ]]; then missing+=("$p"); fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
# Another apt (a fresh desktop's unattended upgrades, say) may hold the package lock: wait for
# it up to ten minutes rather than failing at once. apt's own progress stays visible.
APT=(apt-get -o DPkg::Lock::Timeout=600)
echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" "${APT[@]}" update
# Through env, so that sudo passes the setting on.
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y "${missing[@]}"
