/*
 * The colouring board. Two canvases of the same size: the colours underneath and
 * the line art on top (it lets taps through), so paint never covers a line and
 * the fill can leave the soft edges of the lines to the line layer.
 *
 * Fill: a scanline flood fill of the tapped area of the colour canvas, bounded by
 * the lines. Crayon: round strokes under the finger or mouse. Undo keeps the last
 * steps; Save joins both layers on white and sends a PNG data URL to the app.
 *
 * Each picture keeps its colours in the page's local storage after every change, so
 * leaving it and coming back shows it as it was; "New picture" starts it afresh.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var COLOURS = ['#ef3b3b', '#ff8a1f', '#ffd23f', '#8bd346', '#3fb54a', '#52d6d2',
        '#2f86e8', '#8e5bd6', '#ff7eb3', '#9a6236', '#2d3047', '#ffffff'];
    var UNDO_STEPS = 15;
    var LINE_ALPHA = 110; // line pixels at least this opaque stop a fill
    var TOLERANCE = 40; // colour distance still counted as the same area
    var STORE_PREFIX = 'brimble.coloring.';

    function pictureFromAddress() {
        var match = /[?&]p=([a-z]+)/.exec(global.location.search);
        var wanted = match ? match[1] : null;
        var pictures = global.ColoringPictures || [];
        for (var i = 0; i < pictures.length; i++) {
            if (pictures[i].name === wanted) {
                return pictures[i];
            }
        }
        return pictures[0];
    }

    function start() {
        var colourCanvas = document.querySelector('.paint-colours');
        var lineCanvas = document.querySelector('.paint-lines');
        var colours = colourCanvas.getContext('2d', { willReadFrequently: true });
        var lines = lineCanvas.getContext('2d', { willReadFrequently: true });
        var size = colourCanvas.width;
        var mode = 'fill';
        var colour = COLOURS[0];
        var undo = [];
        var lineMask = null; // Uint8Array: 1 where a line stops the fill

        colours.fillStyle = '#fff';
        colours.fillRect(0, 0, size, size);

        var picture = pictureFromAddress();
        var storeKey = STORE_PREFIX + (picture ? picture.name : '');

        // The colours so far, as a PNG; a full storage only costs the keeping.
        function keep() {
            try {
                global.localStorage.setItem(storeKey, colourCanvas.toDataURL('image/png'));
            } catch (error) {
                console.warn('Coloring: the picture could not be kept:', String(error));
            }
        }

        function forget() {
            try {
                global.localStorage.removeItem(storeKey);
            } catch (error) {
                // Nothing kept, nothing to forget.
            }
        }

        var kept = null;
        try {
            kept = global.localStorage.getItem(storeKey);
        } catch (error) {
            kept = null;
        }
        if (kept && kept.indexOf('data:image/png;base64,') === 0) {
            var restored = new Image();
            restored.onload = function () {
                // Only onto a board nobody has touched yet.
                if (!undo.length) {
                    colours.drawImage(restored, 0, 0, size, size);
                }
            };
            restored.src = kept;
        }

        // The line art is drawn from its SVG text (a data URL keeps the canvas readable).
        var art = new Image();
        art.onload = function () {
            var margin = size * 0.05;
            lines.drawImage(art, margin, margin, size - 2 * margin, size - 2 * margin);
            // The drawing's white areas must not hide the colours: keep only the
            // ink, as the line colour with an opacity that follows its darkness.
            var image = lines.getImageData(0, 0, size, size);
            var data = image.data;
            lineMask = new Uint8Array(size * size);
            for (var i = 0; i < lineMask.length; i++) {
                var p = i * 4;
                var darkness = 255 - (data[p] + data[p + 1] + data[p + 2]) / 3;
                var alpha = Math.min(255, Math.round((data[p + 3] * darkness) / 200));
                data[p] = 0x2d;
                data[p + 1] = 0x30;
                data[p + 2] = 0x47;
                data[p + 3] = alpha;
                lineMask[i] = alpha >= LINE_ALPHA ? 1 : 0;
            }
            lines.putImageData(image, 0, 0);
        };
        var svg = picture.svg.replace('stroke-width="5"', 'stroke-width="4"');
        art.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);

        function remember() {
            undo.push(colours.getImageData(0, 0, size, size));
            if (undo.length > UNDO_STEPS) {
                undo.shift();
            }
        }

        function canvasPoint(event) {
            var box = colourCanvas.getBoundingClientRect();
            return {
                x: Math.floor(((event.clientX - box.left) / box.width) * size),
                y: Math.floor(((event.clientY - box.top) / box.height) * size)
            };
        }

        function rgb(hex) {
            var value = parseInt(hex.slice(1), 16);
            return [(value >> 16) & 255, (value >> 8) & 255, value & 255];
        }

        // Fills the area around (x, y) that has the colour found there, up to the lines.
        function fill(x, y) {
            if (!lineMask || x < 0 || y < 0 || x >= size || y >= size || lineMask[y * size + x]) {
                return false;
            }
            var imageData = colours.getImageData(0, 0, size, size);
            var data = imageData.data;
            var start = (y * size + x) * 4;
            var from = [data[start], data[start + 1], data[start + 2]];
            var to = rgb(colour);
            if (Math.abs(from[0] - to[0]) + Math.abs(from[1] - to[1]) + Math.abs(from[2] - to[2]) < 6) {
                return false;
            }
            var seen = new Uint8Array(size * size);
            function open(index) {
                if (seen[index] || lineMask[index]) {
                    return false;
                }
                var p = index * 4;
                return Math.abs(data[p] - from[0]) + Math.abs(data[p + 1] - from[1]) +
                    Math.abs(data[p + 2] - from[2]) <= TOLERANCE;
            }
            var stack = [x, y];
            while (stack.length) {
                var sy = stack.pop();
                var sx = stack.pop();
                var row = sy * size;
                var left = sx;
                while (left > 0 && open(row + left - 1)) {
                    left--;
                }
                var above = false;
                var below = false;
                for (var cx = left; cx < size && open(row + cx); cx++) {
                    var index = row + cx;
                    seen[index] = 1;
                    var p = index * 4;
                    data[p] = to[0];
                    data[p + 1] = to[1];
                    data[p + 2] = to[2];
                    data[p + 3] = 255;
                    if (sy > 0) {
                        var up = open(index - size);
                        if (up && !above) {
                            stack.push(cx, sy - 1);
                        }
                        above = up;
                    }
                    if (sy < size - 1) {
                        var down = open(index + size);
                        if (down && !below) {
                            stack.push(cx, sy + 1);
                        }
                        below = down;
                    }
                }
            }
            // Grow the fill by a pixel under the soft edges of the lines.
            for (var i = 0; i < seen.length; i++) {
                if (!seen[i]) {
                    continue;
                }
                var neighbours = [i - 1, i + 1, i - size, i + size];
                for (var n = 0; n < 4; n++) {
                    var j = neighbours[n];
                    if (j >= 0 && j < seen.length && lineMask[j] && !seen[j]) {
                        var q = j * 4;
                        data[q] = to[0];
                        data[q + 1] = to[1];
                        data[q + 2] = to[2];
                    }
                }
            }
            colours.putImageData(imageData, 0, 0);
            return true;
        }

        var drawing = null;
        colourCanvas.addEventListener('pointerdown', function (event) {
            event.preventDefault();
            var point = canvasPoint(event);
            if (mode === 'fill') {
                var before = colours.getImageData(0, 0, size, size);
                if (fill(point.x, point.y)) {
                    undo.push(before);
                    if (undo.length > UNDO_STEPS) {
                        undo.shift();
                    }
                    keep();
                    Brimble.chime('tap');
                }
                return;
            }
            remember();
            try {
                colourCanvas.setPointerCapture(event.pointerId); // keep the stroke when the finger leaves
            } catch (error) {
                // A pointer the browser does not track (a synthetic event) cannot be captured.
            }
            drawing = point;
            colours.strokeStyle = colour;
            colours.fillStyle = colour;
            colours.lineWidth = size * 0.035;
            colours.lineCap = 'round';
            colours.lineJoin = 'round';
            colours.beginPath();
            colours.arc(point.x, point.y, colours.lineWidth / 2, 0, Math.PI * 2);
            colours.fill();
        });
        colourCanvas.addEventListener('pointermove', function (event) {
            if (!drawing) {
                return;
            }
            var point = canvasPoint(event);
            colours.beginPath();
            colours.moveTo(drawing.x, drawing.y);
            colours.lineTo(point.x, point.y);
            colours.stroke();
            drawing = point;
        });
        function endStroke() {
            if (drawing) {
                keep();
            }
            drawing = null;
        }
        colourCanvas.addEventListener('pointerup', endStroke);
        colourCanvas.addEventListener('pointercancel', endStroke);

        // Tools.
        var toolButtons = document.querySelectorAll('.paint-tool');
        Array.prototype.forEach.call(toolButtons, function (button) {
            button.addEventListener('click', function () {
                mode = button.getAttribute('data-mode');
                Array.prototype.forEach.call(toolButtons, function (other) {
                    other.classList.toggle('is-on', other === button);
                });
                Brimble.chime('tap');
            });
        });
        document.querySelector('.paint-undo').addEventListener('click', function () {
            var last = undo.pop();
            if (last) {
                colours.putImageData(last, 0, 0);
                keep();
                Brimble.chime('tap');
            } else {
                Brimble.animate(this, 'brimble-shake');
            }
        });
        document.querySelector('.paint-clear').addEventListener('click', function () {
            remember(); // undo brings it back, within this visit
            colours.fillStyle = '#fff';
            colours.fillRect(0, 0, size, size);
            forget();
            Brimble.chime('oops');
        });
        document.querySelector('.paint-save').addEventListener('click', function () {
            var out = document.createElement('canvas');
            out.width = size;
            out.height = size;
            var context = out.getContext('2d');
            context.fillStyle = '#fff';
            context.fillRect(0, 0, size, size);
            context.drawImage(colourCanvas, 0, 0);
            context.drawImage(lineCanvas, 0, 0);
            Brimble.saveImage(out.toDataURL('image/png'));
            Brimble.chime('yay');
            var box = this.getBoundingClientRect();
            Brimble.celebrate(box.left + box.width / 2, box.top + box.height / 2);
        });

        // Palette.
        var palette = document.querySelector('.paint-palette');
        COLOURS.forEach(function (value, index) {
            var swatch = document.createElement('button');
            swatch.type = 'button';
            swatch.className = 'paint-swatch' + (index === 0 ? ' is-on' : '');
            swatch.style.setProperty('--swatch', value);
            swatch.setAttribute('aria-label', 'Colour ' + (index + 1));
            swatch.addEventListener('click', function () {
                colour = value;
                Array.prototype.forEach.call(palette.children, function (other) {
                    other.classList.toggle('is-on', other === swatch);
                });
                Brimble.animate(swatch, 'brimble-pop');
            });
            palette.appendChild(swatch);
        });
    }

    global.Coloring = { start: start };
})(window);
