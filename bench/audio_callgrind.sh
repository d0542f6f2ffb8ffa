#!/usr/bin/env bash
# Instruction count of the segmenter on an hour of speech-like 48 kHz stereo audio, under callgrind.
# Only the segmenting pass is counted (not the generation of the test audio).
# Usage: bench/audio_callgrind.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-3600}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" --toggle-collect='(anonymous namespace)::segment_audio(unsigned long, bool)' \
  "$build/bench/audio_segmenter_bench" --once="$seconds" 2>"$out/log"
ir=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out/callgrind.out")
echo "segmenter: $ir instructions for $seconds s of 48 kHz stereo audio"
awk -v ir="$ir" -v s="$seconds" 'BEGIN { printf "segmenter: %.0f instructions per second of audio, %.2f per input sample\n", ir / s, ir / (s * 96000) }'
