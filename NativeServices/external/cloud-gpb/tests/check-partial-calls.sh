#!/usr/bin/env bash
# Fails when C or C++ source below the given folder serialises or parses protobuf messages with
# the checking forms (SerializeToString, ParseFromArray, MergeFromString, ...). The cloud schema
# sends and receives messages whose required fields may be unset; the checking forms abort or
# fail on them, so the code uses SerializePartial*, ParsePartial* and MergePartial* throughout.
# A line that truly means some other library's function of that name can carry the marker
# "partial-check: not protobuf".
set -euo pipefail
root=${1:?usage: check-partial-calls.sh <source folder>}

pattern='\b(Parse|Serialize|Merge|Append)(From|To|As)[A-Z][A-Za-z]*\b'
hits=$(grep -rnE "$pattern" "$root" \
    --include='*.c' --include='*.cc' --include='*.cpp' --include='*.cxx' \
    --include='*.h' --include='*.hh' --include='*.hpp' --include='*.mm' \
    --exclude-dir=.git --exclude-dir=build --exclude-dir=.cache \
    | grep -v 'partial-check: not protobuf' || true)
if [ -n "$hits" ]; then
    echo "non-partial protobuf serialise or parse calls (use the Partial forms):"
    echo "$hits"
    exit 1
fi
echo "no non-partial protobuf serialise or parse calls below $root"
