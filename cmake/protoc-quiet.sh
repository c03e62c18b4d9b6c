#!/usr/bin/env bash
# Runs protoc and drops its "Import ... is unused." notes: the service's schema declares imports
# that it does not use, and the files must stay as the service wrote them. Everything else protoc
# prints is passed on, and its exit status is kept.
protoc=$1
shift
err=$(mktemp)
"$protoc" "$@" 2>"$err"
rc=$?
grep -vE ': warning: Import .* is unused\.$' "$err" >&2 || true
rm -f "$err"
exit $rc
