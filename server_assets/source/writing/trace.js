/*
 * Letter tracing: Trace.start({glyphs, font, scale}) shows one glyph at a time on a
 * canvas: a pale letter with a dotted path along its middle. Finger or mouse strokes
 * light the dots they pass; when most dots are lit (and the strokes stayed near the
 * letter) a star appears, the letter is said and the next-letter button bounces.
 *
 * The dotted path is found from the font itself: the glyph is drawn into a small
 * mask, thinned to a one-pixel skeleton (Zhang-Suen), and dots are spread along it.
 * So any script the installed fonts can draw (Latin, Myanmar, digits) works alike.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var GRID = 200; // mask resolution for the skeleton (the canvas is scaled to it)
    var DOT_SPACING = 13; // mask pixels between two dots
    var DONE_SHARE = 0.8; // share of lit dots that completes a letter
    var STRAY_SHARE = 0.4; // share of stroke points allowed away from the letter

    // Thins a binary mask (1 = ink) to a skeleton, in place.
    function thin(mask, width, height) {
        var changed = true;
        var remove = [];
        function at(x, y) {
            return x >= 0 && y >= 0 && x < width && y < height ? mask[y * width + x] : 0;
        }
        while (changed) {
            changed = false;
            for (var pass = 0; pass < 2; pass++) {
                remove.length = 0;
                for (var y = 0; y < height; y++) {
                    for (var x = 0; x < width; x++) {
                        if (!mask[y * width + x]) {
                            continue;
                        }
                        var p2 = at(x, y - 1), p3 = at(x + 1, y - 1), p4 = at(x + 1, y), p5 = at(x + 1, y + 1);
                        var p6 = at(x, y + 1), p7 = at(x - 1, y + 1), p8 = at(x - 1, y), p9 = at(x - 1, y - 1);
                        var neighbours = p2 + p3 + p4 + p5 + p6 + p7 + p8 + p9;
                        if (neighbours < 2 || neighbours > 6) {
                            continue;
                        }
                        var ring = [p2, p3, p4, p5, p6, p7, p8, p9, p2];
                        var transitions = 0;
                        for (var k = 0; k < 8; k++) {
                            if (!ring[k] && ring[k + 1]) {
                                transitions++;
                            }
                        }
                        if (transitions !== 1) {
                            continue;
                        }
                        if (pass === 0 ? (p2 * p4 * p6 === 0 && p4 * p6 * p8 === 0)
                            : (p2 * p4 * p8 === 0 && p2 * p6 * p8 === 0)) {
                            remove.push(y * width + x);
                        }
                    }
                }
                for (var r = 0; r < remove.length; r++) {
                    mask[remove[r]] = 0;
                }
                if (remove.length) {
                    changed = true;
                }
            }
        }
    }

    // Down first, then round to the left, as children are taught to write.
    var STEPS = [[0, 1], [-1, 1], [1, 1], [-1, 0], [1, 0], [0, -1], [-1, -1], [1, -1]];
    var SHORTEST_STROKE = 12; // skeleton pixels: shorter branches are serifs and corners
    var MOST_STROKES = 4;

    // Splits a skeleton into strokes as a child would write them: each starts at the
    // free end nearest the top left (or, for a closed loop, at its top, going down
    // or round to the left first) and runs as straight on as the skeleton allows.
    function skeletonStrokes(mask, width, height) {
        var left = new Uint8Array(mask);
        function on(x, y) {
            return x >= 0 && y >= 0 && x < width && y < height && left[y * width + x] === 1;
        }
        function neighbours(x, y) {
            return STEPS.filter(function (step) { return on(x + step[0], y + step[1]); });
        }
        var strokes = [];
        while (strokes.length < MOST_STROKES) {
            var start = null;
            var startScore = Infinity;
            var loopStart = null;
            for (var y = 0; y < height; y++) {
                for (var x = 0; x < width; x++) {
                    if (!on(x, y)) {
                        continue;
                    }
                    if (!loopStart) {
                        loopStart = { x: x, y: y };
                    }
                    var score = y + x * 0.5;
                    if (neighbours(x, y).length <= 1 && score < startScore) {
                        start = { x: x, y: y };
                        startScore = score;
                    }
                }
            }
            start = start || loopStart;
            if (!start) {
                break;
            }
            var path = [start];
            left[start.y * width + start.x] = 2;
            var direction = null;
            for (;;) {
                var here = path[path.length - 1];
                var options = neighbours(here.x, here.y);
                if (!options.length) {
                    break;
                }
                if (direction) {
                    options.sort(function (a, b) {
                        return (b[0] * direction[0] + b[1] * direction[1]) / Math.hypot(b[0], b[1]) -
                            (a[0] * direction[0] + a[1] * direction[1]) / Math.hypot(a[0], a[1]);
                    });
                }
                var step = options[0];
                var next = { x: here.x + step[0], y: here.y + step[1] };
                left[next.y * width + next.x] = 2;
                path.push(next);
                var back = path[Math.max(0, path.length - 10)];
                direction = [next.x - back.x, next.y - back.y];
            }
            if (path.length >= SHORTEST_STROKE) {
                strokes.push(path);
            }
        }
        return strokes.map(function (path) {
            var ahead = path[Math.min(path.length - 1, 10)];
            var length = Math.hypot(ahead.x - path[0].x, ahead.y - path[0].y) || 1;
            return {
                x: path[0].x,
                y: path[0].y,
                dx: (ahead.x - path[0].x) / length,
                dy: (ahead.y - path[0].y) / length
            };
        });
    }

    function start(options) {
        var glyphs = options.glyphs;
        var font = options.font;
        var canvas = document.querySelector('.trace-canvas');
        var context = canvas.getContext('2d');
        var size = canvas.width;
        var ratio = size / GRID;
        var star = document.querySelector('.trace-star');
        var nextButton = document.querySelector('.trace-next');
        var strip = document.querySelector('.trace-strip');
        var index = 0;
        var dots = [];
        var guides = []; // where each stroke starts and which way it goes
        var near = null; // mask of the letter grown a little: strokes there are not stray
        var strokes = [];
        var points = 0;
        var stray = 0;
        var done = false;

        function glyphFont(px) {
            return (options.weight || '700') + ' ' + px + 'px ' + font;
        }

        // Draws the glyph centred into a context of the given size.
        function drawGlyph(target, px, side) {
            target.font = glyphFont(px);
            target.textAlign = 'center';
            target.textBaseline = 'alphabetic';
            var metrics = target.measureText(glyphs[index].g);
            var top = metrics.actualBoundingBoxAscent;
            var bottom = metrics.actualBoundingBoxDescent;
            var left = metrics.actualBoundingBoxLeft;
            var right = metrics.actualBoundingBoxRight;
            var x = side / 2 + (left - right) / 2;
            var y = side / 2 + (top - bottom) / 2;
            target.fillText(glyphs[index].g, x, y);
        }

        function glyphPixels() {
            return Math.round(GRID * (options.scale || 0.62));
        }

        function buildGuide() {
            var mask = document.createElement('canvas');
            mask.width = GRID;
            mask.height = GRID;
            var maskContext = mask.getContext('2d', { willReadFrequently: true });
            maskContext.fillStyle = '#000';
            drawGlyph(maskContext, glyphPixels(), GRID);
            var data = maskContext.getImageData(0, 0, GRID, GRID).data;
            var ink = new Uint8Array(GRID * GRID);
            for (var i = 0; i < ink.length; i++) {
                ink[i] = data[i * 4 + 3] > 128 ? 1 : 0;
            }
            near = new Uint8Array(GRID * GRID);
            var reach = 9;
            for (var y = 0; y < GRID; y++) {
                for (var x = 0; x < GRID; x++) {
                    if (!ink[y * GRID + x]) {
                        continue;
                    }
                    for (var dy = -reach; dy <= reach; dy += 3) {
                        for (var dx = -reach; dx <= reach; dx += 3) {
                            var nx = x + dx, ny = y + dy;
                            if (nx >= 0 && ny >= 0 && nx < GRID && ny < GRID) {
                                near[ny * GRID + nx] = 1;
                            }
                        }
                    }
                }
            }
            thin(ink, GRID, GRID);
            guides = skeletonStrokes(ink, GRID, GRID);
            dots = [];
            for (var sy = 0; sy < GRID; sy++) {
                for (var sx = 0; sx < GRID; sx++) {
                    if (!ink[sy * GRID + sx]) {
                        continue;
                    }
                    var free = true;
                    for (var d = 0; d < dots.length && free; d++) {
                        var ddx = dots[d].x - sx, ddy = dots[d].y - sy;
                        free = ddx * ddx + ddy * ddy >= DOT_SPACING * DOT_SPACING;
                    }
                    if (free) {
                        dots.push({ x: sx, y: sy, lit: false });
                    }
                }
            }
        }

        function paint() {
            context.clearRect(0, 0, size, size);
            // Writing lines, as on a school sheet.
            context.lineWidth = 4;
            context.strokeStyle = '#bfe3f5';
            [0.2, 0.8].forEach(function (f) {
                context.beginPath();
                context.moveTo(size * 0.04, size * f);
                context.lineTo(size * 0.96, size * f);
                context.stroke();
            });
            context.setLineDash([18, 14]);
            context.strokeStyle = '#f7b6c8';
            context.beginPath();
            context.moveTo(size * 0.04, size * 0.5);
            context.lineTo(size * 0.96, size * 0.5);
            context.stroke();
            context.setLineDash([]);
            // The pale letter.
            context.fillStyle = '#dde5f7';
            drawGlyph(context, glyphPixels() * ratio, size);
            // The child's strokes.
            context.strokeStyle = options.ink || '#ef4f7d';
            context.lineWidth = size * 0.05;
            context.lineCap = 'round';
            context.lineJoin = 'round';
            strokes.forEach(function (stroke) {
                context.beginPath();
                stroke.forEach(function (point, i) {
                    if (i === 0) {
                        context.moveTo(point.x, point.y);
                        context.lineTo(point.x + 0.1, point.y);
                    } else {
                        context.lineTo(point.x, point.y);
                    }
                });
                context.stroke();
            });
            // The dots on top.
            dots.forEach(function (dot) {
                context.beginPath();
                context.arc(dot.x * ratio, dot.y * ratio, dot.lit ? size * 0.018 : size * 0.014, 0, Math.PI * 2);
                context.fillStyle = dot.lit ? '#ffd23f' : '#9aa8c0';
                context.fill();
                if (dot.lit) {
                    context.lineWidth = 3;
                    context.strokeStyle = '#fff';
                    context.stroke();
                }
            });
            // Where each stroke starts (a numbered green dot) and which way it goes (an arrow).
            guides.forEach(function (guide, i) {
                // The marker sits just before the start, so two strokes that start
                // at one corner (the top of an A) show two markers.
                var x = guide.x * ratio - guide.dx * size * 0.035;
                var y = guide.y * ratio - guide.dy * size * 0.035;
                var tipX = x + guide.dx * size * 0.11;
                var tipY = y + guide.dy * size * 0.11;
                context.strokeStyle = '#15803d';
                context.fillStyle = '#15803d';
                context.lineWidth = size * 0.012;
                context.lineCap = 'round';
                context.beginPath();
                context.moveTo(x, y);
                context.lineTo(tipX, tipY);
                context.stroke();
                var angle = Math.atan2(guide.dy, guide.dx);
                var head = size * 0.035;
                context.beginPath();
                context.moveTo(tipX + Math.cos(angle) * head * 0.6, tipY + Math.sin(angle) * head * 0.6);
                context.lineTo(tipX + Math.cos(angle + 2.4) * head, tipY + Math.sin(angle + 2.4) * head);
                context.lineTo(tipX + Math.cos(angle - 2.4) * head, tipY + Math.sin(angle - 2.4) * head);
                context.closePath();
                context.fill();
                context.beginPath();
                context.arc(x, y, size * 0.032, 0, Math.PI * 2);
                context.fill();
                context.lineWidth = 4;
                context.strokeStyle = '#fff';
                context.stroke();
                context.fillStyle = '#fff';
                context.font = '700 ' + Math.round(size * 0.04) + 'px sans-serif';
                context.textAlign = 'center';
                context.textBaseline = 'middle';
                context.fillText(String(i + 1), x, y + 1);
            });
        }

        function show(newIndex) {
            index = (newIndex + glyphs.length) % glyphs.length;
            strokes = [];
            points = 0;
            stray = 0;
            done = false;
            star.classList.remove('is-shown');
            nextButton.classList.remove('brimble-float');
            buildGuide();
            paint();
            Array.prototype.forEach.call(strip.children, function (chip, i) {
                chip.classList.toggle('is-on', i === index);
                if (i === index && chip.scrollIntoView) {
                    chip.scrollIntoView({ block: 'nearest', inline: 'center' });
                }
            });
        }

        function canvasPoint(event) {
            var box = canvas.getBoundingClientRect();
            return {
                x: ((event.clientX - box.left) / box.width) * size,
                y: ((event.clientY - box.top) / box.height) * size
            };
        }

        function touch(point) {
            var gx = Math.floor(point.x / ratio);
            var gy = Math.floor(point.y / ratio);
            points++;
            if (gx < 0 || gy < 0 || gx >= GRID || gy >= GRID || !near[gy * GRID + gx]) {
                stray++;
            }
            var reach = (size * 0.045) / ratio;
            dots.forEach(function (dot) {
                var dx = dot.x - point.x / ratio, dy = dot.y - point.y / ratio;
                if (dx * dx + dy * dy <= reach * reach) {
                    dot.lit = true;
                }
            });
        }

        function check() {
            if (done || !dots.length) {
                return;
            }
            var lit = dots.filter(function (dot) { return dot.lit; }).length;
            if (lit / dots.length >= DONE_SHARE && stray / Math.max(points, 1) <= STRAY_SHARE) {
                done = true;
                star.classList.add('is-shown');
                nextButton.classList.add('brimble-float');
                Brimble.chime('yay');
                var box = canvas.getBoundingClientRect();
                Brimble.celebrate(box.left + box.width / 2, box.top + box.height / 2);
                Brimble.speak(glyphs[index].say || glyphs[index].g);
            }
        }

        var current = null;
        canvas.addEventListener('pointerdown', function (event) {
            event.preventDefault();
            try {
                canvas.setPointerCapture(event.pointerId); // keep the stroke when the finger leaves
            } catch (error) {
                // A pointer the browser does not track (a synthetic event) cannot be captured.
            }
            var point = canvasPoint(event);
            current = [point];
            strokes.push(current);
            touch(point);
            paint();
        });
        canvas.addEventListener('pointermove', function (event) {
            if (!current) {
                return;
            }
            var point = canvasPoint(event);
            var last = current[current.length - 1];
            // Fill in fast moves so that no dot between two events is missed.
            var steps = Math.ceil(Math.hypot(point.x - last.x, point.y - last.y) / (size * 0.02));
            for (var s = 1; s <= steps; s++) {
                touch({ x: last.x + ((point.x - last.x) * s) / steps, y: last.y + ((point.y - last.y) * s) / steps });
            }
            current.push(point);
            paint();
        });
        function finish() {
            if (current) {
                current = null;
                check();
            }
        }
        canvas.addEventListener('pointerup', finish);
        canvas.addEventListener('pointercancel', finish);

        document.querySelector('.trace-clear').addEventListener('click', function () {
            show(index);
            Brimble.chime('oops');
        });
        document.querySelector('.trace-hear').addEventListener('click', function () {
            Brimble.speak(glyphs[index].say || glyphs[index].g);
            Brimble.animate(this, 'brimble-pop');
        });
        nextButton.addEventListener('click', function () {
            show(index + 1);
            Brimble.chime('tap');
        });
        document.querySelector('.trace-prev').addEventListener('click', function () {
            show(index - 1);
            Brimble.chime('tap');
        });

        glyphs.forEach(function (glyph, i) {
            var chip = document.createElement('button');
            chip.type = 'button';
            chip.className = 'trace-chip';
            chip.textContent = glyph.g;
            chip.style.fontFamily = font;
            chip.setAttribute('aria-label', glyph.say || glyph.g);
            chip.addEventListener('click', function () {
                show(i);
                Brimble.chime('tap');
            });
            strip.appendChild(chip);
        });

        // Where the dots of the letter shown are, in page coordinates (for a hint
        // animation or a test that traces the letter).
        Trace.dots = function () {
            var box = canvas.getBoundingClientRect();
            return dots.map(function (dot) {
                return {
                    x: box.left + ((dot.x * ratio) / size) * box.width,
                    y: box.top + ((dot.y * ratio) / size) * box.height,
                    lit: dot.lit
                };
            });
        };
        // Where the strokes of the letter shown start, in page coordinates, and the
        // way each goes (a unit vector).
        Trace.guides = function () {
            var box = canvas.getBoundingClientRect();
            return guides.map(function (guide) {
                return {
                    x: box.left + ((guide.x * ratio) / size) * box.width,
                    y: box.top + ((guide.y * ratio) / size) * box.height,
                    dx: guide.dx,
                    dy: guide.dy
                };
            });
        };
        Trace.done = function () {
            return done;
        };

        // The guide needs the real font, so wait for it (an installed font loads at once).
        var ready = document.fonts && document.fonts.load ? document.fonts.load(glyphFont(100), glyphs[0].g)
            : Promise.resolve();
        ready.catch(function () {}).then(function () {
            show(0);
        });
    }

    var Trace = { start: start };
    global.Trace = Trace;
})(window);
