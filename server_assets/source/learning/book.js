/*
 * Book.start(pages): one learning page at a time in the .container layout.
 * A page is {image, en, my, captionEn, captionMy}; the speaker says the title and
 * caption in the chosen language, and a tap on the picture says the word.
 */
(function (global) {
    'use strict';

    var document = global.document;

    function start(pages) {
        var image = document.querySelector('.main-image');
        var title = document.querySelector('.title-en');
        var subtitle = document.querySelector('.subtitle');
        var captionEn = document.querySelector('.caption[lang="en"]');
        var captionMy = document.querySelector('.caption[lang="my"]');
        var dots = document.querySelector('.learn-dots');
        var index = 0;

        pages.forEach(function () {
            dots.appendChild(document.createElement('span'));
        });

        function show(newIndex) {
            index = (newIndex + pages.length) % pages.length;
            var page = pages[index];
            image.src = page.image;
            title.textContent = page.en;
            subtitle.textContent = page.my;
            captionEn.textContent = page.captionEn;
            captionMy.textContent = page.captionMy;
            Array.prototype.forEach.call(dots.children, function (dot, i) {
                dot.classList.toggle('is-on', i === index);
            });
            Brimble.animate(image, 'brimble-pop');
        }

        document.querySelector('.play-circle').addEventListener('click', function () {
            var page = pages[index];
            Brimble.say({ en: page.en + '. ' + page.captionEn, my: page.my + '။ ' + page.captionMy });
            Brimble.animate(this, 'brimble-pop');
        });
        image.addEventListener('click', function () {
            Brimble.say({ en: pages[index].en, my: pages[index].my });
            Brimble.animate(image, 'brimble-wiggle');
        });
        document.querySelector('.learn-prev').addEventListener('click', function () { show(index - 1); });
        document.querySelector('.learn-next').addEventListener('click', function () { show(index + 1); });
        Brimble.langButton();
        show(0);
    }

    global.Book = { start: start };
})(window);
