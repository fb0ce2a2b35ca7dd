#include "PageScripts.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace brimble {

namespace {

const char kLearningLayoutCss[] = R"css(@media (min-width: 769px) and (min-height: 600px) {
  body {
    min-width: 100vw !important;
    min-height: 100vh !important;
    min-height: 100dvh !important;
  }
  body > .container:not(.learning-carousel) {
    width: min(88vw, 1120px) !important;
    max-width: min(88vw, 1120px) !important;
    min-height: 100vh !important;
    min-height: 100dvh !important;
    margin: 0 auto !important;
    padding: clamp(64px, 8vh, 96px) clamp(20px, 3vw, 44px) clamp(24px, 4vh, 48px) !important;
    gap: clamp(24px, 4vw, 64px) !important;
    align-items: center !important;
    justify-content: center !important;
  }
  body > .container:not(.learning-carousel) > div:first-child {
    width: min(54%, 600px) !important;
    flex: 1 1 54% !important;
  }
  body > .container:not(.learning-carousel) > .info-card {
    width: min(42%, 460px) !important;
    flex: 1 1 42% !important;
    min-height: clamp(280px, 42vh, 460px) !important;
    padding: clamp(28px, 4vw, 52px) !important;
  }
  .main-image {
    width: 100% !important;
    max-height: 68vh !important;
    object-fit: contain !important;
  }
  .title-en {
    font-size: clamp(34px, 4vw, 56px) !important;
  }
  .subtitle, .caption {
    font-size: clamp(20px, 2.2vw, 30px) !important;
  }
  .play-circle {
    width: 68px !important;
    height: 68px !important;
  }
  .learning-carousel {
    left: clamp(190px, 20vw, 300px) !important;
    right: clamp(42px, 5vw, 80px) !important;
    top: clamp(56px, 8vh, 96px) !important;
    bottom: clamp(32px, 5vh, 64px) !important;
  }
  .learning-carousel .carousel-track {
    grid-template-columns: repeat(3, minmax(0, 1fr)) !important;
    grid-auto-rows: calc((100% - 3vh) / 2) !important;
    gap: 3vh clamp(16px, 2vw, 34px) !important;
  }
  .learning-carousel .carousel-card .video-container {
    width: min(100%, 38vh) !important;
    max-height: 100% !important;
  }
}
@media (min-width: 769px) and (min-height: 600px) and (orientation: portrait) {
  body > .container:not(.learning-carousel) {
    width: min(92vw, 820px) !important;
    max-width: min(92vw, 820px) !important;
    flex-direction: column !important;
    padding-top: clamp(88px, 10vh, 132px) !important;
    gap: clamp(18px, 3vh, 36px) !important;
  }
  body > .container:not(.learning-carousel) > div:first-child {
    width: min(78vw, 620px) !important;
    flex: 0 1 auto !important;
    max-height: 42vh !important;
  }
  body > .container:not(.learning-carousel) > .info-card {
    width: min(78vw, 620px) !important;
    flex: 0 1 auto !important;
    min-height: clamp(230px, 28vh, 360px) !important;
  }
  .learning-carousel {
    left: 7vw !important;
    right: 7vw !important;
    top: clamp(120px, 13vh, 180px) !important;
    bottom: 4vh !important;
  }
  .learning-carousel .carousel-track {
    grid-template-columns: repeat(3, minmax(0, 1fr)) !important;
    grid-auto-rows: calc((100% - 6vh) / 3) !important;
    gap: 3vh 3vw !important;
  }
  .learning-carousel .carousel-card .video-container {
    width: min(100%, 22vh) !important;
  }
}
)css";

const char kAutoplayScript[] = R"js((function () {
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
})();)js";

// Every error is discarded: silencing must go as far as it can on any page.
const char kMuteScript[] = R"js((function () {
  try {
    try {
      if (window.speechSynthesis) {
        window.speechSynthesis.cancel();
      }
    } catch (error) {}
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
})();)js";

const char kPlayerMuteScript[] = R"js((function () {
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
})();)js";

const char kPlayerStyle[] = R"css(html, body {
  margin: 0;
  width: 100%;
  height: 100%;
  overflow: hidden;
  background: #000;
}
video {
  position: fixed;
  inset: 0;
  width: 100%;
  height: 100%;
  border: 0;
  background: #000;
  object-fit: contain;
  opacity: 0;
  transition: opacity 160ms ease;
  z-index: 1;
}
video.ready {
  opacity: 1;
}
.loading-shell {
  position: fixed;
  inset: 0;
  display: flex;
  align-items: center;
  justify-content: center;
  overflow: hidden;
  background: #000;
  z-index: 2;
  pointer-events: none;
}
.loading-shell.hidden {
  display: none;
}
.thumbnail {
  position: absolute;
  inset: 0;
  width: 100%;
  height: 100%;
  object-fit: contain;
  background: #000;
}
.thumbnail-fallback {
  position: absolute;
  inset: 0;
  background: radial-gradient(circle at 50% 35%, rgba(255, 255, 255, 0.16), transparent 32%), #000;
}
.loader {
  position: relative;
  width: 56px;
  height: 56px;
  border: 5px solid rgba(255, 255, 255, 0.42);
  border-top-color: #fff;
  border-radius: 50%;
  animation: spin 0.9s linear infinite;
  filter: drop-shadow(0 2px 8px rgba(0, 0, 0, 0.45));
}
@keyframes spin {
  to { transform: rotate(360deg); }
}
.retry-panel {
  position: fixed;
  z-index: 4;
  top: 25%;
  left: 10%;
  right: 10%;
  padding: 16px;
  border-radius: 12px;
  background: rgba(0,0,0,.85);
  color: #fff;
  text-align: center;
  font: 16px Arial, sans-serif;
}
.retry-panel[hidden] {
  display: none;
}
.retry-panel button {
  padding: 10px 22px;
  font-size: 16px;
  cursor: pointer;
}
)css";

// %1 is the loading time-out in milliseconds. The state lives in top-level bindings
// so that the page (and its tests) can look at it.
const char kPlayerScript[] = R"js(var loadingTimer = null;
var resumePosition = 0;
var loadingTimeoutMs = %1;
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
  if (loadingTimer === null) {
    loadingTimer = setTimeout(showFailure, loadingTimeoutMs);
  }
}

document.getElementById('retryButton').addEventListener('click', function () {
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

if (player.getAttribute('src')) {
  showLoading();
}
)js";

} // namespace

QString jsStringLiteral(const QString &text)
{
    // A JSON string is a valid JavaScript string literal; U+2028/U+2029 are escaped by
    // Qt's writer as well.
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString learningLayoutStyleSheet()
{
    return QString::fromUtf8(kLearningLayoutCss);
}

QString learningLayoutScript()
{
    return QStringLiteral("(function () {\n"
                          "  if (document.getElementById(%1)) {\n"
                          "    return;\n"
                          "  }\n"
                          "  var style = document.createElement('style');\n"
                          "  style.id = %1;\n"
                          "  style.textContent = %2;\n"
                          "  document.head.appendChild(style);\n"
                          "})();")
        .arg(jsStringLiteral(QString::fromLatin1(kLearningLayoutStyleId)),
             jsStringLiteral(learningLayoutStyleSheet()));
}

QString autoplayScript()
{
    return QString::fromUtf8(kAutoplayScript);
}

QString muteScript()
{
    return QString::fromUtf8(kMuteScript);
}

QString playerMuteScript()
{
    return QString::fromUtf8(kPlayerMuteScript);
}

QString _htmlEscape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        case u'\'':
            out += QLatin1String("&#39;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'/':
            out += QLatin1String("&#47;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString _playerHtml(const QString &videoUrl, const QString &thumbnailUrl,
                    std::chrono::milliseconds loadingTimeout)
{
    const QString video = _htmlEscape(videoUrl);
    const QString thumbnail = _htmlEscape(thumbnailUrl);
    const QString shellPicture =
        thumbnailUrl.isEmpty()
            ? QStringLiteral("<div class=\"thumbnail-fallback\"></div>")
            : QStringLiteral("<img class=\"thumbnail\" src=\"%1\" alt=\"\">").arg(thumbnail);

    QString html;
    html += QLatin1String(
        "<!DOCTYPE html>\n<html>\n<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
        "<meta name=\"referrer\" content=\"origin\">\n"
        "<style>\n");
    html += QString::fromUtf8(kPlayerStyle);
    html += QLatin1String("</style>\n</head>\n<body>\n");
    html += QStringLiteral("<video id=\"player\" src=\"%1\" poster=\"%2\" controls "
                           "controlsList=\"nodownload noremoteplayback\" autoplay playsinline "
                           "disablepictureinpicture></video>\n")
                .arg(video, thumbnail);
    html += QStringLiteral("<div class=\"loading-shell\" id=\"loadingShell\">%1"
                           "<div class=\"loader\" aria-label=\"Loading video\"></div></div>\n")
                .arg(shellPicture);
    html += QLatin1String("<div class=\"retry-panel\" id=\"retryPanel\" role=\"status\" hidden>"
                          "<p id=\"retryMessage\"></p>"
                          "<button id=\"retryButton\" type=\"button\">Retry</button></div>\n");
    html += QLatin1String("<script>\n");
    html += QString::fromUtf8(kPlayerScript).arg(qint64(loadingTimeout.count()));
    html += QLatin1String("</script>\n</body>\n</html>\n");
    return html;
}

} // namespace brimble
