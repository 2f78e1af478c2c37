#!/usr/bin/env bash
# What a monitoring script pays per poll: `zarn_tool -j` run repeatedly with
# hyperfine on a simulated unit. The launcher alone (running /bin/true in the
# same namespace set-up) is measured too, so its share can be taken off.
#
#   bench/tool/json_cli.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: json_cli.sh BUILD_DIR [RUNS]}
runs=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixture.sh"

tool=$build/tool/zarn_tool
launcher=$build/testbed/unit/zarn_unit_run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_fixture "$work/unit"

hyperfine --warmup 20 --runs "$runs" -N --export-markdown "$work/result.md" \
    "$launcher $work/unit /bin/true" \
    "$launcher $work/unit $tool -j" \
    "$launcher $work/unit $tool -s"
cat "$work/result.md"
