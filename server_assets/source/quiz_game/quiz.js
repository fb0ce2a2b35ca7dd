/*
 * Quiz.run(makeRound) plays five rounds. makeRound(questionBox, roundNumber) fills
 * the question and returns {answers: [{html, right}], hint: {en, my, art}}; the hint
 * is written above the question, with its picture (art: a name in shared_assets/art),
 * and spoken; the answers are shown in a random order. A right answer lights a star and cheers; a wrong one
 * shakes and asks to try again. After five stars a prize and a play-again button.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var ROUNDS = 5;
    var NEXT_ROUND_MS = 1500;
    var PRAISE = [
        { en: 'Great job!', my: 'တော်လိုက်တာ!' },
        { en: 'Well done!', my: 'ဟုတ်ပြီ! ကောင်းလိုက်တာ!' },
        { en: 'You got it!', my: 'မှန်တယ်!' }
    ];
    var TRY_AGAIN = { en: 'Try again!', my: 'ထပ်ကြိုးစားကြည့်ပါ။' };

    function shuffle(list) {
        for (var i = list.length - 1; i > 0; i--) {
            var j = Math.floor(Math.random() * (i + 1));
            var swap = list[i];
            list[i] = list[j];
            list[j] = swap;
        }
        return list;
    }

    // n different items of a list, in random order.
    function pick(list, n) {
        return shuffle(list.slice()).slice(0, n);
    }

    function run(makeRound) {
        var stars = document.querySelector('.quiz-stars');
        var question = document.querySelector('.quiz-question');
        var answers = document.querySelector('.quiz-answers');
        var prize = document.querySelector('.quiz-prize');
        var prompt = document.createElement('p');
        prompt.className = 'quiz-prompt';
        question.parentNode.insertBefore(prompt, question);
        var round = 0;
        var busy = false;
        var currentHint = null;

        for (var s = 0; s < ROUNDS; s++) {
            var star = document.createElement('img');
            star.src = '../shared_assets/art/star.svg';
            star.alt = '';
            stars.appendChild(star);
        }

        function next() {
            busy = false;
            question.textContent = '';
            question.className = 'quiz-question';
            answers.textContent = '';
            var spec = makeRound(question, round);
            shuffle(spec.answers).forEach(function (answer) {
                var button = document.createElement('button');
                button.type = 'button';
                button.className = 'quiz-answer';
                button.innerHTML = answer.html;
                button.setAttribute('aria-label', answer.label || 'Answer');
                button.addEventListener('click', function () {
                    if (busy) {
                        return;
                    }
                    if (answer.right) {
                        busy = true;
                        button.classList.add('is-right');
                        Brimble.animate(button, 'brimble-pop');
                        Brimble.chime('yay');
                        var box = button.getBoundingClientRect();
                        Brimble.celebrate(box.left + box.width / 2, box.top + box.height / 2);
                        Brimble.say(answer.say || PRAISE[round % PRAISE.length]);
                        stars.children[round].classList.add('is-won');
                        Brimble.animate(stars.children[round], 'brimble-pop');
                        round++;
                        global.setTimeout(round < ROUNDS ? next : finish, NEXT_ROUND_MS);
                    } else {
                        button.classList.add('is-wrong');
                        Brimble.animate(button, 'brimble-shake');
                        Brimble.chime('oops');
                        Brimble.say(TRY_AGAIN);
                    }
                });
                answers.appendChild(button);
            });
            currentHint = spec.hint;
            showPrompt(spec.hint);
            if (spec.hint) {
                Brimble.say(spec.hint);
            }
        }

        // The question in a short line, for those who read and for the next tap.
        function showPrompt(hint) {
            prompt.textContent = '';
            prompt.hidden = !hint;
            if (!hint) {
                return;
            }
            var art = document.createElement('img');
            art.src = '../shared_assets/art/' + (hint.art || 'star') + '.svg';
            art.alt = '';
            var en = document.createElement('span');
            en.textContent = hint.en;
            var my = document.createElement('span');
            my.lang = 'my';
            my.textContent = hint.my;
            prompt.appendChild(art);
            prompt.appendChild(en);
            prompt.appendChild(my);
        }
        prompt.addEventListener('click', function () {
            Brimble.say(prompt.hidden ? null : currentHint);
        });

        function finish() {
            prize.classList.add('is-shown');
            Brimble.chime('yay');
            Brimble.celebrate();
            Brimble.say({ en: 'Hooray! You won all the stars!', my: 'ဟေး! ကြယ်တွေ အကုန်ရပြီ!' });
        }

        document.querySelector('.quiz-again').addEventListener('click', function () {
            prize.classList.remove('is-shown');
            round = 0;
            Array.prototype.forEach.call(stars.children, function (star) {
                star.classList.remove('is-won');
            });
            next();
        });
        question.addEventListener('click', function () {
            Brimble.animate(question, 'brimble-wiggle');
        });

        Brimble.langButton();
        next();
    }

    global.Quiz = { run: run, pick: pick, shuffle: shuffle };
})(window);
