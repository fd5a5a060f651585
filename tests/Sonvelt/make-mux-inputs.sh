#!/bin/sh
# Makes the muxer tests' inputs in the folder given: a 3 s window video (H.264, fragmented, as the
# video writer leaves it), a 4 s two-track audio movie whose tracks both carry a burst at 1.5 s,
# and the video with the first audio track beside it. Each file appears whole (made under a
# temporary name, then renamed); "ready" appears last.
set -eu
out=$1
mkdir -p "$out"
rm -f "$out/ready"
burst="aevalsrc='if(between(t\,1.5\,1.55)\,0.9\,0.05)*sin(2*PI*440*t)':s=48000:d=4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 3 -c:v libx264 -profile:v high \
  -bf 0 -pix_fmt yuv420p -movflags +empty_moov+default_base_moof+frag_keyframe -f mov "$out/source_video.mov.part"
mv -f "$out/source_video.mov.part" "$out/source_video.mov"
ffmpeg -nostdin -v error -y -f lavfi -i "$burst" -f lavfi -i "$burst" -map 0 -map 1 -c:a aac -ac:a:0 1 -ac:a:1 2 \
  -movflags +empty_moov+default_base_moof -f mov "$out/source.mov.part"
mv -f "$out/source.mov.part" "$out/source.mov"
ffmpeg -nostdin -v error -y -i "$out/source_video.mov" -i "$out/source.mov" -map 0:v -map 1:a:0 -c copy \
  -f mov "$out/with_audio.mov.part"
mv -f "$out/with_audio.mov.part" "$out/with_audio.mov"
touch "$out/ready"
