#!/usr/bin/env bash
# The whole test run: installs what is missing, checks that every include
# points down the folder order, builds the agent with
# AddressSanitizer and UndefinedBehaviorSanitizer into a stub installation
# under the build tree, builds the Debian package, runs every test with
# ctest, then runs each fuzz target briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash tools/deps.sh
bash tools/check-includes.sh

build=${HALVEX_TEST_BUILD:-$top/build-test}
cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DHALVEX_SANITIZE=ON \
  -DHALVEX_STUB_COMMANDS=ON \
  -DHALVEX_BENCH=ON \
  -DHALVEX_EXPLICIT_PASSWORDS=ON \
  -DHALVEX_ROOT="$build/root" \
  -DHALVEX_TMPDIR="$build/tmp"
mkdir -p "$build/tmp"
cmake --build "$build" -j"$(nproc)"

# The Debian package of a plain release build with the default installation
# directory; the package tests unpack it into scratch directories and never
# install it.
package_build=${HALVEX_PACKAGE_BUILD:-$top/build-package}
cmake -S . -B "$package_build" -DCMAKE_BUILD_TYPE=Release -DHALVEX_TESTS=OFF
cmake --build "$package_build" -j"$(nproc)"
rm -f "$package_build"/halvex_*.deb
(cd "$package_build" && cpack -G DEB)
HALVEX_TEST_PACKAGE=$(echo "$package_build"/halvex_*.deb)
export HALVEX_TEST_PACKAGE

# The browser tests' driver (playwright-core, pinned by its lock file),
# installed into the build tree; the tests drive Debian's Chromium with it.
mkdir -p "$build/browser"
cp tests/browser/package.json tests/browser/package-lock.json "$build/browser/"
(cd "$build/browser" && npm ci --no-audit --no-fund --loglevel=error)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# HALVEX_TEST_LOCK names a lock file held while the tests run, for machines
# where several checkouts share the agent tests' ports.
${HALVEX_TEST_LOCK:+flock "$HALVEX_TEST_LOCK"} ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

bash tools/fuzz.sh "${HALVEX_FUZZ_SECONDS:-20}"
