(function () {
  if (document.getElementById(%1)) {
    return;
  }
  var style = document.createElement('style');
  style.id = %1;
  style.textContent = %2;
  document.head.appendChild(style);
})();
