#!/usr/bin/env bash
# scripts/test runs the sanitizer half even when the plain half fails, and
# the other way round, and fails at the end when either did. It runs here on
# a copy of itself beside stand-ins for scripts/deps and scripts/check-format,
# with stand-ins for cmake and ctest first on PATH that record where they
# ran and fail the tests of one build folder.
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/test" "$work/tree/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/deps"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/check-format"
cat >"$work/bin/cmake" <<'STAND_IN'
#!/bin/sh
# "-B folder" configures it; "--build folder" builds it.
while [ $# -gt 0 ]; do
  case $1 in -B|--build) mkdir -p "$2" ;; esac
  shift
done
exit 0
STAND_IN
cat >"$work/bin/ctest" <<'STAND_IN'
#!/bin/sh
echo "$PWD" >>"$KESTROVA_TEST_RECORD"
case $PWD in "$KESTROVA_TEST_FAILING"*) exit 8 ;; esac
exit 0
STAND_IN
chmod +x "$work/tree/scripts/"* "$work/bin/"*

status=0
for failing in none test sanitize; do
  record="$work/record-$failing"
  : >"$record"
  KESTROVA_TEST_RECORD=$record KESTROVA_TEST_FAILING="$work/tree/build/$failing" \
    PATH="$work/bin:$PATH" KESTROVA_JOBS=1 "$work/tree/scripts/test" >/dev/null 2>&1
  result=$?
  ran=$(tr '\n' ' ' <"$record")
  expected="$work/tree/build/test $work/tree/build/sanitize "
  if [ "$ran" != "$expected" ]; then
    echo "failing $failing: ctest ran in: $ran" >&2
    status=1
  fi
  if [ "$failing" = none ] && [ $result -ne 0 ]; then
    echo "nothing failed, yet scripts/test answered $result" >&2
    status=1
  elif [ "$failing" != none ] && [ $result -eq 0 ]; then
    echo "the $failing half failed, yet scripts/test answered 0" >&2
    status=1
  fi
done
exit $status
