#!/usr/bin/env bash
# Makes sure the Debian packages the project builds with are installed:
# installs what is missing when run as root, otherwise prints the exact
# apt-get line and fails.
set -euo pipefail

packages=(cmake g++ make tcl-dev tcl8.6 libexpat1-dev libgtest-dev python3 "$@")
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
