#!/bin/sh
# Usage: false_positive.sh CXX SOURCE QUIET_FLAGS...
# The release flags (-O3, -Werror) fail on SOURCE with -Wrestrict, and pass once QUIET_FLAGS,
# the flags the release build adds for this compiler, are given.
cxx=$1
source=$2
shift 2
flags="-std=c++23 -O3 -Wall -Wextra -Werror -c -o /dev/null"
# shellcheck disable=SC2086
if out=$("$cxx" $flags "$source" 2>&1); then
    echo "the release flags compile $source without the false positive: the quiet flags may go"
    exit 1
fi
case $out in
*"-Werror=restrict"*) ;;
*)
    echo "the release flags fail on $source for another reason:"
    echo "$out"
    exit 1
    ;;
esac
# shellcheck disable=SC2086
if ! out=$("$cxx" $flags "$@" "$source" 2>&1); then
    echo "the quiet flags do not silence it:"
    echo "$out"
    exit 1
fi
echo "-Wrestrict false positive reproduced, and silenced by: $*"
