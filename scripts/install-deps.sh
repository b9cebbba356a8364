#!/usr/bin/env bash
# Installs every Debian 12 package tolvex needs to build, run and test.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential g++ cmake pkg-config ninja-build git ca-certificates \
  libpugixml-dev libspdlog-dev libfmt-dev libsqlite3-dev sqlite3 \
  libgtest-dev libgmock-dev libssl-dev \
  portaudio19-dev libasound2-dev libmpg123-dev libmp3lame-dev libsoxr-dev \
  libsodium-dev uuid-dev libhidapi-dev libcpp-httplib-dev libsimpleini-dev \
  libc-ares-dev \
  libspandsp-dev \
  sip-tester clang libclang-rt-14-dev \
  procps tzdata libfaketime \
  qt6-base-dev xvfb xauth fonts-dejavu-core poppler-utils \
  kamailio baresip-core gstreamer1.0-tools gstreamer1.0-plugins-good nftables \
  ccache mold
