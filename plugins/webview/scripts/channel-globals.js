(function () {
  var names = %1;
  names.forEach(function (name) {
    var channel = Object.freeze({
      postMessage: function (message) {
        window.top.postMessage({ brimbleChannel: name, message: String(message) }, '*');
      }
    });
    try {
      Object.defineProperty(window, name, { value: channel, writable: false, configurable: false });
    } catch (error) {}
  });
})();
