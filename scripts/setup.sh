#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine of this kind.
# Idempotent and quiet when everything is already present. Run as root (apt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"

log() { echo "setup: $*"; }

# --- Debian packages of the running suite -----------------------------------------------------
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev zlib1g-dev ca-certificates)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- node-addon-api from npm (lock file committed) ---------------------------------------------
if [ ! -f "$root/node_modules/node-addon-api/napi.h" ]; then
    log "installing npm dependencies"
    (cd "$root" && npm ci --no-audit --no-fund --silent)
fi

# --- miniaudio header from the next Debian suite -----------------------------------------------
# Only this one header-only package is taken from the newer suite. It is downloaded through a
# private apt configuration (own sources list, state and cache under the build tree) that reuses
# the archive address and keyring of the machine's own Debian sources, then unpacked with dpkg -x.
miniaudio_dir="$deps/miniaudio"
if [ ! -f "$miniaudio_dir/usr/include/miniaudio/miniaudio.h" ] && [ ! -f "$miniaudio_dir/usr/include/miniaudio.h" ]; then
    . /etc/os-release
    case "${VERSION_CODENAME:-}" in
        bullseye) newer=bookworm ;;
        bookworm) newer=trixie ;;
        trixie) newer=forky ;;
        *) echo "setup: no newer Debian suite known for '${VERSION_CODENAME:-unknown}'" >&2; exit 1 ;;
    esac
    # Find the main archive entry of the machine's sources: deb822 files first, then one-line lists.
    uri="" keyring=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        entry=$(awk -v suite="$VERSION_CODENAME" '
            BEGIN { RS=""; FS="\n" }
            {
                u=""; k=""; s=""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, a, /[ \t]+/); u=a[1] }
                    if ($i ~ /^Signed-By:/) { sub(/^Signed-By:[ \t]*/, "", $i); k=$i }
                    if ($i ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", $i); s=" " $i " " }
                }
                if (u != "" && index(s, " " suite " ") > 0) { print u " " k; exit }
            }' "$f")
        if [ -n "$entry" ]; then
            uri=${entry%% *}
            keyring=${entry#* }
            break
        fi
    done
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        line=$(grep -E "^deb[[:space:]].*[[:space:]]$VERSION_CODENAME[[:space:]]" /etc/apt/sources.list | head -n 1 || true)
        if [ -n "$line" ]; then
            keyring=$(echo "$line" | sed -n 's/.*signed-by=\([^] ]*\).*/\1/p')
            uri=$(echo "$line" | sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}')
        fi
    fi
    [ -n "$uri" ] || { echo "setup: cannot find the machine's Debian archive in its apt sources" >&2; exit 1; }
    [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg

    apt_root="$deps/apt"
    rm -rf "$apt_root"
    mkdir -p "$apt_root/state/lists/partial" "$apt_root/cache/archives/partial" \
             "$apt_root/etc/sources.list.d" "$apt_root/etc/preferences.d" "$apt_root/download"
    echo "deb [signed-by=$keyring] $uri $newer main" > "$apt_root/etc/sources.list"
    apt_opts=(-o "Dir::State=$apt_root/state" -o "Dir::Cache=$apt_root/cache"
              -o "Dir::Etc::SourceList=$apt_root/etc/sources.list"
              -o "Dir::Etc::SourceParts=$apt_root/etc/sources.list.d"
              -o "Dir::Etc::Preferences=$apt_root/etc/preferences"
              -o "Dir::Etc::PreferencesParts=$apt_root/etc/preferences.d"
              -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
    log "fetching libminiaudio-dev from $newer"
    apt-get "${apt_opts[@]}" -qq update
    (cd "$apt_root/download" && apt-get "${apt_opts[@]}" -qq download libminiaudio-dev)
    rm -rf "$miniaudio_dir"
    mkdir -p "$miniaudio_dir"
    dpkg -x "$apt_root"/download/libminiaudio-dev_*.deb "$miniaudio_dir"
    rm -rf "$apt_root"
fi
