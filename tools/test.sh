#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the agent with
# AddressSanitizer and UndefinedBehaviorSanitizer into a stub installation
# under the build tree, runs every test with ctest, then runs each fuzz
# target briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash tools/deps.sh

build=${HALVEX_TEST_BUILD:-$top/build-test}
cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DHALVEX_SANITIZE=ON \
  -DHALVEX_STUB_COMMANDS=ON \
  -DHALVEX_BENCH=ON \
  -DHALVEX_ROOT="$build/root" \
  -DHALVEX_TMPDIR="$build/tmp"
mkdir -p "$build/tmp"
cmake --build "$build" -j"$(nproc)"

# The browser tests' driver (playwright-core, pinned by its lock file),
# installed into the build tree; the tests drive Debian's Chromium with it.
mkdir -p "$build/browser"
cp tests/browser/package.json tests/browser/package-lock.json "$build/browser/"
(cd "$build/browser" && npm ci --no-audit --no-fund --loglevel=error)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

bash tools/fuzz.sh "${HALVEX_FUZZ_SECONDS:-20}"
