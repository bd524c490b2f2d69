#!/usr/bin/env bash
# vlmview whose standard output reader has already gone: the job ends quietly
# with status 0 instead of dying of SIGPIPE.
# usage: vlmview_closed_stdout.sh VLMVIEW SAMPLE
set -u
vlmview="$1" sample="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/sample.tif"
status=0
for command in filters "info $work/sample.tif"; do
  # A pipe whose reading end is closed before vlmview writes its first byte.
  exec {out}> >(exit 0)
  wait $!
  # shellcheck disable=SC2086
  "$vlmview" $command >&"$out" 2> "$work/stderr"
  rc=$?
  exec {out}>&-
  if [ "$rc" -ne 0 ] || [ -s "$work/stderr" ]; then
    echo "vlmview $command into a closed pipe: status $rc, stderr:"; cat "$work/stderr"
    status=1
  fi
done
exit $status
