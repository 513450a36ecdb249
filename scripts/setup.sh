#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. apt-get update runs only
# when something is missing, so a repeat run costs a few dpkg queries.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libzmq3-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev libssl-dev uuid-dev libblkid-dev
  e2fsprogs xfsprogs ntfs-3g bindfs
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format-14 lld
  iproute2 rsync python3
  qt6-base-dev qt6-image-formats-plugins qt6-translations-l10n fonts-noto-cjk
  libqrencode-dev libzbar-dev libpoppler-qt6-dev
  libavformat-dev libavcodec-dev libswscale-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
