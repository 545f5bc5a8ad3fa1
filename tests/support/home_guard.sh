#!/usr/bin/env bash
# Records, then compares, what a test run could touch of the real user's
# files: the entries of HOME and the XDG folders, and everything in the
# vault and the default storage folder. "record LIST" before the run,
# "compare LIST" after it; the comparison fails on any difference.
set -euo pipefail
mode=$1
list=$2
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}

listing() {
    find "$HOME" -mindepth 1 -maxdepth 1 -printf '%p\n' 2>/dev/null || true
    for folder in "$data" "$config"; do
        find "$folder" -mindepth 1 -maxdepth 2 -printf '%p\n' 2>/dev/null || true
    done
    for folder in "$data/Orvanti Quorbel Agent Vault" "$data/Orvanti Quorbel Agent"; do
        find "$folder" -printf '%p %s %T@\n' 2>/dev/null || true
    done
}

case $mode in
record) listing | sort >"$list" ;;
compare)
    if ! listing | sort | diff -u "$list" - >&2; then
        echo "the test run changed the real user's files (above)" >&2
        exit 1
    fi
    ;;
*) echo "usage: $0 record|compare LIST" >&2; exit 2 ;;
esac
