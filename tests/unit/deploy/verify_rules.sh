#!/usr/bin/env bash
# Checks the Prometheus rules with promtool: their syntax and expressions (check rules), then
# the alerts' unit tests (test rules). Exit 77 (skipped) without promtool.
set -euo pipefail
rules=$1
tests=$2
command -v promtool >/dev/null || { echo "promtool not installed"; exit 77; }
promtool check rules "$rules"
promtool test rules "$tests"
