#!/usr/bin/env bash
# Makes calibrate.wav: 11 s of clear synthetic speech, 16 kHz mono signed 16-bit, the recording
# that `transcription calibrate-live` streams through the draft model by default.
# Needs espeak-ng and sox (Debian packages of the same names).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
text="The quick brown fox jumps over the lazy dog. Please schedule the meeting for Thursday \
afternoon, and send the notes to everyone on the team before Friday."
espeak-ng -v en-us -s 150 -w "$tmp/speech.wav" "$text"
# Resample, then pad with silence or cut so that the file lasts exactly 11 seconds.
sox "$tmp/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer "$tmp/16k.wav" pad 0.3 0
sox "$tmp/16k.wav" calibrate.wav pad 0 11 trim 0 11
soxi calibrate.wav
