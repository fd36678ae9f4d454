# Shared by the project's scripts: installs what is missing, configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

DEB_PACKAGES=(
  g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  # The pages' fonts (frontend/src/styles/fonts.css): WenQuanYi Zen Hei draws the Chinese texts and
  # the symbols beside them ("℃" included, which Micro Hei leaves empty); Noto Color Emoji the emoji
  # of names from the backend.
  fonts-wqy-zenhei fonts-noto-color-emoji
  iproute2 openssl ccache chromium
  # The desktop tests: a virtual X server, a window manager (minimising, moving and raising are its
  # work), input, the selections (to read a filled field back and paste into one), screenshots, and
  # a session bus for the tray.
  xvfb xauth openbox xdotool xclip imagemagick dbus-daemon libglib2.0-bin
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages pkg...: those of them not installed yet, from Debian.
install_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# What the build, the tests and scripts/run need.
install_deb_packages() {
  install_packages "${DEB_PACKAGES[@]}"
}

# step <name> <command...>: runs the command and reports how long it took, and the processor time it
# used, which says more than the wall time on a shared machine.
step() {
  local name="$1"
  shift
  local TIMEFORMAT="== $name: %0R s (processor: %0U s user, %0S s system)"
  time "$@"
}

# ccache with paths relative to the tree, so every checkout of it shares one cache: sets LAUNCHER to
# cmake's arguments for it (none without ccache).
ccache_launcher() {
  LAUNCHER=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
}

# Node may come from another package source than Debian's (its own nodejs carries npm), so only a
# machine without node at all gets Debian's.
install_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "== installing: nodejs npm"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nodejs npm
  fi
}

# The pages' packages, exactly as the lock file pins them; again whenever the lock file changed.
install_frontend_deps() {
  local fe="$ROOT/frontend"
  if [ ! -f "$fe/node_modules/.package-lock.json" ] || [ "$fe/package-lock.json" -nt "$fe/node_modules/.package-lock.json" ]; then
    echo "== npm ci in frontend"
    (cd "$fe" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
}

configure() {
  install_node
  install_frontend_deps
  ccache_launcher
  # Line tables only: backtraces and sanitizer reports keep their file and line, and the build takes
  # a quarter less processor time than with full debug information. Debug a folder of your own
  # configured with -g.
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja "${LAUNCHER[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
}

# build [target...]: everything when no target is named.
build() {
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
}

configure_and_build() {
  configure "$@"
  build
}

# The unit tests of the pages, then the browser tests against the built programs.
run_frontend_tests() {
  (cd "$ROOT/frontend" && npm run typecheck && npm run test:unit)
  (cd "$ROOT/frontend" && VELQUON_BIN_DIR="$BUILD_DIR/bin" npm run test:e2e)
}

# The clang build in build-fuzz/ (scripts/fuzz and scripts/sanitizer-areas): every object with the
# fuzzer's coverage, ASan and UBSan. The tests are configured too, so that the areas CI runs under the
# sanitizers reuse the core's objects. Only it needs clang and its fuzzer runtime, so the plain build
# never installs them.
FUZZ_DIR="$ROOT/build-fuzz"

configure_fuzz() {
  install_packages clang libclang-rt-14-dev
  ccache_launcher
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja "${LAUNCHER[@]}" \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
    -DVELQUON_BUILD_FUZZ=ON -DVELQUON_BUILD_TESTS=ON \
    -DVELQUON_BUILD_BENCH=OFF -DVELQUON_BUILD_GUI=OFF -DVELQUON_BUILD_FRONTEND=OFF
}

# build_fuzz target...: those targets of build-fuzz/.
build_fuzz() {
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$FUZZ_DIR" -j"${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
}

# The programs the test areas start, and the areas' binaries: sanitized_area_targets area...
sanitized_area_targets() {
  echo velquon-testhost fake-backend updater-short-wait
  for a in "$@"; do echo "test_$a"; done
}

export_sanitizer_options() {
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
}

# run_test_areas <bin dir> area...: each area's binary in turn; stops at the first that fails.
run_test_areas() {
  local bin="$1" a
  shift
  for a in "$@"; do
    echo "== test_$a"
    VELQUON_BIN_DIR="$bin" "$bin/test_$a"
  done
}

# The whole suite under a sanitizer (address or thread) in its own folder; the pages are left out.
# configure_sanitized <kind> <dir>
configure_sanitized() {
  local kind="$1" dir="$2" flags
  case "$kind" in
    address) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" ;;
    # g++ warns that TSan does not model the fences Asio uses; the project builds with -Werror.
    thread) flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" ;;
    *) echo "unknown sanitizer: $kind (address or thread)" >&2; exit 2 ;;
  esac
  # -O1 with line tables only: the sanitizers' own advice, and about half the compile time of -O2 -g
  # on the networking sources, which is what bounds CI on two cores.
  ccache_launcher
  cmake -S "$ROOT" -B "$dir" -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DVELQUON_BUILD_TESTS=ON -DVELQUON_BUILD_BENCH=OFF -DVELQUON_BUILD_GUI=OFF -DVELQUON_BUILD_FRONTEND=OFF
}

# build_sanitized <dir>: everything, or only what VELQUON_SANITIZE_AREAS ("server ws backend ...") needs.
build_sanitized() {
  local dir="$1" targets=() t
  if [ -n "${VELQUON_SANITIZE_AREAS:-}" ]; then
    # shellcheck disable=SC2086,SC2046
    for t in $(sanitized_area_targets $VELQUON_SANITIZE_AREAS); do targets+=(--target "$t"); done
  fi
  cmake --build "$dir" -j"${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
}
