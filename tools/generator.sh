# shellcheck shell=bash disable=SC2034
# generator.sh - sourced by the build scripts: pick_build_dir DIR sets build_dir and generator
# for a CMake build in DIR with Ninja where it is installed and CMake's default generator where
# it is not. A build directory keeps the generator it was made with: when that is Ninja and Ninja
# is gone, the build goes to DIR-make instead, so an old cache never breaks the command.
pick_build_dir() {
    local dir=$1 cached=
    build_dir=$dir
    generator=()
    if [ -f "$dir/CMakeCache.txt" ]; then
        cached=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt")
    fi
    if command -v ninja >/dev/null 2>&1; then
        [ -z "$cached" ] && generator=(-G Ninja)
    elif [ "$cached" = Ninja ]; then
        build_dir=$dir-make
    fi
    return 0
}
