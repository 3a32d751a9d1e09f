#!/usr/bin/env bash
# Makes a venv at DIR with the newest releases of REQUIREMENT... from PyPI
# (pip's output in DIR.log), or keeps the one already there when it was made
# from the same requirements and the same PYTHON (its list in DIR/.made).
# Exit status 0 when the venv is ready, 3 when PyPI cannot be reached (the
# caller reports the step as skipped), 1 on any other failure, the end of
# pip's output shown.
#   scripts/pypi_venv.sh DIR REQUIREMENT...        (PYTHON=/usr/bin/python3)
set -euo pipefail
dir=${1:?usage: scripts/pypi_venv.sh DIR REQUIREMENT...}
shift
python=${PYTHON:-/usr/bin/python3}
log=$dir.log
made="$python $*"
if [ -x "$dir/bin/python" ] && [ "$(cat "$dir/.made" 2>/dev/null)" = "$made" ]; then
  exit 0
fi
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
: >"$log"
export PIP_DISABLE_PIP_VERSION_CHECK=1
if "$python" -m venv "$dir" >>"$log" 2>&1 && "$dir/bin/pip" install "$@" >>"$log" 2>&1; then
  echo "$made" >"$dir/.made"
  exit 0
fi
rm -rf "$dir"
if grep -qE 'NewConnectionError|Failed to establish a new connection|Temporary failure in name resolution|Network is unreachable|ConnectTimeout|ProxyError|No matching distribution found' "$log"; then
  echo "PyPI cannot be reached (pip's output: $log)" >&2
  exit 3
fi
echo "pip could not install $* into $dir; the end of its output ($log):" >&2
tail -n 20 "$log" >&2
exit 1
