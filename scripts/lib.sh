# Shared by scripts/run, scripts/test and scripts/check: install what is missing, then configure
# and build.
# Debian packages are listed one per line (# comments) in two sets:
#   deps/*.apt       what building and running the program needs (scripts/run installs these);
#   deps/test/*.apt  what only the tests and checks need: DAWs, browsers, servers, reference
#                    tools, test peers, a virtual X server (scripts/test installs both sets);
#   deps/windows/*.apt  the Windows cross-build: compilers, wine (scripts/test installs these
#                    too, for the Windows leg).
# A configure-time requirement of the tree (a -dev package, GoogleTest) belongs in the first set
# even if only tests link it: scripts/run configures the whole tree.

KT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export KT_ROOT
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/kestrune-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that another clone of the tree reuses the same cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$KT_ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

kt_log() { printf '==> %s\n' "$*" >&2; }

# kt_apt_wanted run|test|check|windows: the packages of that set (check: what scripts/check alone needs).
kt_apt_wanted() {
    local lists
    case $1 in
    run) lists=("$KT_ROOT"/deps/*.apt) ;;
    test) lists=("$KT_ROOT"/deps/*.apt "$KT_ROOT"/deps/test/*.apt "$KT_ROOT"/deps/windows/*.apt) ;;
    check) lists=("$KT_ROOT"/deps/interface.apt "$KT_ROOT"/deps/test/check.apt) ;;
    windows) lists=("$KT_ROOT"/deps/windows/*.apt) ;;
    esac
    cat "${lists[@]}" 2>/dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u
}

kt_install_apt() {
    local missing=()
    local pkg
    for pkg in $(kt_apt_wanted "$1"); do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    kt_log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

kt_install_npm() {
    local dir
    for dir in "$KT_ROOT"/apps/desktop/interface "$KT_ROOT"/tools/devserver; do
        [ -f "$dir/package-lock.json" ] || continue
        # npm ci wipes node_modules; skip it when the lock file has not changed since the last one.
        local stamp="$dir/node_modules/.kt-lock-stamp"
        if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
            continue
        fi
        kt_log "npm ci in ${dir#"$KT_ROOT"/} (a minute or two the first time)"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
        cp "$dir/package-lock.json" "$stamp"
    done
}

# kt_install_deps run|test|check
kt_install_deps() {
    kt_install_apt "$1" && kt_install_npm
}

# kt_build PRESET [TARGET...]
# Configure's output is shown: on a first run it is a minute or two of finding packages, which
# silence would make look like a hang.
kt_build() {
    local preset=$1
    shift
    # The Windows build links C libraries cross-built into a sysroot outside the clone; the script
    # prints its path, building it first when the cache has none.
    if [ "$preset" = windows ] && [ -z "${KT_WINDOWS_SYSROOT:-}" ]; then
        KT_WINDOWS_SYSROOT=$("$KT_ROOT/scripts/windows-sysroot") || return 1
        export KT_WINDOWS_SYSROOT
    fi
    if [ ! -f "$KT_ROOT/build/$preset/build.ninja" ]; then
        kt_log "configuring build/$preset"
        (cd "$KT_ROOT" && cmake --preset "$preset") || return 1
    fi
    if [ $# -gt 0 ]; then
        cmake --build "$KT_ROOT/build/$preset" --target "$@"
    else
        cmake --build "$KT_ROOT/build/$preset"
    fi
}
