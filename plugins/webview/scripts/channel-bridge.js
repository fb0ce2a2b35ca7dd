(function () {
  var queue = [];
  var bridge = null;
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || typeof data.brimbleChannel !== 'string' ||
        typeof data.message !== 'string') {
      return;
    }
    if (bridge) {
      bridge.postMessage(data.brimbleChannel, data.message);
    } else {
      queue.push([data.brimbleChannel, data.message]);
    }
  });
  // The page has been drawn once: a second animation frame is only asked for after the
  // first frame of the parsed document has gone to the screen, so the app may show the
  // view from then on (pictures still loading come in as they would in any browser).
  var painted = false;
  function reportPainted() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (bridge && !painted) {
          painted = true;
          bridge.pagePainted();
        }
      });
    });
  }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.%1;
    queue.forEach(function (item) { bridge.postMessage(item[0], item[1]); });
    queue = [];
    if (document.readyState !== 'loading') {
      reportPainted();
    } else {
      document.addEventListener('DOMContentLoaded', reportPainted);
    }
  });
})();
