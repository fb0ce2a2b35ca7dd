// Checks the glyph at one index of a tracing sheet, as a child would meet it, and
// returns what is wrong (an empty list when nothing is):
// - it has the number of strokes that the table gives;
// - every number and every arrow lies on the stroke it names, the arrow starting at
//   the number, and no two numbers cover each other;
// - every part of the glyph's ink lies along some stroke (no stroke left out);
// - tracing every stroke but one gives no star, whichever is left out, and tracing
//   them all gives it.
// Called as (function ...)(index, expectedStrokes); the result also names the count
// found, first, as "strokes N".
(function (index, expectedStrokes) {
  var faults = [];
  Trace.show(index);
  var canvas = document.querySelector('.trace-canvas');
  var box = canvas.getBoundingClientRect();
  var unit = box.width / 200; // one pixel of the glyph's mask, in page pixels
  var ON_STROKE = 1.5 * unit; // a number or arrow point this close lies on the stroke
  var NUMBER_SIZE = 12 * unit; // two numbers closer than this cover each other
  var ALONG = 18 * unit; // ink this close to a stroke is traced with it
  var TRACE_STEP = 5; // path points between two pointer moves

  function distance(a, b) {
    return Math.hypot(a.x - b.x, a.y - b.y);
  }
  function distanceToPath(point, path) {
    var best = Infinity;
    for (var i = 0; i < path.length; i++) {
      best = Math.min(best, distance(point, path[i]));
    }
    return best;
  }

  var strokes = Trace.strokes();
  var result = ['strokes ' + strokes.length];
  if (strokes.length !== expectedStrokes) {
    faults.push(strokes.length + ' strokes where the table says ' + expectedStrokes);
  }

  strokes.forEach(function (stroke, i) {
    var name = 'stroke ' + (i + 1);
    if (distanceToPath(stroke.number, stroke.path) > ON_STROKE) {
      faults.push(name + ': its number is off the stroke');
    }
    strokes.forEach(function (other, j) {
      if (j > i && distance(stroke.number, other.number) < NUMBER_SIZE) {
        faults.push(name + ': its number covers number ' + (j + 1));
      }
    });
    if (stroke.arrow.length) {
      if (distance(stroke.arrow[0], stroke.number) > ON_STROKE) {
        faults.push(name + ': its arrow does not start at its number');
      }
      if (stroke.arrow.some(function (point) { return distanceToPath(point, stroke.path) > ON_STROKE; })) {
        faults.push(name + ': its arrow leaves the stroke');
      }
    } else if (stroke.path.length > 1) {
      faults.push(name + ': no arrow');
    }
    if (!stroke.dots.some(function (dot) { return dot.own; })) {
      faults.push(name + ': no dot of its own');
    }
  });

  var ink = Trace.ink(2);
  var loose = ink.filter(function (point) {
    return !strokes.some(function (stroke) { return distanceToPath(point, stroke.path) <= ALONG; });
  });
  if (loose.length) {
    faults.push(loose.length + ' points of ink along no stroke, one at ' + Math.round(loose[0].x) + ',' +
                Math.round(loose[0].y));
  }

  function trace(stroke) {
    var points = stroke.path.filter(function (point, k) {
      return k % TRACE_STEP === 0 || k === stroke.path.length - 1;
    });
    function send(type, point) {
      canvas.dispatchEvent(new PointerEvent(type, { clientX: point.x, clientY: point.y, pointerId: 5, bubbles: true }));
    }
    send('pointerdown', points[0]);
    points.forEach(function (point) { send('pointermove', point); });
    send('pointerup', points[points.length - 1]);
  }

  strokes.forEach(function (left, i) {
    Trace.show(index);
    strokes.forEach(function (stroke, j) {
      if (j !== i) {
        trace(stroke);
      }
    });
    if (Trace.done()) {
      faults.push('a star without stroke ' + (i + 1));
    }
    trace(left);
    if (!Trace.done()) {
      faults.push('no star after every stroke (stroke ' + (i + 1) + ' last)');
    }
  });
  Trace.show(index);
  return result.concat(faults);
})
