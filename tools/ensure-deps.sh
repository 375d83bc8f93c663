#!/usr/bin/env bash
# ensure-deps.sh demo|tests - installs the Debian packages that tools/demo.sh or the test run needs
# and this machine lacks (as root, or through sudo without a password). Where it cannot install,
# it names what is missing: a missing required package ends it with 1, a missing optional one
# only skips the steps that use it (Ninja: CMake's default generator is used instead).
set -euo pipefail

case ${1:-} in
demo)
    required=(cmake g++)
    optional=(ninja-build)
    ;;
tests)
    required=(cmake g++ libgtest-dev libgmock-dev)
    # the fault, clock and ACL tests (setfacl), the benchmarks, the fuzz runs, the man page and package checks,
    # the Windows builds (mingw-w64, GoogleTest's sources for them), wine for their tests and
    # unzip for the check of their zip
    optional=(ninja-build strace faketime acl libbenchmark-dev clang libclang-rt-14-dev groff-base
              man-db dpkg-dev binutils lintian googletest g++-mingw-w64-x86-64-posix
              g++-mingw-w64-i686-posix wine wine64 unzip)
    ;;
*)
    echo "usage: $0 demo|tests" >&2
    exit 2
    ;;
esac

# Not a Debian system: nothing to install; CMake names what it cannot find.
command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 || exit 0

# Under pipefail no pipeline may end in a reader that stops early (grep -q, head): the writer
# would die of SIGPIPE and fail the pipeline though the reader found what it looked for. A
# command's output is taken whole first and then searched.
installed() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
    [[ $status == *'install ok installed'* ]]
}
missing=()
for pkg in "${required[@]}" "${optional[@]}"; do
    installed "$pkg" || missing+=("$pkg")
done
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        as_root=(sudo -n)
    else
        as_root=(false)
    fi
fi

# The 32-bit Windows tests need wine to run 32-bit programs: Debian's wine32 of the i386
# architecture, which is added to dpkg when the package mirror offers the package.
wine32_step() {
    [ "${1:-}" = tests ] && command -v wine >/dev/null 2>&1 || return 0
    installed wine32:i386 && return 0
    if [ "${as_root[0]:-}" = false ]; then
        echo "missing: wine32:i386 (optional; the 32-bit Windows tests are skipped: not root)" >&2
        return 0
    fi
    local foreign policy
    foreign=$(dpkg --print-foreign-architectures) || foreign=
    grep -qx i386 <<<"$foreign" || "${as_root[@]}" dpkg --add-architecture i386
    "${as_root[@]}" apt-get update -qq
    policy=$(apt-cache policy wine32:i386 2>/dev/null) || policy=
    if ! grep -q 'Candidate: [0-9]' <<<"$policy"; then
        echo "missing: wine32:i386 (optional; the mirror offers no i386 wine32, so the 32-bit" \
            "Windows tests are skipped)" >&2
        return 0
    fi
    echo "installing: wine32:i386"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wine32:i386 >/dev/null ||
        echo "missing: wine32:i386 (optional; its install failed, so the 32-bit Windows tests are" \
            "skipped)" >&2
}

if [ ${#missing[@]} -eq 0 ]; then
    wine32_step "${1:-}"
    exit 0
fi

if [ "${as_root[0]:-}" != false ]; then
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    # A package this release does not have (another clang version, say) is left out.
    known=()
    for pkg in "${missing[@]}"; do
        if apt-cache show "$pkg" >/dev/null 2>&1; then known+=("$pkg"); fi
    done
    if [ ${#known[@]} -gt 0 ]; then
        echo "installing: ${known[*]}"
        "${as_root[@]}" apt-get install -y -qq "${known[@]}" >/dev/null
    fi
    still=()
    for pkg in "${missing[@]}"; do installed "$pkg" || still+=("$pkg"); done
    missing=(${still[@]+"${still[@]}"})
    wine32_step "${1:-}"
    [ ${#missing[@]} -eq 0 ] && exit 0
fi

status=0
for pkg in "${missing[@]}"; do
    if grep -qx -- "$pkg" <<<"$(printf '%s\n' "${required[@]}")"; then
        echo "missing: $pkg (required; install it with: apt-get install $pkg)" >&2
        status=1
    else
        echo "missing: $pkg (optional; the steps that use it are skipped)" >&2
    fi
done
exit $status
