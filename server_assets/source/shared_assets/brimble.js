/*
 * Brimble page helpers, shared by every pack (include ../shared_assets/brimble.js).
 *
 *   Brimble.speak(word)                      say a word or phrase aloud
 *   Brimble.playVideo(videoUrl, thumbnailUrl) play a video full-screen
 *   Brimble.saveImage(dataUrl)               save a coloured picture (a PNG data URL)
 *   Brimble.inApp()                          whether the Brimble app is hosting the page
 *
 * Inside the app each call goes to the app through its page channels. In a plain
 * browser (while making a pack) they fall back to the browser's own speech, a
 * simple video overlay, and a console note for saving.
 */
(function (global) {
    'use strict';

    var document = global.document;

    function channel(name) {
        var candidate = global[name];
        return candidate && typeof candidate.postMessage === 'function' ? candidate : null;
    }

    function inApp() {
        return !!(channel('SpeakWordChannel') || channel('VideoPlayerChannel') || channel('SaveImageChannel'));
    }

    // An absolute address for the app, which opens only absolute URLs without a
    // fragment: relative ones are resolved against the page, a fragment is dropped.
    function absoluteUrl(text) {
        var trimmed = String(text == null ? '' : text).trim();
        if (!trimmed) {
            return '';
        }
        try {
            var url = new URL(trimmed, document.baseURI);
            url.hash = '';
            return url.href;
        } catch (error) {
            return '';
        }
    }

    function speakInBrowser(text) {
        if (!global.speechSynthesis || typeof global.SpeechSynthesisUtterance !== 'function') {
            console.info('Brimble.speak: this browser cannot speak; would say "' + text + '"');
            return false;
        }
        var utterance = new global.SpeechSynthesisUtterance(text);
        utterance.lang = /[\u1000-\u109f\uaa60-\uaa7f]/.test(text) ? 'my-MM' : 'en-US';
        utterance.rate = 0.9;
        global.speechSynthesis.cancel();
        global.speechSynthesis.speak(utterance);
        return true;
    }

    var overlay = null;

    function closeOverlay() {
        if (!overlay) {
            return;
        }
        var video = overlay.querySelector('video');
        if (video) {
            video.pause();
            video.removeAttribute('src');
            video.load();
        }
        overlay.parentNode.removeChild(overlay);
        overlay = null;
        document.removeEventListener('keydown', onOverlayKey, true);
    }

    function onOverlayKey(event) {
        if (event.key === 'Escape') {
            event.preventDefault();
            closeOverlay();
        }
    }

    // The browser stand-in for the app's video page: the video over a dark veil.
    function openOverlay(videoUrl, thumbnailUrl) {
        closeOverlay();
        overlay = document.createElement('div');
        overlay.className = 'brimble-video-overlay';
        overlay.setAttribute('role', 'dialog');
        overlay.setAttribute('aria-label', 'Video');
        overlay.style.cssText = 'position:fixed;inset:0;z-index:2147483000;background:rgba(0,0,0,0.88);' +
            'display:flex;align-items:center;justify-content:center;';

        var video = document.createElement('video');
        video.controls = true;
        video.autoplay = true;
        video.playsInline = true;
        if (thumbnailUrl) {
            video.poster = thumbnailUrl;
        }
        video.src = videoUrl;
        video.style.cssText = 'max-width:96vw;max-height:90vh;border-radius:16px;background:#000;';

        var close = document.createElement('button');
        close.type = 'button';
        close.className = 'brimble-video-close';
        close.setAttribute('aria-label', 'Close video');
        close.textContent = '\u00d7';
        close.style.cssText = 'position:absolute;top:14px;left:14px;width:56px;height:56px;border-radius:50%;' +
            'border:4px solid #fff;background:#ff8a1f;color:#fff;font-size:34px;line-height:1;cursor:pointer;';
        close.addEventListener('click', closeOverlay);

        overlay.appendChild(video);
        overlay.appendChild(close);
        document.body.appendChild(overlay);
        document.addEventListener('keydown', onOverlayKey, true);
    }

    var Brimble = {
        inApp: inApp,

        speak: function (word) {
            var text = String(word == null ? '' : word).trim();
            if (!text) {
                return false;
            }
            var speakChannel = channel('SpeakWordChannel');
            if (speakChannel) {
                speakChannel.postMessage(text);
                return true;
            }
            return speakInBrowser(text);
        },

        playVideo: function (videoUrl, thumbnailUrl) {
            var video = absoluteUrl(videoUrl);
            if (!video) {
                console.warn('Brimble.playVideo: no usable video address in', videoUrl);
                return false;
            }
            var thumbnail = absoluteUrl(thumbnailUrl);
            var videoChannel = channel('VideoPlayerChannel');
            if (videoChannel) {
                videoChannel.postMessage(JSON.stringify({ videoUrl: video, thumbnailUrl: thumbnail }));
                return true;
            }
            openOverlay(video, thumbnail);
            return true;
        },

        saveImage: function (dataUrl) {
            var text = String(dataUrl == null ? '' : dataUrl);
            var saveChannel = channel('SaveImageChannel');
            if (saveChannel) {
                saveChannel.postMessage(text);
                return true;
            }
            console.info('Brimble.saveImage: saving pictures needs the Brimble app; nothing was saved.');
            return false;
        },

        closeVideo: closeOverlay
    };

    global.Brimble = Brimble;
})(window);
