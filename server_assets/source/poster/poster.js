/*
 * Poster.start(tiles, {columns}) fills .poster-sheet with tiles. A tile is
 * {big, bigLang, sub, subLang, art, swatch, count, countArt, tile, ink, en, my}:
 * big text (a letter or a numeral), an optional second line, an optional picture,
 * colour swatch or row of counted pictures; en/my are what a tap says, in the
 * chosen language (only en, or only my, when the tile has one of them).
 */
(function (global) {
    'use strict';

    var document = global.document;

    function node(tag, className, text, lang) {
        var element = document.createElement(tag);
        element.className = className || '';
        if (text != null) {
            element.textContent = text;
        }
        if (lang) {
            element.lang = lang;
        }
        return element;
    }

    function start(tiles, options) {
        var sheet = document.querySelector('.poster-sheet');
        sheet.style.setProperty('--columns', (options && options.columns) || 7);
        if (options && options.bigSize) {
            sheet.style.setProperty('--big-size', options.bigSize);
        }
        tiles.forEach(function (tile, index) {
            var button = node('button', 'poster-tile');
            button.type = 'button';
            button.setAttribute('aria-label', tile.en || tile.my || tile.big);
            if (tile.tile) {
                button.style.setProperty('--tile', tile.tile);
            }
            if (tile.ink) {
                button.style.setProperty('--ink', tile.ink);
            }
            var column = node('span', 'poster-column');
            if (tile.swatch) {
                var swatch = node('span', 'poster-swatch');
                swatch.style.setProperty('--swatch', tile.swatch);
                column.appendChild(swatch);
            }
            if (tile.big) {
                column.appendChild(node('span', 'poster-big', tile.big, tile.bigLang));
            }
            if (tile.count) {
                var dots = node('span', 'poster-dots');
                for (var i = 0; i < tile.count; i++) {
                    var dot = node('img');
                    dot.src = '../shared_assets/art/' + tile.countArt + '.svg';
                    dot.alt = '';
                    dots.appendChild(dot);
                }
                column.appendChild(dots);
            }
            if (tile.sub) {
                column.appendChild(node('span', 'poster-sub', tile.sub, tile.subLang));
            }
            button.appendChild(column);
            if (tile.art) {
                var art = node('img', 'poster-art');
                art.src = '../shared_assets/art/' + tile.art + '.svg';
                art.alt = '';
                button.appendChild(art);
            }
            button.style.animationDelay = index * 25 + 'ms';
            button.addEventListener('click', function () {
                var said = sheet.querySelector('.is-said');
                if (said) {
                    said.classList.remove('is-said');
                }
                button.classList.add('is-said');
                Brimble.animate(button, 'brimble-pop');
                if (tile.en && tile.my) {
                    Brimble.say({ en: tile.en, my: tile.my });
                } else {
                    Brimble.speak(tile.en || tile.my);
                }
            });
            sheet.appendChild(button);
        });
        Brimble.langButton();
    }

    global.Poster = { start: start };
})(window);
