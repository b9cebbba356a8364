#!/usr/bin/env bash
# Installs what the RTP pacing benchmark (bench/rtp_pacing.cpp) compares
# against: GStreamer's command-line launcher and the plugins that hold
# wavparse, mulawenc, rtppcmupay and udpsink, and stress-ng for the load runs. Only that benchmark uses them;
# building, running and testing tolvex never needs them.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  stress-ng
