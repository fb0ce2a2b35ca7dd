(function () {
  try {
    var media = document.querySelectorAll('audio, video');
    for (var i = 0; i < media.length; i++) {
      try {
        media[i].muted = true;
        media[i].defaultMuted = true;
        media[i].volume = 0;
        media[i].pause();
      } catch (error) {}
    }
  } catch (error) {}
})();
