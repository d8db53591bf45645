#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Usage: tools/install-deps.sh [extra-package...]
set -euo pipefail

# qttools5-dev-tools compiles the translations (lrelease) and checks them
# (lupdate); xvfb and xauth run the window's text-fit test under an X server.
packages=(cmake g++ make qtbase5-dev qtbase5-dev-tools qttools5-dev-tools zlib1g-dev xvfb xauth "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
