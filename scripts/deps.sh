# shellcheck shell=bash
# Sourced by the other scripts: makes sure the packages a step needs are on
# this Debian machine. As root it installs what is missing; otherwise it
# prints the line that would, and fails.

tavrin_missing_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    echo "${missing[@]}"
}

# tavrin_require demo|windows|fuzz|package: what the sample run needs,
# everything the tests need (the three builds, Wine, the sanitizer and
# fuzzing builds, lintian for the .deb, msitools and Python's YAML for the
# Windows installers and the winget manifests, shellcheck for the
# scripts), what the fuzzing alone
# needs, or what building the packages needs (the three builds, whose
# presets build the tests too, and wixl for the Windows installers).
tavrin_require() {
    local want=(cmake make g++ libsqlite3-dev)
    local i386=0
    if [ "$1" = windows ] || [ "$1" = package ]; then
        want+=(googletest libgtest-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wixl)
        # The Windows fixture with a delay-import table is linked by lld,
        # against import libraries that llvm's dlltool makes; widl makes
        # the capture fixture's type library.
        want+=(lld llvm mingw-w64-tools)
    fi
    if [ "$1" = windows ]; then
        # msitools: the installers' tables read back; wixl also compiles
        # the captured installer source in the tests.
        want+=(wine wine32:i386 wine64 lintian msitools python3-yaml shellcheck)
        i386=1
    fi
    # The sanitizer and fuzzing builds: clang, its sanitizer and libFuzzer
    # runtimes, and llvm's coverage tools for scripts/fuzz --coverage.
    if [ "$1" = windows ] || [ "$1" = fuzz ]; then
        want+=(clang libclang-rt-14-dev llvm)
    fi
    local missing missing_list
    missing=$(tavrin_missing_packages "${want[@]}")
    [ -z "$missing" ] && return 0
    read -ra missing_list <<<"$missing"

    local line="apt-get update && apt-get install -y --no-install-recommends $missing"
    if [ "$i386" = 1 ]; then
        line="dpkg --add-architecture i386 && $line"
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "Missing packages: $missing" >&2
        echo "Install them as root with:" >&2
        echo "  $line" >&2
        return 1
    fi
    echo "Installing: $missing"
    if [ "$i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q && apt-get install -y -q --no-install-recommends "${missing_list[@]}"
}

tavrin_jobs() {
    nproc 2>/dev/null || echo 2
}
