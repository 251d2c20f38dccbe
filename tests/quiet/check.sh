#!/usr/bin/env bash
# scripts/test-suite.sh, the quiet side of `make test`, on a small ctest project (one test that
# passes, one that fails with output, one that skips), a failed build and a pytest run: what it
# shows, the counts it records, the totals and the exit statuses.
#   check.sh SOURCE_DIR WORK_DIR PYTHON
set -uo pipefail
source=$1 work=$2 python=$3
suite=$source/scripts/test-suite.sh
rm -rf "$work"
mkdir -p "$work/project"
errors=0
fail() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }
# Columns are padded for the eye, so runs of blanks count as one.
has() {
  grep -qF -- "$(tr -s ' ' <<<"$2")" <<<"$(tr -s ' ' <<<"$1")" || fail "$3: no '$2' in:"$'\n'"$1"
}
lacks() { if grep -qE -- "$2" <<<"$1"; then fail "$3: '$2' in:"$'\n'"$1"; fi; }

cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(demo NONE)
enable_testing()
add_test(NAME goes_well COMMAND sh -c "echo quiet-when-passing")
add_test(NAME goes_wrong COMMAND sh -c "echo the-reason-it-failed; exit 1")
add_test(NAME not_here COMMAND sh -c "echo why-skipped; exit 77")
set_tests_properties(not_here PROPERTIES SKIP_RETURN_CODE 77)
EOF
cmake -S "$work/project" -B "$work/build" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }

# A ctest run: only the failure is shown, with its output; the counts are recorded.
out=$("$suite" ctest Demo "$work/sum/Demo.txt" "$work/build" -- -j 2 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "a failed test left the status 0"
has "$out" "the-reason-it-failed" "ctest"
has "$out" "goes_wrong" "ctest"
lacks "$out" "quiet-when-passing|Passed|why-skipped|Start +[0-9]" "ctest"
total=$("$suite" total "$work/sum" Demo)
[ $? -ne 0 ] || fail "total after a failure exited 0"
has "$total" "Demo:            1 passed, 1 failed, 1 skipped" "total"
has "$total" "Total:           1 passed, 1 failed, 1 skipped; 1 of 1 suites failed" "total"

# A failed build: its log without make's directory lines, the suite not run, status 1.
printf '%s\n' "gmake[1]: Entering directory '/x'" "[ 50%] Building CXX object a.o" \
  "a.cpp:3:1: error: the-compiler-error" "gmake[1]: Leaving directory '/x'" >"$work/build.log"
out=$("$suite" failed-build Broken "$work/sum/Broken.txt" "$work/build.log" 2>&1)
[ $? -eq 1 ] || fail "failed-build did not exit 1"
has "$out" "the-compiler-error" "failed-build"
lacks "$out" "Entering|Leaving|Building CXX" "failed-build"
total=$("$suite" total "$work/sum" Broken Missing)
[ $? -ne 0 ] || fail "total with a suite not built exited 0"
has "$total" "Broken:      not run: the build failed (log: $work/build.log)" "total"
has "$total" "Missing:     not run" "total"

# All well: status 0, and the counts of two suites added.
sed -i 's/exit 1/exit 0/' "$work/project/CMakeLists.txt"
cmake "$work/build" >>"$work/configure.log" 2>&1
out=$("$suite" ctest Demo "$work/sum/Demo.txt" "$work/build" -- 2>&1) || fail "passing run failed"
[ -z "$out" ] || [ "$out" = "Demo: testing" ] || fail "a passing run showed: $out"
cp "$work/sum/Demo.txt" "$work/sum/Again.txt"
total=$("$suite" total "$work/sum" Demo Again) || fail "total of passing suites exited non-zero"
has "$total" "Total:           4 passed, 0 failed, 2 skipped" "total"

# pytest, when this interpreter has it: a failure shown, counts from its results.
if "$python" -c 'import pytest' 2>/dev/null; then
  mkdir -p "$work/py"
  printf '%s\n' "import pytest" "def test_ok(): pass" \
    "def test_bad(): assert 'the-pytest-reason' == ''" \
    "def test_skip(): pytest.skip('no')" >"$work/py/test_demo.py"
  out=$(cd "$work/py" && "$suite" pytest Py "$work/sum/Py.txt" "$work/py/r.xml" -- \
        "$python" -m pytest -q -p no:cacheprovider test_demo.py 2>&1)
  [ $? -ne 0 ] || fail "a failed pytest test left the status 0"
  has "$out" "the-pytest-reason" "pytest"
  has "$("$suite" total "$work/sum" Py)" "Py:              1 passed, 1 failed, 1 skipped" "pytest"
else
  echo "the pytest part is skipped: $python has no pytest"
fi

[ "$errors" -eq 0 ] || exit 1
rm -rf "$work"
