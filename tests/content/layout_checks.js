// Looks at a page as laid out and returns what a reader would find wrong with it, one
// line per fault (an empty list when all is well):
//  - "scrolls": a page larger than the screen;
//  - "clipped": text that runs out of its own box, or out of a box that clips it;
//  - "alone": wrapped text whose last line is a word or two under a long line;
//  - "overlap": two things to tap that overlap, or one that covers text it does not hold
//    or lies on a framed card or panel it is not part of;
//  - "contrast": text below WCAG AA against the colours painted behind it (4.5:1, or
//    3:1 for large text), from computed colours: background colours and the linear
//    gradients at the text's place; images and radial decorations are not looked at.
(function () {
    'use strict';
    var faults = [];

    // Measure the page at rest: finish the entrance animations, leave endless ones.
    document.getAnimations().forEach(function (animation) {
        var timing = animation.effect && animation.effect.getComputedTiming();
        if (timing && isFinite(timing.endTime)) {
            animation.finish();
        }
    });

    function describe(element) {
        var text = (element.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
        var name = element.tagName.toLowerCase() + (element.className && typeof element.className === 'string'
            ? '.' + element.className.trim().split(/\s+/).join('.') : '');
        return name + (text ? ' "' + text + '"' : '');
    }

    function shown(element) {
        for (var e = element; e && e.nodeType === 1; e = e.parentElement) {
            var style = getComputedStyle(e);
            if (style.display === 'none' || style.visibility === 'hidden' || parseFloat(style.opacity) === 0 ||
                e.getAttribute('aria-hidden') === 'true') {
                return false;
            }
        }
        var box = element.getBoundingClientRect();
        return box.width > 0 && box.height > 0;
    }

    function ownText(element) {
        return Array.prototype.filter.call(element.childNodes, function (node) {
            return node.nodeType === 3 && node.textContent.trim();
        });
    }

    function textRects(nodes) {
        var rects = [];
        nodes.forEach(function (node) {
            var range = document.createRange();
            range.selectNodeContents(node);
            Array.prototype.forEach.call(range.getClientRects(), function (rect) {
                if (rect.width > 0 && rect.height > 0) {
                    rects.push(rect);
                }
            });
        });
        return rects;
    }

    // The inside of a box: its border box without its borders.
    function inner(element) {
        var box = element.getBoundingClientRect();
        var style = getComputedStyle(element);
        return {
            left: box.left + parseFloat(style.borderLeftWidth),
            top: box.top + parseFloat(style.borderTopWidth),
            right: box.right - parseFloat(style.borderRightWidth),
            bottom: box.bottom - parseFloat(style.borderBottomWidth)
        };
    }

    function outside(rect, box) {
        var slack = 1.5;
        return rect.left < box.left - slack || rect.right > box.right + slack || rect.top < box.top - slack ||
            rect.bottom > box.bottom + slack;
    }

    var textElements = Array.prototype.filter.call(document.body.querySelectorAll('*'), function (element) {
        return !/^(SCRIPT|STYLE|NOSCRIPT|TITLE)$/.test(element.tagName) && ownText(element).length &&
            shown(element);
    });

    // ------------------------------------------------------------ off the screen
    // Each page is made for the app's 16:9 area: nothing should need scrolling to be seen.
    var page = document.scrollingElement || document.documentElement;
    if (page.scrollHeight > innerHeight + 1 || page.scrollWidth > innerWidth + 1) {
        faults.push('scrolls: the page is ' + page.scrollWidth + 'x' + page.scrollHeight);
    }

    // ------------------------------------------------------------ clipped text
    textElements.forEach(function (element) {
        // Up and down, a line takes its line height: the font's ascent and descent
        // (tall in Myanmar script) may reach beyond it without clipping any ink.
        var lineHeight = parseFloat(getComputedStyle(element).lineHeight);
        var rects = textRects(ownText(element)).map(function (rect) {
            if (!(lineHeight < rect.height)) {
                return rect;
            }
            var middle = rect.top + rect.height / 2;
            return { left: rect.left, right: rect.right, top: middle - lineHeight / 2, bottom: middle + lineHeight / 2 };
        });
        var own = element;
        while (own.parentElement && getComputedStyle(own).display === 'inline') {
            own = own.parentElement;
        }
        var boxes = [own];
        for (var e = own.parentElement; e && e !== document.documentElement; e = e.parentElement) {
            var style = getComputedStyle(e);
            if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
                boxes.push(e);
            }
        }
        // Text that scrolls into view with its page is not clipped.
        boxes = boxes.filter(function (box) { return box !== document.body; });
        for (var i = 0; i < boxes.length; i++) {
            var box = inner(boxes[i]);
            if (rects.some(function (rect) { return outside(rect, box); })) {
                faults.push('clipped: ' + describe(element) +
                            (boxes[i] === element ? '' : ' in ' + describe(boxes[i]).split(' ')[0]));
                return;
            }
        }
    });

    // ------------------------------------------------------------ lone last words
    textElements.forEach(function (element) {
        var lines = [];
        textRects(ownText(element)).forEach(function (rect) {
            var line = lines.filter(function (l) { return Math.abs(l.middle - (rect.top + rect.bottom) / 2) < rect.height / 2; })[0];
            if (!line) {
                line = { middle: (rect.top + rect.bottom) / 2, left: rect.left, right: rect.right };
                lines.push(line);
            }
            line.left = Math.min(line.left, rect.left);
            line.right = Math.max(line.right, rect.right);
        });
        if (lines.length < 2) {
            return;
        }
        lines.sort(function (a, b) { return a.middle - b.middle; });
        var widest = Math.max.apply(null, lines.map(function (l) { return l.right - l.left; }));
        var last = lines[lines.length - 1];
        if (last.right - last.left < widest * 0.3) {
            faults.push('alone: the last word of ' + describe(element));
        }
    });

    // ------------------------------------------------------------ overlaps
    var interactive = Array.prototype.filter.call(
        document.body.querySelectorAll('a[href], button, input, select, textarea, [role=button], [data-video]'),
        function (element) {
            return shown(element) && getComputedStyle(element).pointerEvents !== 'none';
        });

    // Cards and panels: boxes drawn with a frame of their own, smaller than the screen.
    var cards = Array.prototype.filter.call(document.body.querySelectorAll('*'), function (element) {
        var style = getComputedStyle(element);
        var box = element.getBoundingClientRect();
        var framed = parseFloat(style.borderTopWidth) >= 2 && style.borderTopStyle !== 'none' &&
            style.borderRadius !== '0px';
        return framed && box.width * box.height < innerWidth * innerHeight / 2 && shown(element) &&
            style.pointerEvents !== 'none';
    });

    function meet(a, b) {
        var slack = 1;
        return Math.min(a.right, b.right) - Math.max(a.left, b.left) > slack &&
            Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > slack;
    }

    interactive.forEach(function (a, i) {
        var boxA = a.getBoundingClientRect();
        interactive.slice(i + 1).forEach(function (b) {
            if (a.contains(b) || b.contains(a)) {
                return;
            }
            if (meet(boxA, b.getBoundingClientRect())) {
                faults.push('overlap: ' + describe(a) + ' and ' + describe(b));
            }
        });
        textElements.forEach(function (element) {
            if (a.contains(element) || element.contains(a)) {
                return;
            }
            if (textRects(ownText(element)).some(function (rect) { return meet(boxA, rect); })) {
                faults.push('overlap: ' + describe(a) + ' covers ' + describe(element));
            }
        });
        cards.forEach(function (card) {
            if (a.contains(card) || card.contains(a) || interactive.indexOf(card) >= 0) {
                return;
            }
            if (meet(boxA, card.getBoundingClientRect())) {
                faults.push('overlap: ' + describe(a) + ' on ' + describe(card).split(' ')[0]);
            }
        });
    });

    // ------------------------------------------------------------ contrast
    function parseColour(text) {
        var m = /rgba?\(([^)]+)\)/.exec(text);
        if (!m) {
            return null;
        }
        var parts = m[1].split(/[\s,\/]+/).filter(Boolean).map(parseFloat);
        return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
    }

    function over(top, bottom) {
        var a = top.a + bottom.a * (1 - top.a);
        if (a === 0) {
            return { r: 0, g: 0, b: 0, a: 0 };
        }
        function mix(key) { return (top[key] * top.a + bottom[key] * bottom.a * (1 - top.a)) / a; }
        return { r: mix('r'), g: mix('g'), b: mix('b'), a: a };
    }

    function splitTopLevel(text) {
        var parts = [];
        var depth = 0;
        var start = 0;
        for (var i = 0; i < text.length; i++) {
            var c = text[i];
            if (c === '(') {
                depth++;
            } else if (c === ')') {
                depth--;
            } else if (c === ',' && depth === 0) {
                parts.push(text.slice(start, i).trim());
                start = i + 1;
            }
        }
        parts.push(text.slice(start).trim());
        return parts;
    }

    // The colour of a linear gradient at a point of the box it paints.
    function linearAt(layer, box, x, y) {
        var body = layer.slice(layer.indexOf('(') + 1, layer.lastIndexOf(')'));
        var args = splitTopLevel(body);
        var angle = 180;
        var first = args[0];
        if (/deg$/.test(first)) {
            angle = parseFloat(first);
            args.shift();
        } else if (/^to /.test(first)) {
            var sides = { 'to top': 0, 'to right': 90, 'to bottom': 180, 'to left': 270 };
            angle = first in sides ? sides[first] : 180;
            args.shift();
        }
        var rad = angle * Math.PI / 180;
        var dx = Math.sin(rad);
        var dy = -Math.cos(rad);
        var length = Math.abs(box.width * dx) + Math.abs(box.height * dy);
        var t = ((x - (box.left + box.width / 2)) * dx + (y - (box.top + box.height / 2)) * dy) / length + 0.5;
        var stops = args.map(function (arg) {
            var colour = parseColour(arg);
            var rest = arg.replace(/rgba?\([^)]*\)/, '').trim();
            var at = null;
            if (/%$/.test(rest)) {
                at = parseFloat(rest) / 100;
            } else if (/px$/.test(rest)) {
                at = parseFloat(rest) / length;
            }
            return { colour: colour, at: at };
        }).filter(function (stop) { return stop.colour; });
        if (!stops.length) {
            return null;
        }
        if (stops[0].at === null) {
            stops[0].at = 0;
        }
        if (stops[stops.length - 1].at === null) {
            stops[stops.length - 1].at = 1;
        }
        for (var i = 1; i < stops.length; i++) {
            if (stops[i].at === null) {
                var j = i;
                while (stops[j].at === null) {
                    j++;
                }
                stops[i].at = stops[i - 1].at + (stops[j].at - stops[i - 1].at) / (j - i + 1);
            }
        }
        if (t <= stops[0].at) {
            return stops[0].colour;
        }
        for (var k = 1; k < stops.length; k++) {
            if (t <= stops[k].at) {
                var a = stops[k - 1];
                var b = stops[k];
                var f = b.at > a.at ? (t - a.at) / (b.at - a.at) : 1;
                function lerp(key) { return a.colour[key] + (b.colour[key] - a.colour[key]) * f; }
                return { r: lerp('r'), g: lerp('g'), b: lerp('b'), a: lerp('a') };
            }
        }
        return stops[stops.length - 1].colour;
    }

    // What is painted behind a point of an element, front to back, down to an opaque colour.
    function backgroundAt(element, x, y) {
        var layers = [];
        for (var e = element; e; e = e.parentElement) {
            var style = getComputedStyle(e);
            var box = e.getBoundingClientRect();
            var opacity = parseFloat(style.opacity);
            if (style.backgroundImage !== 'none') {
                splitTopLevel(style.backgroundImage).forEach(function (layer) {
                    if (/^linear-gradient/.test(layer)) {
                        var colour = linearAt(layer, box, x, y);
                        if (colour) {
                            layers.push({ r: colour.r, g: colour.g, b: colour.b, a: colour.a * opacity });
                        }
                    }
                });
            }
            var colour = parseColour(style.backgroundColor);
            if (colour && colour.a > 0) {
                colour.a *= opacity;
                layers.push(colour);
            }
            if (layers.length && layers[layers.length - 1].a >= 0.99) {
                break;
            }
        }
        var result = { r: 255, g: 255, b: 255, a: 1 };
        for (var i = layers.length - 1; i >= 0; i--) {
            result = over(layers[i], result);
        }
        return result;
    }

    function luminance(c) {
        function channel(v) {
            v /= 255;
            return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    }

    textElements.forEach(function (element) {
        var style = getComputedStyle(element);
        var size = parseFloat(style.fontSize);
        var large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
        var needed = large ? 3 : 4.5;
        var worst = null;
        textRects(ownText(element)).forEach(function (rect) {
            var x = rect.left + rect.width / 2;
            var y = rect.top + rect.height / 2;
            var back = backgroundAt(element, x, y);
            var fore = over(parseColour(style.color), back);
            var l1 = luminance(fore);
            var l2 = luminance(back);
            var ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
            if (worst === null || ratio < worst) {
                worst = ratio;
            }
        });
        if (worst !== null && worst < needed) {
            faults.push('contrast: ' + describe(element) + ' ' + worst.toFixed(2) + ':1');
        }
    });

    return faults;
})()
