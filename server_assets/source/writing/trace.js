/*
 * Letter tracing: Trace.start({glyphs, font, scale}) shows one glyph at a time on a
 * canvas: a pale letter with a dotted path along its middle, split into strokes, each
 * with a number and an arrow at its start. Finger or mouse strokes light the dots they
 * pass; when every stroke is traced (its own dots lit, those that no other stroke
 * passes near), most dots are lit and the strokes stayed near the letter, a star
 * appears, the letter is said and the next-letter button bounces.
 *
 * The strokes are found from the font itself: the glyph is drawn into a small mask,
 * thinned to a one-pixel skeleton (Zhang-Suen) and walked into strokes; dots are spread
 * along them. So any script the installed fonts can draw (Latin, Myanmar, digits)
 * works alike.
 */
(function (global) {
    'use strict';

    var document = global.document;
    var GRID = 200; // mask resolution for the skeleton (the canvas is scaled to it)
    var DOT_SPACING = 13; // mask pixels between two dots
    var DONE_SHARE = 0.8; // share of lit dots that completes a letter
    var STROKE_SHARE = 0.75; // share of a stroke's own dots that completes the stroke
    var REACH = 9; // mask pixels around a finger that light a dot
    var OWN_MARGIN = 3; // a stroke's own dots lie this much beyond the reach of the others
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
    var SHORTEST_STROKE = 6; // skeleton pixels: shorter branches are specks of thinning
    var UP_RUN = 20; // skeleton pixels: a stroke that starts going up this far is turned round,
    var UP_RUN_SLANT = 0.6; // when it goes up rather than round (a stem, not the hook of a 2)
    var MOST_WALKS = 64; // bound on the walks over one skeleton
    var LOOK_AHEAD = 14; // skeleton pixels followed to see where a branch goes
    var SMALLEST_PIECE = 12; // ink pixels: a smaller separate piece is a speck, not a stroke

    var GROW_HEADING = 6; // skeleton pixels that give the way a free end points
    var MOST_GROWTH = 40; // pixels a free end may grow
    var GROW_CONE = 0.7; // a growing end turns by less than 45 degrees a step
    var MIN_DEPTH = 1.5; // growth stays this far inside the ink

    // How far each ink pixel lies from the nearest pixel without ink (chamfer 3-4, in
    // pixels).
    function inkDepth(ink, width, height) {
        var depth = new Float32Array(width * height);
        var far = width + height;
        for (var i = 0; i < depth.length; i++) {
            depth[i] = ink[i] ? far * 3 : 0;
        }
        function relax(x, y, dx, dy, cost) {
            var nx = x + dx, ny = y + dy;
            var from = nx >= 0 && ny >= 0 && nx < width && ny < height ? depth[ny * width + nx] : 0;
            if (from + cost < depth[y * width + x]) {
                depth[y * width + x] = from + cost;
            }
        }
        for (var y = 0; y < height; y++) {
            for (var x = 0; x < width; x++) {
                if (depth[y * width + x]) {
                    relax(x, y, -1, 0, 3);
                    relax(x, y, 0, -1, 3);
                    relax(x, y, -1, -1, 4);
                    relax(x, y, 1, -1, 4);
                }
            }
        }
        for (var by = height - 1; by >= 0; by--) {
            for (var bx = width - 1; bx >= 0; bx--) {
                if (depth[by * width + bx]) {
                    relax(bx, by, 1, 0, 3);
                    relax(bx, by, 0, 1, 3);
                    relax(bx, by, 1, 1, 4);
                    relax(bx, by, -1, 1, 4);
                }
            }
        }
        for (var j = 0; j < depth.length; j++) {
            depth[j] /= 3;
        }
        return depth;
    }

    function distanceToPath(point, path) {
        var best = Infinity;
        for (var i = 0; i < path.length; i++) {
            var dx = path[i].x - point.x, dy = path[i].y - point.y;
            var d = dx * dx + dy * dy;
            if (d < best) {
                best = d;
            }
        }
        return Math.sqrt(best);
    }

    function distanceToOthers(point, paths, own) {
        var best = Infinity;
        for (var i = 0; i < paths.length; i++) {
            if (i !== own) {
                best = Math.min(best, distanceToPath(point, paths[i]));
            }
        }
        return best;
    }

    // Splits a skeleton into strokes as a child would write them: each starts at the
    // free end nearest the top left (or, for a closed loop, at its top, going down
    // or round to the left first) and runs as straight on as the skeleton allows.
    // A piece of ink too small to have a skeleton of its own (the dot of an i) is a
    // stroke of one point, a tap. Returns the strokes' paths, in mask pixels.
    function skeletonStrokes(mask, ink, width, height) {
        var left = new Uint8Array(mask);
        function on(x, y) {
            return x >= 0 && y >= 0 && x < width && y < height && left[y * width + x] === 1;
        }
        function neighbours(x, y) {
            return STEPS.filter(function (step) { return on(x + step[0], y + step[1]); });
        }
        // Follows a branch from a first step for LOOK_AHEAD pixels, without taking them.
        function lookAhead(from, first) {
            var seen = {};
            seen[from.y * width + from.x] = true;
            var at = { x: from.x + first[0], y: from.y + first[1] };
            var heading = first;
            for (var n = 1; n < LOOK_AHEAD; n++) {
                seen[at.y * width + at.x] = true;
                var best = null;
                var bestScore = -Infinity;
                for (var k = 0; k < STEPS.length; k++) {
                    var nx = at.x + STEPS[k][0], ny = at.y + STEPS[k][1];
                    if (!on(nx, ny) || seen[ny * width + nx]) {
                        continue;
                    }
                    var score = (STEPS[k][0] * heading[0] + STEPS[k][1] * heading[1]) / Math.hypot(STEPS[k][0], STEPS[k][1]);
                    if (score > bestScore) {
                        best = STEPS[k];
                        bestScore = score;
                    }
                }
                if (!best) {
                    break;
                }
                at = { x: at.x + best[0], y: at.y + best[1] };
                heading = best;
            }
            return at;
        }

        var paths = [];
        for (var walk = 0; walk < MOST_WALKS; walk++) {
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
                if (direction && options.length > 1) {
                    // Where a branch leads a few pixels on tells the way better than its
                    // first pixel: a junction of a thinned line is a little crooked.
                    var scored = options.map(function (option) {
                        var far = lookAhead(here, option);
                        var dx = far.x - here.x, dy = far.y - here.y;
                        return {
                            step: option,
                            score: (dx * direction[0] + dy * direction[1]) / (Math.hypot(dx, dy) || 1)
                        };
                    });
                    scored.sort(function (a, b) { return b.score - a.score; });
                    options = scored.map(function (entry) { return entry.step; });
                }
                var step = options[0];
                var next = { x: here.x + step[0], y: here.y + step[1] };
                left[next.y * width + next.x] = 2;
                path.push(next);
                var back = path[Math.max(0, path.length - 10)];
                direction = [next.x - back.x, next.y - back.y];
            }
            if (path.length < SHORTEST_STROKE) {
                continue;
            }
            // A walk that begins by going up a stem (from the foot of a P) is written the
            // other way: down from the top, then on from the top.
            var top = 0;
            for (var k = 1; k < path.length && path[k].y <= path[top].y + 1; k++) {
                if (path[k].y < path[top].y) {
                    top = k;
                }
            }
            var rise = path[0].y - path[top].y;
            if (rise >= UP_RUN && Math.abs(path[top].x - path[0].x) <= rise * UP_RUN_SLANT) {
                var rest = path.slice(top);
                paths.push(path.slice(0, top + 1).reverse());
                if (rest.length >= SHORTEST_STROKE) {
                    paths.push(rest);
                }
            } else {
                paths.push(path);
            }
        }

        // Thinning wears a line's free ends back by half its width: each free end is
        // grown on along the middle of the ink, to the tip a child's finger reaches.
        var depth = inkDepth(ink, width, height);
        var taken = new Uint8Array(width * height);
        paths.forEach(function (path) {
            path.forEach(function (point) { taken[point.y * width + point.x] = 1; });
        });
        function freeEnd(point) {
            var count = 0;
            for (var k = 0; k < STEPS.length; k++) {
                var nx = point.x + STEPS[k][0], ny = point.y + STEPS[k][1];
                if (nx >= 0 && ny >= 0 && nx < width && ny < height && mask[ny * width + nx]) {
                    count++;
                }
            }
            return count <= 1;
        }
        function grow(path) {
            var end = path[path.length - 1];
            var back = path[Math.max(0, path.length - 1 - GROW_HEADING)];
            var hx = end.x - back.x, hy = end.y - back.y;
            var length = Math.hypot(hx, hy);
            if (!length) {
                return;
            }
            hx /= length;
            hy /= length;
            for (var n = 0; n < MOST_GROWTH; n++) {
                var best = null;
                var bestDepth = MIN_DEPTH;
                for (var k = 0; k < STEPS.length; k++) {
                    var sx = STEPS[k][0], sy = STEPS[k][1];
                    var nx = end.x + sx, ny = end.y + sy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height || taken[ny * width + nx] ||
                        (sx * hx + sy * hy) / Math.hypot(sx, sy) < GROW_CONE) {
                        continue;
                    }
                    if (depth[ny * width + nx] > bestDepth) {
                        best = { x: nx, y: ny };
                        bestDepth = depth[ny * width + nx];
                    }
                }
                if (!best) {
                    return;
                }
                var step = Math.hypot(best.x - end.x, best.y - end.y);
                hx = hx * 0.7 + ((best.x - end.x) / step) * 0.3;
                hy = hy * 0.7 + ((best.y - end.y) / step) * 0.3;
                length = Math.hypot(hx, hy);
                hx /= length;
                hy /= length;
                taken[best.y * width + best.x] = 1;
                path.push(best);
                end = best;
            }
        }
        paths.forEach(function (path) {
            if (path.length < 2) {
                return;
            }
            var startFree = freeEnd(path[0]);
            if (freeEnd(path[path.length - 1])) {
                grow(path);
            }
            if (startFree) {
                path.reverse();
                grow(path);
                path.reverse();
            }
        });

        // A stroke that lies wholly within reach of the others adds nothing to trace
        // (a join between two strokes): it goes, the shortest first.
        var order = paths.map(function (path, i) { return i; });
        order.sort(function (a, b) { return paths[a].length - paths[b].length; });
        var dropped = {};
        order.forEach(function (i) {
            var others = paths.filter(function (path, j) { return j !== i && !dropped[j]; });
            if (!others.length) {
                return;
            }
            var alone = paths[i].some(function (point) {
                return distanceToOthers(point, others, -1) > REACH + 1;
            });
            if (!alone) {
                dropped[i] = true;
            }
        });
        paths = paths.filter(function (path, i) { return !dropped[i]; });

        // Pieces of ink that no stroke passes through become taps at their middle.
        var piece = new Int32Array(width * height);
        var pieces = 0;
        for (var p = 0; p < ink.length; p++) {
            if (!ink[p] || piece[p]) {
                continue;
            }
            pieces++;
            var stack = [p];
            var members = [];
            piece[p] = pieces;
            while (stack.length) {
                var at = stack.pop();
                members.push(at);
                var ax = at % width, ay = (at - ax) / width;
                for (var k = 0; k < STEPS.length; k++) {
                    var nx = ax + STEPS[k][0], ny = ay + STEPS[k][1];
                    var n = ny * width + nx;
                    if (nx >= 0 && ny >= 0 && nx < width && ny < height && ink[n] && !piece[n]) {
                        piece[n] = pieces;
                        stack.push(n);
                    }
                }
            }
            var reached = paths.some(function (path) {
                return path.some(function (point) { return piece[point.y * width + point.x] === pieces; });
            });
            if (reached || members.length < SMALLEST_PIECE) {
                continue;
            }
            var cx = 0, cy = 0;
            members.forEach(function (m) {
                cx += m % width;
                cy += Math.floor(m / width);
            });
            cx /= members.length;
            cy /= members.length;
            var middle = members.reduce(function (best, m) {
                var d = Math.hypot(m % width - cx, Math.floor(m / width) - cy);
                return d < best.d ? { m: m, d: d } : best;
            }, { m: members[0], d: Infinity }).m;
            paths.push([{ x: middle % width, y: Math.floor(middle / width) }]);
        }
        // Numbered as the walks found them, from the top left; taps come last.
        return paths;
    }

    // Dots along every stroke, DOT_SPACING apart and never on top of one another; each
    // belongs to the stroke that placed it. A stroke's own dots, those beyond the reach
    // of every other stroke, are the ones that prove it was traced; each stroke gets at
    // least one (its point farthest from the others).
    function strokeDots(paths) {
        var dots = [];
        function free(point) {
            return dots.every(function (dot) {
                var dx = dot.x - point.x, dy = dot.y - point.y;
                return dx * dx + dy * dy >= DOT_SPACING * DOT_SPACING * 0.36;
            });
        }
        paths.forEach(function (path, i) {
            var run = DOT_SPACING;
            for (var k = 0; k < path.length; k++) {
                if (k > 0) {
                    run += Math.hypot(path[k].x - path[k - 1].x, path[k].y - path[k - 1].y);
                }
                var last = k === path.length - 1;
                if ((run >= DOT_SPACING || (last && run >= DOT_SPACING / 2)) && free(path[k])) {
                    dots.push({ x: path[k].x, y: path[k].y, stroke: i, lit: false });
                    run = 0;
                }
            }
        });
        dots.forEach(function (dot) {
            dot.own = distanceToOthers(dot, paths, dot.stroke) > REACH + OWN_MARGIN;
        });
        paths.forEach(function (path, i) {
            var hasOwn = dots.some(function (dot) { return dot.stroke === i && dot.own; });
            if (hasOwn) {
                return;
            }
            var farthest = path.reduce(function (best, point) {
                var d = distanceToOthers(point, paths, i);
                return d > best.d ? { point: point, d: d } : best;
            }, { point: path[0], d: -1 });
            dots.push({ x: farthest.point.x, y: farthest.point.y, stroke: i, lit: false, own: true });
        });
        return dots;
    }

    var MARKER_GAP = 15; // mask pixels between the middles of two stroke numbers
    var ARROW_LENGTH = 24; // skeleton pixels that an arrow follows

    // Where each stroke's number and arrow go: on the stroke itself, at its start (or a
    // little along it, where the start is taken by an earlier number), the arrow
    // following the stroke from there.
    function strokeGuides(paths) {
        var guides = [];
        paths.forEach(function (path) {
            var at = 0;
            while (at < path.length - 1 && guides.some(function (guide) {
                return Math.hypot(guide.x - path[at].x, guide.y - path[at].y) < MARKER_GAP;
            })) {
                at++;
            }
            var arrow = path.slice(at, Math.min(path.length, at + ARROW_LENGTH + 1));
            guides.push({ x: path[at].x, y: path[at].y, arrow: arrow.length > 4 ? arrow : [] });
        });
        return guides;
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
        var paths = []; // the strokes, in mask pixels
        var guides = []; // where each stroke's number and arrow go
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
            var skeleton = new Uint8Array(ink);
            thin(skeleton, GRID, GRID);
            paths = skeletonStrokes(skeleton, ink, GRID, GRID);
            dots = strokeDots(paths);
            guides = strokeGuides(paths);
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
            // Each stroke's arrow along its start, then its number where it starts.
            context.strokeStyle = '#15803d';
            context.fillStyle = '#15803d';
            context.lineCap = 'round';
            context.lineJoin = 'round';
            guides.forEach(function (guide) {
                var arrow = guide.arrow;
                if (!arrow.length) {
                    return;
                }
                context.lineWidth = size * 0.012;
                context.beginPath();
                arrow.forEach(function (point, i) {
                    if (i === 0) {
                        context.moveTo(point.x * ratio, point.y * ratio);
                    } else if (i % 3 === 0 || i === arrow.length - 1) {
                        context.lineTo(point.x * ratio, point.y * ratio);
                    }
                });
                context.stroke();
                var tip = arrow[arrow.length - 1];
                var from = arrow[Math.max(0, arrow.length - 6)];
                var angle = Math.atan2(tip.y - from.y, tip.x - from.x);
                var head = size * 0.035;
                var tipX = tip.x * ratio, tipY = tip.y * ratio;
                context.beginPath();
                context.moveTo(tipX + Math.cos(angle) * head * 0.6, tipY + Math.sin(angle) * head * 0.6);
                context.lineTo(tipX + Math.cos(angle + 2.4) * head, tipY + Math.sin(angle + 2.4) * head);
                context.lineTo(tipX + Math.cos(angle - 2.4) * head, tipY + Math.sin(angle - 2.4) * head);
                context.closePath();
                context.fill();
            });
            guides.forEach(function (guide, i) {
                var x = guide.x * ratio, y = guide.y * ratio;
                context.fillStyle = '#15803d';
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

        // Pointer moves come faster than frames: the sheet is drawn once per frame.
        var paintPending = false;
        function paintSoon() {
            if (paintPending) {
                return;
            }
            paintPending = true;
            global.requestAnimationFrame(function () {
                paintPending = false;
                paint();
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
            dots.forEach(function (dot) {
                var dx = dot.x - point.x / ratio, dy = dot.y - point.y / ratio;
                if (dx * dx + dy * dy <= REACH * REACH) {
                    dot.lit = true;
                }
            });
        }

        // A stroke is traced when most of its own dots are lit (all of them when it has
        // three or fewer): the crossbar of an A counts as much as its legs.
        function strokeTraced(i) {
            var own = dots.filter(function (dot) { return dot.stroke === i && dot.own; });
            var lit = own.filter(function (dot) { return dot.lit; }).length;
            return lit >= Math.ceil(own.length * STROKE_SHARE);
        }

        function check() {
            if (done || !dots.length) {
                return;
            }
            var lit = dots.filter(function (dot) { return dot.lit; }).length;
            var everyStroke = paths.every(function (path, i) { return strokeTraced(i); });
            if (everyStroke && lit / dots.length >= DONE_SHARE && stray / Math.max(points, 1) <= STRAY_SHARE) {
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
            paintSoon();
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
            paintSoon();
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
            return dots.map(function (dot) {
                var at = pagePoint(dot);
                at.lit = dot.lit;
                return at;
            });
        };
        function pagePoint(point) {
            var box = canvas.getBoundingClientRect();
            return {
                x: box.left + ((point.x * ratio) / size) * box.width,
                y: box.top + ((point.y * ratio) / size) * box.height
            };
        }
        // The strokes of the letter shown, in page coordinates: each one's path, its
        // dots (own: the ones that prove it traced), where its number sits and the
        // points its arrow follows.
        Trace.strokes = function () {
            return paths.map(function (path, i) {
                return {
                    path: path.map(pagePoint),
                    dots: dots.filter(function (dot) { return dot.stroke === i; }).map(function (dot) {
                        var at = pagePoint(dot);
                        at.lit = dot.lit;
                        at.own = dot.own;
                        return at;
                    }),
                    number: pagePoint(guides[i]),
                    arrow: guides[i].arrow.map(pagePoint),
                    traced: strokeTraced(i)
                };
            });
        };
        // The letter's ink, in page coordinates, every few mask pixels.
        Trace.ink = function (every) {
            var mask = document.createElement('canvas');
            mask.width = GRID;
            mask.height = GRID;
            var maskContext = mask.getContext('2d', { willReadFrequently: true });
            drawGlyph(maskContext, glyphPixels(), GRID);
            var data = maskContext.getImageData(0, 0, GRID, GRID).data;
            var found = [];
            var step = every || 1;
            for (var y = 0; y < GRID; y += step) {
                for (var x = 0; x < GRID; x += step) {
                    if (data[(y * GRID + x) * 4 + 3] > 128) {
                        found.push(pagePoint({ x: x, y: y }));
                    }
                }
            }
            return found;
        };
        // Shows the glyph at an index, afresh.
        Trace.show = function (i) {
            show(i);
        };
        Trace.count = glyphs.length;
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
