// Seeks the clip to its middle, plays it, and records in #state whether
// playback carried on from the seek point.
// media/clip.webm is a 4 s, 160x120 VP8 test pattern with a key frame every
// second, made with: ffmpeg -f lavfi -i testsrc=size=160x120:rate=10:duration=4
//   -c:v libvpx -b:v 60k -g 10 -an -fflags +bitexact -map_metadata -1 clip.webm
const video = document.getElementById('clip');
const state = document.getElementById('state');

function finish(ok, detail) {
  if (state.dataset.outcome) return;
  state.dataset.outcome = ok ? 'pass' : 'fail';
  state.textContent = detail;
  video.pause();
}

video.addEventListener('error', () => {
  const error = video.error;
  finish(false, 'media error ' + (error ? error.code + ' ' + error.message : 'unknown'));
});

video.addEventListener('loadedmetadata', () => {
  const middle = video.duration / 2;
  if (!Number.isFinite(middle)) {
    finish(false, 'duration is ' + video.duration);
    return;
  }
  video.addEventListener('seeked', () => {
    const seekedAt = video.currentTime;
    let lowest = seekedAt;
    state.textContent = 'seeked to ' + seekedAt.toFixed(2);
    video.addEventListener('timeupdate', () => {
      lowest = Math.min(lowest, video.currentTime);
      // Playing from the start instead of the seek point shows as a low time.
      if (lowest < middle - 0.25) {
        finish(false, 'played from ' + lowest.toFixed(2) + ', not from ' + middle.toFixed(2));
      } else if (video.currentTime >= middle + 0.5) {
        finish(true, 'played from ' + seekedAt.toFixed(2) + ' to ' +
          video.currentTime.toFixed(2) + ' of ' + video.duration.toFixed(2));
      }
    });
    video.play().catch((error) => finish(false, 'play() refused: ' + error.message));
  }, { once: true });
  video.currentTime = middle;
});
