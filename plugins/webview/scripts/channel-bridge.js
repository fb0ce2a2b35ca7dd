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
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.%1;
    queue.forEach(function (item) { bridge.postMessage(item[0], item[1]); });
    queue = [];
  });
})();
