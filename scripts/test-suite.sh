#!/usr/bin/env bash
# The quiet side of `make test`: the Makefile sends each build's output to a log, the test runs
# here show only what failed, and each suite leaves one line of counts in its own file, which
# `total` prints at the end.
#   test-suite.sh failed-build SUITE FILE LOG            show LOG, record the suite as not built
#   test-suite.sh ctest  SUITE FILE BUILD_DIR -- CTEST_ARGUMENT...
#   test-suite.sh pytest SUITE FILE JUNIT_XML -- PYTHON -m pytest PYTEST_ARGUMENT...
#   test-suite.sh total  DIR SUITE...                    print DIR/SUITE.txt of each, and a total
# A suite's file holds one line: SUITE, PASSED, FAILED, SKIPPED and NOTE. Each command exits
# with the status of what it ran; failed-build with 1; total with 1 when any suite failed, was
# not built or did not run.
set -uo pipefail

usage() {
  echo "usage: test-suite.sh failed-build|ctest|pytest SUITE FILE ARG [-- COMMAND...]" >&2
  echo "       test-suite.sh total DIR SUITE..." >&2
  exit 2
}

# One attribute of the first element named $2 in the XML file $1 ("" if absent).
xml_attribute() {
  local element
  [ -f "$1" ] || return 0
  element=$(tr '\n\t' '  ' <"$1" | grep -o -m 1 "<$2 [^>]*>") || return 0
  sed -n "s/.* $3=\"\\([0-9]*\\)\".*/\\1/p" <<<"$element"
}

# The fields are kept apart by the unit separator, which `read` does not merge as it does blanks.
sep=$'\x1f'
record() { printf "%s$sep%s$sep%s$sep%s$sep%s\n" "$@" >"$summary"; }

# A build log without what only tells progress, so that the errors stand out.
show_log() {
  grep -v -E "^\[ *[0-9]+%\]|(Entering|Leaving) directory|^-- " "$1"
}

[ $# -ge 2 ] || usage
mode=$1
if [ "$mode" = total ]; then
  dir=$2
  shift 2
  [ $# -gt 0 ] || usage
  passed=0 failed=0 skipped=0 bad=0
  echo
  for name in "$@"; do
    if [ -f "$dir/$name.txt" ]; then
      IFS=$sep read -r suite p f s note <"$dir/$name.txt"
    else
      suite=$name p= f= s= note="not run"
    fi
    if [ -n "$p" ]; then
      printf '%-12s %6d passed, %d failed, %d skipped%s\n' "$suite:" "$p" "$f" "$s" \
        "${note:+ ($note)}"
      passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    else
      printf '%-12s %s\n' "$suite:" "$note"
    fi
    if [ -n "$note" ] || [ "${f:-0}" -ne 0 ]; then bad=$((bad + 1)); fi
  done
  printf '%-12s %6d passed, %d failed, %d skipped' "Total:" "$passed" "$failed" "$skipped"
  if [ "$bad" -gt 0 ]; then
    echo "; $bad of $# suites failed"
    exit 1
  fi
  echo
  exit 0
fi

if [ "$mode" = failed-build ]; then
  [ $# -eq 4 ] || usage
  suite=$2 summary=$3 log=$4
  mkdir -p "$(dirname "$summary")"
  show_log "$log"
  echo "$suite: the build failed (log: $log)" >&2
  record "$suite" "" "" "" "not run: the build failed (log: $log)"
  exit 1
fi

[ $# -ge 5 ] && [ "$5" = -- ] || usage
suite=$2 summary=$3 arg=$4
shift 5
mkdir -p "$(dirname "$summary")"

case $mode in
  ctest)
    build=$arg
    # ctest takes a relative name from the build folder.
    junit=$(cd "$build" && pwd)/Testing/ctest-results.xml
    rm -f "$junit"
    echo "$suite: testing"
    # Passed and skipped tests and the progress lines are dropped; a failed test keeps its line
    # and its output (--output-on-failure), and the closing list of failures stays.
    ctest --test-dir "$build" --output-on-failure --output-junit "$junit" "$@" |
      awk '
        /^Test project / { next }
        /^ *Start +[0-9]+: / { show = 0; next }
        /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
          show = ($0 !~ /[ .](Passed|\*\*\*Skipped|\*\*\*Not Run \(Disabled\)) +[0-9.]+ sec$/)
          if (show) print
          next
        }
        /^[0-9]+% tests passed/ { show = 0; tail = 1; next }
        tail && /^The following tests FAILED:/ { list = 1; print; next }
        tail && list && /^[ \t]/ { print; next }
        tail { list = 0; next }
        show { print }'
    status=${PIPESTATUS[0]}
    tests=$(xml_attribute "$junit" testsuite tests)
    if [ -z "$tests" ]; then
      record "$suite" "" "" "" "not run: ctest wrote no results (status $status)"
      exit 1
    fi
    f=$(xml_attribute "$junit" testsuite failures)
    s=$(xml_attribute "$junit" testsuite skipped)
    d=$(xml_attribute "$junit" testsuite disabled)
    f=${f:-0} s=$((${s:-0} + ${d:-0}))
    note=
    [ "$status" -ne 0 ] && [ "$f" -eq 0 ] && note="ctest exited with status $status"
    record "$suite" $((tests - f - s)) "$f" "$s" "$note"
    exit "$status"
    ;;
  pytest)
    [ $# -gt 0 ] || usage
    junit=$arg
    rm -f "$junit"
    echo "$suite: testing"
    "$@" --junitxml="$junit"
    status=$?
    tests=$(xml_attribute "$junit" testsuite tests)
    if [ -z "$tests" ]; then
      record "$suite" "" "" "" "not run: pytest wrote no results (status $status)"
      exit 1
    fi
    f=$(xml_attribute "$junit" testsuite failures)
    e=$(xml_attribute "$junit" testsuite errors)
    s=$(xml_attribute "$junit" testsuite skipped)
    f=$((${f:-0} + ${e:-0})) s=${s:-0}
    note=
    [ "$status" -ne 0 ] && [ "$f" -eq 0 ] && note="pytest exited with status $status"
    record "$suite" $((tests - f - s)) "$f" "$s" "$note"
    exit "$status"
    ;;
  *) usage ;;
esac
