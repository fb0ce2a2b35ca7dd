var loadingTimer = null;
var resumePosition = 0;
var loadingTimeoutMs = %1;
// The checked copy of the video is still being fetched by the app (see brimbleFile*).
var awaitingFile = %2;
var fileFailed = false;
var player = document.getElementById('player');
var loadingShell = document.getElementById('loadingShell');
var retryPanel = document.getElementById('retryPanel');
var retryMessage = document.getElementById('retryMessage');

player.setAttribute('controlsList', 'nodownload noremoteplayback');
player.disablePictureInPicture = true;
player.addEventListener('contextmenu', function (event) { event.preventDefault(); });
document.addEventListener('contextmenu', function (event) { event.preventDefault(); });

function clearLoadingTimer() {
  if (loadingTimer !== null) {
    clearTimeout(loadingTimer);
  }
  loadingTimer = null;
}

function showVideo() {
  clearLoadingTimer();
  player.classList.add('ready');
  loadingShell.classList.add('hidden');
  retryPanel.hidden = true;
}

function showFailure() {
  showVideo();
  retryMessage.textContent = player.error
    ? 'Video could not be played. Please try again.'
    : 'Video is taking too long to load. Check your connection and retry.';
  retryPanel.hidden = false;
}

function showLoading() {
  // The native controls stay visible while buffering, the first load included.
  player.classList.add('ready');
  loadingShell.classList.remove('hidden');
  if (loadingTimer === null && !awaitingFile) {
    loadingTimer = setTimeout(showFailure, loadingTimeoutMs);
  }
}

document.getElementById('retryButton').addEventListener('click', function () {
  if (fileFailed) {
    // The file never came: the app fetches it again.
    fileFailed = false;
    retryPanel.hidden = true;
    showLoading();
    window.VideoFileChannel.postMessage('retry');
    return;
  }
  if (player.currentTime !== 0) {
    resumePosition = player.currentTime;
  }
  retryPanel.hidden = true;
  clearLoadingTimer();
  player.load();
  showLoading();
  var started = player.play();
  if (started && typeof started.catch === 'function') {
    started.catch(function () { showFailure(); });
  }
});

player.addEventListener('loadedmetadata', function () {
  if (resumePosition > 0) {
    var target = resumePosition;
    if (isFinite(player.duration)) {
      target = Math.min(resumePosition, Math.max(player.duration - 0.1, 0));
    }
    player.currentTime = target;
    resumePosition = 0;
  }
});
player.addEventListener('canplay', showVideo);
player.addEventListener('playing', showVideo);
player.addEventListener('timeupdate', function () {
  if (!player.paused && player.readyState >= 3) {
    showVideo();
  }
});
player.addEventListener('waiting', showLoading);
player.addEventListener('stalled', function () {
  // A stalled download can still have enough data buffered to play.
  if (player.readyState < 3 && !player.paused) {
    showLoading();
  }
});
player.addEventListener('pause', showVideo);
player.addEventListener('ended', showVideo);
player.addEventListener('error', showFailure);
window.addEventListener('pagehide', clearLoadingTimer);

// A video that waits for a gesture starts with a tap anywhere on it: the native play
// control is too small for a child. Once it has played, taps belong to the controls.
var hasPlayed = false;
player.addEventListener('playing', function () { hasPlayed = true; });
player.addEventListener('click', function (event) {
  if (hasPlayed || !player.paused || player.error) {
    return;
  }
  event.preventDefault();
  var started = player.play();
  if (started && typeof started.catch === 'function') {
    started.catch(function () {});
  }
});

// What the app calls while it fetches the checked copy of the video.
function brimbleFileProgress(fraction) {
  var progress = document.getElementById('loadingProgress');
  if (progress) {
    progress.textContent = Math.floor(Math.max(0, Math.min(1, fraction)) * 100) + ' %';
  }
}
function brimblePoster(url) {
  player.poster = url;
  var fallback = loadingShell.querySelector('.thumbnail-fallback');
  if (fallback) {
    var picture = document.createElement('img');
    picture.className = 'thumbnail';
    picture.alt = '';
    picture.src = url;
    loadingShell.replaceChild(picture, fallback);
  }
}
function brimbleFileReady(url) {
  awaitingFile = false;
  fileFailed = false;
  var progress = document.getElementById('loadingProgress');
  if (progress) {
    progress.textContent = '';
  }
  player.src = url;
  showLoading();
}
function brimbleFileFailed(tooLong) {
  showVideo();
  fileFailed = true;
  retryMessage.textContent = tooLong
    ? 'Video is taking too long to load. Check your connection and retry.'
    : 'Video could not be played. Please try again.';
  retryPanel.hidden = false;
}

if (player.getAttribute('src')) {
  showLoading();
} else if (awaitingFile) {
  showLoading();
  window.VideoFileChannel.postMessage('loaded');
}
