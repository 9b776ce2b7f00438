#!/usr/bin/env bash
# Sets up everything the build and the tests need, then builds. Safe to re-run:
# each step checks before it acts, so a second run with nothing changed takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

# libarpack2-dev for ARPACK's static library, which the build relinks onto scipy-openblas32 (see
# CMakeLists.txt); BLAS and LAPACK come from PyPI's scipy-openblas32, no system BLAS is needed.
DEBIAN_PACKAGES=(g++ make libeigen3-dev libarpack2-dev libgtest-dev)
# Used when present (rebuilds of unchanged files), installed when we may, never required.
OPTIONAL_PACKAGES=(ccache)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
if [[ $(id -u) -eq 0 ]]; then
  for pkg in "${OPTIONAL_PACKAGES[@]}"; do
    installed "$pkg" || missing+=("$pkg")
  done
fi
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python313() {
  # pyenv's shim answers `command -v` even when 3.13 is not selected, so ask it to run.
  if python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
    python3.13 -c 'import sys; print(sys.executable)'; return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for p in "$root"/versions/3.13*/bin/python3.13; do
    [[ -x "$p" ]] && { echo "$p"; return; }
  done
  return 1
}

if [[ ! -x .venv/bin/python ]] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  py=$(find_python313) || { echo "No Python 3.13 found (python3.13 on PATH or pyenv's 3.13.x)" >&2; exit 1; }
  echo "Creating .venv with $py"
  rm -rf .venv
  "$py" -m venv .venv
fi

# What to install is requirements-dev.txt, which release of it constraints.txt (pip itself too).
stamp=.venv/.requirements.sha256
want=$(cat requirements-dev.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
  .venv/bin/python -m pip install -q -c constraints.txt pip
  .venv/bin/python -m pip install -q -c constraints.txt -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
