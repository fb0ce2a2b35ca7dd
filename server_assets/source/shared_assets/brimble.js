/*
 * Brimble page helpers, shared by every pack (include ../shared_assets/brimble.js).
 *
 *   Brimble.speak(word)                      say a word or phrase aloud
 *   Brimble.playVideo(videoUrl, thumbnailUrl) play a video full-screen
 *   Brimble.saveImage(dataUrl)               save a coloured picture (a PNG data URL)
 *   Brimble.inApp()                          whether the Brimble app is hosting the page
 *
 *   Brimble.mediaBase / mediaUrl(name) / playMedia(name)
 *                                            the content server's videos (NAME.mp4 + NAME.jpg)
 *   Brimble.lang() / setLang('en'|'my') / langButton(parent) / say({en, my})
 *                                            the spoken language and speaking in it
 *   Brimble.chime('tap'|'yay'|'oops'), animate(el, cls), celebrate(x, y)
 *                                            cheerful feedback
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

    // Videos live on the content server, whose address the pages do not know: an
    // address without a scheme ("resource/...") names a file there, and the app
    // resolves it against the server it uses. Absolute addresses go as they are. The
    // app opens no address with a fragment, so a fragment is dropped.
    var SCHEME = /^[a-z][a-z0-9+.-]*:/i;

    function videoAddress(text) {
        var trimmed = String(text == null ? '' : text).trim().replace(/#.*$/, '');
        if (!trimmed || SCHEME.test(trimmed)) {
            return trimmed;
        }
        return trimmed.replace(/^\/+/, '');
    }

    // Only for looking at a page in a plain browser: the sample content server at
    // its default address on this machine stands in for the app's server.
    var PREVIEW_SERVER = 'http://127.0.0.1:8787/';

    function previewUrl(address) {
        return address ? new URL(address, PREVIEW_SERVER).href : '';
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

    // ---------------------------------------------------------------- language

    // The language of spoken feedback and narration: 'en' or 'my'. Kept per
    // device, so a child who picked Burmese keeps hearing Burmese.
    var LANG_KEY = 'brimble.lang';
    var currentLang = null;

    function lang() {
        if (!currentLang) {
            try {
                currentLang = global.localStorage.getItem(LANG_KEY);
            } catch (error) {
                currentLang = null;
            }
            if (currentLang !== 'en' && currentLang !== 'my') {
                currentLang = 'en';
            }
        }
        return currentLang;
    }

    function setLang(value) {
        currentLang = value === 'my' ? 'my' : 'en';
        try {
            global.localStorage.setItem(LANG_KEY, currentLang);
        } catch (error) {
            // Storage may be off; the choice then lasts for this page only.
        }
        markLang();
        var buttons = document.querySelectorAll('.brimble-lang');
        for (var i = 0; i < buttons.length; i++) {
            paintLangButton(buttons[i]);
        }
        document.dispatchEvent(new CustomEvent('brimble-lang', { detail: currentLang }));
        return currentLang;
    }

    function paintLangButton(button) {
        var mm = lang() === 'my';
        button.textContent = '';
        var mark = document.createElement('span');
        mark.className = 'brimble-lang-mark';
        mark.textContent = mm ? '\u1000' : 'A';
        var name = document.createElement('span');
        name.className = 'brimble-lang-name';
        name.textContent = mm ? '\u1019\u103c\u1014\u103a\u1019\u102c' : 'English';
        if (mm) {
            mark.lang = 'my';
            name.lang = 'my';
        }
        button.appendChild(mark);
        button.appendChild(name);
        button.classList.toggle('is-mm', mm);
        button.setAttribute('aria-label', mm ? 'Burmese' : 'English');
    }

    // Pages show the chosen language too (html[data-brimble-lang="en"|"my"]).
    function markLang() {
        document.documentElement.setAttribute('data-brimble-lang', lang());
    }

    // A button that switches the spoken language; its letter and name show the
    // choice (A English, \u1000 and the Burmese word for Burmese).
    function langButton(parent) {
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'brimble-lang';
        paintLangButton(button);
        button.addEventListener('click', function () {
            setLang(lang() === 'en' ? 'my' : 'en');
            chime('tap');
        });
        (parent || document.body).appendChild(button);
        return button;
    }

    // ---------------------------------------------------------------- little sounds

    var audioContext = null;

    // Short tones made on the spot (no files): 'tap', 'yay' (a rising arpeggio)
    // and 'oops' (a soft falling pair). Silent where Web Audio is missing.
    function chime(kind) {
        try {
            var Context = global.AudioContext || global.webkitAudioContext;
            if (!Context) {
                return;
            }
            if (!audioContext) {
                audioContext = new Context();
            }
            var notes = kind === 'yay' ? [523.25, 659.25, 783.99, 1046.5]
                : kind === 'oops' ? [392, 311.13] : [880];
            var step = kind === 'tap' ? 0 : 0.11;
            var start = audioContext.currentTime + 0.01;
            notes.forEach(function (frequency, index) {
                var oscillator = audioContext.createOscillator();
                var gain = audioContext.createGain();
                oscillator.type = kind === 'oops' ? 'triangle' : 'sine';
                oscillator.frequency.value = frequency;
                var at = start + index * step;
                var length = kind === 'tap' ? 0.09 : 0.22;
                gain.gain.setValueAtTime(0.0001, at);
                gain.gain.exponentialRampToValueAtTime(0.25, at + 0.015);
                gain.gain.exponentialRampToValueAtTime(0.0001, at + length);
                oscillator.connect(gain);
                gain.connect(audioContext.destination);
                oscillator.start(at);
                oscillator.stop(at + length + 0.02);
            });
        } catch (error) {
            // A missing sound never stops the game.
        }
    }

    // ---------------------------------------------------------------- animation helpers

    // Restarts a CSS animation class on an element (pop, shake, wiggle).
    function animate(element, className) {
        if (!element) {
            return;
        }
        element.classList.remove(className);
        void element.offsetWidth; // restart the animation
        element.classList.add(className);
        element.addEventListener('animationend', function done() {
            element.classList.remove(className);
            element.removeEventListener('animationend', done);
        });
    }

    // A burst of stars and confetti from a point (default: the middle of the screen).
    function celebrate(x, y) {
        var cx = typeof x === 'number' ? x : global.innerWidth / 2;
        var cy = typeof y === 'number' ? y : global.innerHeight / 2;
        var layer = document.createElement('div');
        layer.className = 'brimble-burst';
        layer.setAttribute('aria-hidden', 'true');
        var colours = ['#ffd23f', '#ef4f7d', '#52a8f0', '#4cbb4a', '#ff8a1f', '#8e5bd6'];
        for (var i = 0; i < 22; i++) {
            var bit = document.createElement('span');
            var angle = (Math.PI * 2 * i) / 22 + Math.random() * 0.3;
            var distance = 120 + Math.random() * 160;
            bit.className = i % 3 === 0 ? 'brimble-burst-star' : 'brimble-burst-dot';
            bit.style.left = cx + 'px';
            bit.style.top = cy + 'px';
            bit.style.setProperty('--dx', Math.cos(angle) * distance + 'px');
            bit.style.setProperty('--dy', Math.sin(angle) * distance + 'px');
            bit.style.setProperty('--c', colours[i % colours.length]);
            bit.style.animationDelay = Math.random() * 80 + 'ms';
            if (i % 3 === 0) {
                bit.textContent = '\u2605';
            }
            layer.appendChild(bit);
        }
        document.body.appendChild(layer);
        global.setTimeout(function () {
            if (layer.parentNode) {
                layer.parentNode.removeChild(layer);
            }
        }, 1400);
    }

    // ---------------------------------------------------------------- videos

    // Where the content server keeps the videos and their pictures, relative to
    // the server's base address (see server_assets/README.md).
    var mediaBase = 'resource/brimbleeduction/assets/media/';

    var Brimble = {
        inApp: inApp,
        mediaBase: mediaBase,
        lang: lang,
        setLang: setLang,
        langButton: langButton,
        chime: chime,
        animate: animate,
        celebrate: celebrate,

        // The address of a sample media file by its name ("song-twinkle.mp4").
        mediaUrl: function (name) {
            return Brimble.mediaBase + String(name);
        },

        // Plays the video NAME.mp4 with its picture NAME.jpg from the media folder.
        playMedia: function (name) {
            return Brimble.playVideo(Brimble.mediaUrl(name + '.mp4'), Brimble.mediaUrl(name + '.jpg'));
        },

        // Says the phrase of the chosen language: say({en: 'Cat', my: '\u1000\u103c\u1031\u102c\u1004\u103a'}).
        say: function (phrases) {
            if (!phrases) {
                return false;
            }
            var text = phrases[lang()] || phrases.en || phrases.my;
            return Brimble.speak(text);
        },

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
            var video = videoAddress(videoUrl);
            if (!video) {
                console.warn('Brimble.playVideo: no usable video address in', videoUrl);
                return false;
            }
            var thumbnail = videoAddress(thumbnailUrl);
            var videoChannel = channel('VideoPlayerChannel');
            if (videoChannel) {
                videoChannel.postMessage(JSON.stringify({ videoUrl: video, thumbnailUrl: thumbnail }));
                return true;
            }
            openOverlay(previewUrl(video), previewUrl(thumbnail));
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
    markLang();

    // ---------------------------------------------------------------- balanced lines

    // Centred text that wraps is set in lines of even length, so that no last word (a
    // Burmese one above all) is left alone on a line: each wrapped block of text gets the
    // narrowest width that keeps its number of lines. Runs after the page is laid out,
    // when its size changes and when its text changes.
    function wrapsItsText(element) {
        var style = global.getComputedStyle(element);
        if (style.display === 'inline' || style.display === 'none' || style.whiteSpace === 'nowrap' ||
            !/center/.test(style.textAlign)) {
            return false;
        }
        var hasText = false;
        for (var node = element.firstChild; node; node = node.nextSibling) {
            if (node.nodeType === 1 && global.getComputedStyle(node).display !== 'inline') {
                return false;
            }
            if (node.nodeType === 3 && node.textContent.trim()) {
                hasText = true;
            }
        }
        return hasText;
    }

    function lineCount(element) {
        var range = document.createRange();
        range.selectNodeContents(element);
        var middles = [];
        Array.prototype.forEach.call(range.getClientRects(), function (rect) {
            var middle = (rect.top + rect.bottom) / 2;
            if (rect.width > 0 && !middles.some(function (m) { return Math.abs(m - middle) < rect.height / 2; })) {
                middles.push(middle);
            }
        });
        return middles.length;
    }

    function balance(element) {
        element.style.maxWidth = '';
        var lines = lineCount(element);
        var width = element.getBoundingClientRect().width;
        if (lines < 2 || width === 0) {
            return;
        }
        var low = width / lines;
        var high = width;
        for (var step = 0; step < 8 && high - low > 2; step++) {
            var middle = (low + high) / 2;
            element.style.maxWidth = middle + 'px';
            if (lineCount(element) > lines || element.scrollWidth > element.clientWidth) {
                low = middle;
            } else {
                high = middle;
            }
        }
        element.style.maxWidth = Math.ceil(high) + 1 + 'px';
        element.style.marginLeft = 'auto';
        element.style.marginRight = 'auto';
    }

    var balancing = false;

    function balanceAll() {
        if (balancing || !document.body) {
            return;
        }
        balancing = true;
        global.requestAnimationFrame(function () {
            balancing = false;
            Array.prototype.forEach.call(document.body.querySelectorAll('*'), function (element) {
                if (!/^(SCRIPT|STYLE|BUTTON|CANVAS|svg)$/.test(element.tagName) && wrapsItsText(element)) {
                    balance(element);
                }
            });
        });
    }

    document.addEventListener('DOMContentLoaded', function () {
        balanceAll();
        // New text, new style sheets (the app's own layout among them) and fonts that
        // arrive late all move lines.
        new global.MutationObserver(balanceAll).observe(document.documentElement,
            { childList: true, characterData: true, subtree: true });
        if (document.fonts && document.fonts.addEventListener) {
            document.fonts.addEventListener('loadingdone', balanceAll);
        }
    });
    global.addEventListener('load', balanceAll);
    global.addEventListener('resize', balanceAll);
    Brimble.balanceText = balanceAll;

    // A tile that opens another page answers the tap at once: it is drawn as opening
    // before the page is left (a local page replaces this one before the next frame).
    var OPENING_MS = 120;
    document.addEventListener('click', function (event) {
        var tile = event.target && event.target.closest ? event.target.closest('a.brimble-tile[href]') : null;
        if (!tile || event.defaultPrevented || event.button !== 0 || tile.target) {
            return;
        }
        event.preventDefault();
        if (tile.classList.contains('is-opening')) {
            return;
        }
        tile.classList.add('is-opening');
        global.setTimeout(function () {
            global.location.href = tile.href;
        }, OPENING_MS);
    });
    global.addEventListener('pageshow', function () {
        Array.prototype.forEach.call(document.querySelectorAll('.is-opening'), function (tile) {
            tile.classList.remove('is-opening');
        });
    });
})(window);
