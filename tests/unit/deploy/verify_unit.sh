#!/usr/bin/env bash
# Checks a unit file with systemd-analyze. The unit names a binary, a user and a group that a
# build machine does not have, so a copy with those swapped for ones that exist is checked;
# every other line is checked as written. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e 's|^ExecStart=/usr/bin/vandrel |ExecStart=/bin/true |' \
    -e 's|^User=.*|User=root|' -e 's|^Group=.*|Group=root|' "$unit" >"$dir/vandrel.service"
grep -q '^ExecStart=/bin/true -c ' "$dir/vandrel.service" || { echo "ExecStart changed shape"; exit 1; }
out=$(systemd-analyze verify "$dir/vandrel.service" 2>&1) || { echo "$out"; exit 1; }
# verify exits 0 on unknown directives too; it only warns.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "unit file verified"
