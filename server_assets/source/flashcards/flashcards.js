/*
 * A deck of flashcards: Flashcards.start(cards, {colour}) shows one card at a time.
 * A card is {art, en, my} (a picture from the shared library), {count, art, en, my,
 * numeral} (that many pictures and a numeral) or {letter, art, en, my, sayMy}.
 * Tapping the card says its word in the chosen language; the word buttons say
 * the English or the Burmese word; arrows, swipes and arrow keys turn the cards.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var ART = '../shared_assets/art/';

    function element(tag, className, text) {
        var node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (text != null) {
            node.textContent = text;
        }
        return node;
    }

    function picture(src) {
        var img = element('img');
        img.src = ART + src + '.svg';
        img.alt = '';
        return img;
    }

    function start(cards) {
        var card = document.querySelector('.flash-card');
        var pictureBox = card.querySelector('.flash-picture');
        var enButton = card.querySelector('.flash-word[lang="en"]');
        var mmButton = card.querySelector('.flash-word[lang="my"]');
        var prev = document.querySelector('.flash-prev');
        var next = document.querySelector('.flash-next');
        var dots = document.querySelector('.flash-dots');
        var index = 0;

        cards.forEach(function () {
            dots.appendChild(element('span'));
        });

        function sayEnglish(item) {
            return Brimble.speak(item.en);
        }

        function sayBurmese(item) {
            return Brimble.speak(item.sayMy || item.my);
        }

        function show(newIndex, quiet) {
            index = (newIndex + cards.length) % cards.length;
            var item = cards[index];
            pictureBox.textContent = '';
            pictureBox.classList.toggle('is-many', !!item.count);
            if (item.letter) {
                pictureBox.appendChild(element('span', 'flash-letter', item.letter));
                var small = picture(item.art);
                small.className = 'flash-letter-art';
                pictureBox.appendChild(small);
            } else if (item.count) {
                // Rows and columns that keep the pictures as big as the card allows.
                var columns = Math.ceil(Math.sqrt(item.count));
                var rows = Math.ceil(item.count / columns);
                pictureBox.style.setProperty('--each', Math.floor(88 / columns) + '%');
                pictureBox.style.setProperty('--each-h', Math.floor(92 / rows) + '%');
                for (var i = 0; i < item.count; i++) {
                    pictureBox.appendChild(picture(item.art));
                }
            } else {
                pictureBox.appendChild(picture(item.art));
            }
            enButton.textContent = item.numeral ? item.numeral + '  ' + item.en : item.en;
            mmButton.textContent = item.numeralMy ? item.numeralMy + '  ' + item.my : item.my;
            Array.prototype.forEach.call(dots.children, function (dot, i) {
                dot.classList.toggle('is-on', i === index);
            });
            Brimble.animate(card, 'is-turning');
            if (!quiet) {
                Brimble.chime('tap');
            }
        }

        card.addEventListener('click', function (event) {
            var item = cards[index];
            if (event.target === enButton) {
                sayEnglish(item);
            } else if (event.target === mmButton) {
                sayBurmese(item);
            } else if (Brimble.lang() === 'my') {
                sayBurmese(item);
            } else {
                sayEnglish(item);
            }
            Brimble.animate(pictureBox, 'brimble-pop');
        });
        prev.addEventListener('click', function () { show(index - 1); });
        next.addEventListener('click', function () { show(index + 1); });
        document.addEventListener('keydown', function (event) {
            if (event.key === 'ArrowLeft') {
                show(index - 1);
            } else if (event.key === 'ArrowRight') {
                show(index + 1);
            }
        });

        // A swipe across the card turns it, as on a tablet.
        var startX = null;
        card.addEventListener('pointerdown', function (event) { startX = event.clientX; });
        card.addEventListener('pointerup', function (event) {
            if (startX !== null && Math.abs(event.clientX - startX) > 80) {
                show(index + (event.clientX < startX ? 1 : -1));
            }
            startX = null;
        });

        Brimble.langButton();
        show(0, true);
    }

    global.Flashcards = { start: start };
})(window);
