/*
 * Story.start({pages, voice}) shows a picture story. A page is
 * {sky, ground, things: [{art, x, y, size, move}], en, my}: pictures placed by
 * percent of the scene (x, y of their centre, size in percent (of the scene's height, times 1.6);
 * move = 'bounce' | 'spin'), and the page's text in both languages.
 *
 * Each page is read aloud when it opens, from the recorded clips
 * audio/VOICE-N-en.mp3 or audio/VOICE-N-my.mp3 (N from 1) in the chosen language;
 * if a clip cannot play, the app says the text instead.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var FIRST_READ_MS = 500;

    function start(options) {
        var pages = options.pages;
        var scene = document.querySelector('.story-scene');
        var textEn = document.querySelector('.story-text-en');
        var textMy = document.querySelector('.story-text-my');
        var prev = document.querySelector('.story-prev');
        var next = document.querySelector('.story-next');
        var voice = document.querySelector('.story-voice');
        var index = 0;
        var firstRead = false;

        function read() {
            var page = pages[index];
            var lang = Brimble.lang();
            var fallback = function () {
                Brimble.say({ en: page.en, my: page.my });
            };
            voice.onerror = fallback;
            voice.src = 'audio/' + options.voice + '-' + (index + 1) + '-' + lang + '.mp3';
            // The app mutes page audio while it is in the background; a new page speaks again.
            voice.muted = false;
            voice.volume = 1;
            var playing = voice.play();
            if (playing && playing.catch) {
                playing.catch(function (error) {
                    if (error && error.name !== 'AbortError') {
                        fallback();
                    }
                });
            }
        }

        function show(newIndex, quiet) {
            index = Math.max(0, Math.min(pages.length - 1, newIndex));
            var page = pages[index];
            Array.prototype.slice.call(scene.querySelectorAll('.story-thing')).forEach(function (thing) {
                thing.parentNode.removeChild(thing);
            });
            scene.style.setProperty('--sky', page.sky || '#9fdcff');
            scene.style.setProperty('--ground', page.ground || '#9bd97e');
            page.things.forEach(function (thing) {
                var img = document.createElement('img');
                img.className = 'story-thing' + (thing.move ? ' is-' + (thing.move === 'bounce' ? 'bouncing' : 'spinning') : '');
                img.src = '../shared_assets/art/' + thing.art + '.svg';
                img.alt = '';
                img.style.left = thing.x + '%';
                img.style.top = thing.y + '%';
                // Sized by the scene's height, so that nothing leaves a wide, low scene.
                img.style.height = thing.size * 1.6 + '%';
                scene.insertBefore(img, scene.firstChild);
            });
            textEn.textContent = page.en;
            textMy.textContent = page.my;
            prev.disabled = index === 0;
            next.disabled = index === pages.length - 1;
            scene.classList.toggle('is-last', index === pages.length - 1);
            Brimble.animate(scene, 'is-turning');
            if (index === pages.length - 1) {
                Brimble.chime('yay');
            }
            if (!quiet) {
                firstRead = true; // a turned page is read now
                read();
            }
        }

        prev.addEventListener('click', function () { show(index - 1); });
        next.addEventListener('click', function () { show(index + 1); });
        document.querySelector('.story-hear').addEventListener('click', function () {
            Brimble.animate(this, 'brimble-pop');
            read();
        });
        scene.addEventListener('click', function () {
            Brimble.animate(scene, 'brimble-wiggle');
        });
        document.addEventListener('keydown', function (event) {
            if (event.key === 'ArrowLeft') {
                show(index - 1);
            } else if (event.key === 'ArrowRight') {
                show(index + 1);
            }
        });
        document.addEventListener('brimble-lang', read);
        Brimble.langButton();
        show(0, true);
        // Read the first page once it has been on screen for a moment: asking the app
        // to speak may keep it busy, and the child should see the story first.
        function readFirst() {
            if (!firstRead) {
                firstRead = true;
                read();
            }
        }
        global.requestAnimationFrame(function () {
            global.setTimeout(readFirst, FIRST_READ_MS);
        });
        global.setTimeout(readFirst, FIRST_READ_MS + 400); // no frames (a hidden view)
    }

    global.Story = { start: start };
})(window);
