(function () {
  var videos = document.querySelectorAll('video');
  for (var i = 0; i < videos.length; i++) {
    var video = videos[i];
    video.muted = false;
    video.defaultMuted = false;
    video.volume = 1;
    var started = video.play();
    if (started && typeof started.catch === 'function') {
      started.catch(function (error) {
        console.log('Video autoplay failed:', error);
      });
    }
  }
})();
