# shellcheck shell=bash
# Sourced by the scripts that build, after scripts/deps.sh: a preset build,
# and the release builds in the one order they can be made in.

# tavrin_build PRESET [CMAKE-OPTION...]: the preset configured, with the
# options given, and built.
tavrin_build() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@" && cmake --build --preset "$preset" -j "$(tavrin_jobs)"
}

# tavrin_release_builds FUNCTION [CMAKE-OPTION...]: calls FUNCTION NAME
# PRESET CMAKE-OPTION... for the 32-bit Windows, the 64-bit Windows and the
# native build, in this order, each with the options given added to its
# own: the 64-bit package ships the 32-bit tool, and the native build's
# end-to-end suites run both Windows builds' tools.
tavrin_release_builds() {
    local each=$1 root=$PWD/build
    shift
    "$each" "Windows 32-bit build" win32 -DTAVRIN_BUILD_TESTS=ON "$@"
    "$each" "Windows 64-bit build" win64 -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_WIN32_TOOL="$root/win32/tavrin.exe" "$@"
    "$each" "Native build" native -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_WINDOWS_BUILD_DIR="$root/win32" \
        -DTAVRIN_WINDOWS64_BUILD_DIR="$root/win64" "$@"
}
