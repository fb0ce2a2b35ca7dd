#!/usr/bin/env bash
# Makes the app's own pictures and sounds and the shared pack's files from nothing
# but Debian tools (ImageMagick with Pango, espeak-ng, sox, lame). The results are
# committed, so the build never runs this; re-run it after changing a picture or a
# text here, then look at what changed.
#
#   assets/make-assets.sh [all|cards|buttons|logo|icon|splash|loading|background|music|speech|pages]...
#
# Burmese text is drawn with Pango (Noto Sans Myanmar), which shapes the script
# correctly; ImageMagick's own text drawing would not.
set -euo pipefail
cd "$(dirname "$0")/.."

ASSETS=assets
SHARED=server_assets/source/shared_assets
EN_FONT="Comfortaa Bold"
MM_FONT="Noto Sans Myanmar Bold"

for tool in convert rsvg-convert espeak-ng sox lame fc-list; do
    command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
fonts=$(fc-list : family)
for font in "Comfortaa" "Noto Sans Myanmar"; do
    grep -q "$font" <<<"$fonts" || { echo "make-assets: font $font is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$ASSETS" "$SHARED"

# PNGs without time stamps, so that re-running changes nothing that did not change.
PNG_OPTS=(-define png:exclude-chunks=date,time -define png:compression-level=9 -depth 8)

# ---------------------------------------------------------------- picture helpers

# save_png IN OUT: a palette PNG with full alpha, a fraction of the size of a
# true-colour one and indistinguishable at the sizes these are shown.
save_png() {
    convert "$1" +dither -colors 255 "${PNG_OPTS[@]}" "$2"
}

# text OUT MARKUP [WIDTH]: Pango markup rendered on a transparent canvas, trimmed.
text() {
    local out=$1 markup=$2 width=${3:-}
    convert -background none -density 72 -define pango:align=center ${width:+-size "${width}x"} \
        pango:"$markup" -trim +repage "$out"
}

# outline IN OUT COLOR RADIUS: puts a rounded border of COLOR around the shape.
outline() {
    local in=$1 out=$2 color=$3 radius=$4
    convert "$in" -bordercolor none -border "$radius" \
        \( +clone -alpha extract -morphology Dilate "Disk:$radius" -background "$color" -alpha shape \) \
        +swap -background none -compose over -layers merge +repage "$out"
}

# shadow IN OUT [OPACITY] [BLUR] [DY]: a soft drop shadow under the shape.
shadow() {
    local in=$1 out=$2 opacity=${3:-35} blur=${4:-4} dy=${5:-4}
    convert "$in" \( +clone -background "#1a2a3a" -shadow "${opacity}x${blur}+0+${dy}" \) +swap \
        -background none -layers merge +repage "$out"
}

# round_button OUT SIZE TOP BOTTOM MVG: a glossy round button with a white ring and
# a white glyph drawn by MVG in a 220x220 frame, scaled to SIZE.
round_button() {
    local out=$1 size=$2 top=$3 bottom=$4 glyph=$5
    convert -size 220x220 xc:none \
        \( -size 220x220 xc:none -fill "#00000055" -draw "circle 110,116 110,12" -blur 0x5 \) -composite \
        \( -size 220x220 "gradient:$top-$bottom" \
           \( -size 220x220 xc:black -fill white -draw "circle 110,108 110,14" \) \
           -alpha off -compose copy_opacity -composite \) -compose over -composite \
        -fill none -stroke white -strokewidth 9 -draw "circle 110,108 110,18" \
        -stroke none -fill "#ffffff40" -draw "ellipse 110,62 62,30 0,360" \
        -draw "$glyph" \
        -resize "${size}x${size}" "$WORK/button.png"
    save_png "$WORK/button.png" "$out"
}

# ---------------------------------------------------------------- menu cards

# card_body OUT TOP BOTTOM: the rounded, shaded card on a transparent 400x400 canvas.
card_body() {
    local out=$1 top=$2 bottom=$3
    convert -size 400x400 xc:none \
        \( -size 400x400 xc:none -fill "#00000066" -draw "roundrectangle 16,18 384,392 46,46" -blur 0x7 \) \
        -composite \
        \( -size 400x400 "gradient:$top-$bottom" \
           \( -size 400x400 xc:black -fill white -draw "roundrectangle 12,8 388,384 46,46" \) \
           -alpha off -compose copy_opacity -composite \) -compose over -composite \
        -fill "#ffffff30" -draw "circle 200,146 200,30" \
        -fill "#ffffff1c" -draw "circle 52,330 52,300" -draw "circle 352,48 352,30" -draw "circle 340,300 340,288" \
        -fill none -stroke "#ffffff99" -strokewidth 4 -draw "roundrectangle 14,10 386,382 44,44" \
        "$out"
}

# card N TOP BOTTOM DARK ENGLISH BURMESE ILLUSTRATION: one menu card picture.
card() {
    local n=$1 top=$2 bottom=$3 dark=$4 english=$5 burmese=$6 art=$7
    card_body "$WORK/body$n.png" "$top" "$bottom"
    text "$WORK/en$n.png" "<span font=\"$EN_FONT 40\" foreground=\"white\">$english</span>"
    outline "$WORK/en$n.png" "$WORK/en$n-o.png" "$dark" 4
    shadow "$WORK/en$n-o.png" "$WORK/en$n-s.png" 30 2 3
    text "$WORK/mm$n.png" "<span font=\"$MM_FONT 25\" foreground=\"white\">$burmese</span>"
    outline "$WORK/mm$n.png" "$WORK/mm$n-o.png" "$dark" 3
    convert "$WORK/en$n-s.png" -resize '340x60>' "$WORK/en$n-f.png"
    convert "$WORK/mm$n-o.png" -resize '330x58>' "$WORK/mm$n-f.png"
    convert "$WORK/body$n.png" "$art" -compose over -composite \
        "$WORK/en$n-f.png" -gravity north -geometry +0+262 -composite \
        "$WORK/mm$n-f.png" -gravity north -geometry +0+318 -composite \
        "$WORK/card$n.png"
    save_png "$WORK/card$n.png" "$ASSETS/card$n.png"
}

# A small white playing card with a big letter, tilted.
letter_card() {
    local out=$1 letter=$2 font=$3 color=$4 angle=$5
    text "$WORK/letter.png" "<span font=\"$font 92\" foreground=\"$color\">$letter</span>"
    convert -size 130x170 xc:none -fill white -stroke "#ffd23f" -strokewidth 6 \
        -draw "roundrectangle 4,4 125,165 18,18" \
        \( "$WORK/letter.png" -resize '100x110>' \) -gravity center -composite \
        -background none -rotate "$angle" "$WORK/lc.png"
    shadow "$WORK/lc.png" "$out" 30 3 4
}

make_cards() {
    local sparkle="fill #fff6a8 polygon 0,-14 4,-4 14,0 4,4 0,14 -4,4 -14,0 -4,-4"

    # 1 Flashcards: two word cards, a letter of each language.
    letter_card "$WORK/c1a.png" "A" "$EN_FONT" "#f0507e" -12
    letter_card "$WORK/c1b.png" "က" "$MM_FONT" "#2f86e8" 10
    convert -size 400x400 xc:none \
        "$WORK/c1a.png" -geometry +68+50 -composite \
        "$WORK/c1b.png" -geometry +176+62 -composite \
        -draw "translate 330,70 $sparkle" -draw "translate 72,222 scale 0.7,0.7 $sparkle" \
        "$WORK/art1.png"
    card 1 "#ff8fb1" "#ef4f7d" "#b8285a" "Flashcards" "ပုံကတ်များ" "$WORK/art1.png"

    # 2 Learning books: an open book on a blue cover, with an apple above it.
    convert -size 400x400 xc:none -stroke none \
        -fill "#2f86e8" -draw "path 'M 200,246 C 160,226 110,224 62,236 L 62,112 L 200,128 L 338,112 L 338,236 C 290,224 240,226 200,246 Z'" \
        -fill white -draw "path 'M 200,236 C 165,214 115,210 72,220 L 72,98 C 115,88 165,94 200,118 Z'" \
        -fill "#f4f8ff" -draw "path 'M 200,236 C 235,214 285,210 328,220 L 328,98 C 285,88 235,94 200,118 Z'" \
        -fill none -stroke "#bcd3f2" -strokewidth 5 \
        -draw "stroke-linecap round line 92,124 180,134 line 92,148 180,158 line 92,172 180,182 line 92,196 160,202" \
        -draw "stroke-linecap round line 220,134 308,124 line 220,158 308,148 line 220,182 308,172 line 240,202 308,196" \
        -stroke "#8fb3e8" -strokewidth 3 -draw "line 200,118 200,236" \
        -stroke none -fill "#e8453c" -draw "circle 188,58 188,34" -draw "circle 212,58 212,34" -draw "circle 200,70 200,44" \
        -fill "#ffffff70" -draw "ellipse 186,48 7,10 0,360" \
        -fill "#7a4a2a" -draw "roundrectangle 197,18 203,38 3,3" \
        -fill "#39b54a" -draw "ellipse 218,26 14,7 0,360" \
        -draw "translate 330,60 $sparkle" -draw "translate 70,64 scale 0.7,0.7 $sparkle" \
        "$WORK/art2-flat.png"
    shadow "$WORK/art2-flat.png" "$WORK/art2.png" 25 3 4
    convert "$WORK/art2.png" -crop 400x400+0+0 +repage "$WORK/art2.png"
    card 2 "#ffc35f" "#ff8a2b" "#c25a0a" "Learning Books" "သင်ခန်းစာ စာအုပ်များ" "$WORK/art2.png"

    # 3 Poster learning: a pinned poster with four little pictures.
    convert -size 400x400 xc:none \
        -fill none -stroke "#6b4a2a" -strokewidth 4 -draw "line 200,30 130,62" -draw "line 200,30 270,62" \
        -stroke none -fill white -draw "roundrectangle 110,58 290,246 16,16" \
        -fill "#fff1c9" -draw "roundrectangle 122,70 278,234 10,10" \
        -fill "#e8453c" -draw "circle 160,112 160,88" \
        -fill "#39b54a" -draw "ellipse 168,86 10,5 0,360" \
        -fill "#ffc21c" -draw "polygon 240,84 247,101 266,102 251,114 256,132 240,122 224,132 229,114 214,102 233,101" \
        -fill "#2f86e8" -draw "roundrectangle 138,166 182,210 8,8" \
        -fill "#9b5de5" -draw "polygon 240,164 266,210 214,210" \
        -fill "#ff5d8f" -draw "circle 200,30 200,18" -fill "#ffffff90" -draw "circle 196,26 196,22" \
        -draw "translate 328,90 $sparkle" -draw "translate 74,200 scale 0.8,0.8 $sparkle" \
        "$WORK/art3-flat.png"
    shadow "$WORK/art3-flat.png" "$WORK/art3.png" 25 3 4
    convert "$WORK/art3.png" -crop 400x400+0+0 +repage "$WORK/art3.png"
    card 3 "#b89cf5" "#7e5bd6" "#4f2fa3" "Poster Learning" "ပိုစတာဖြင့် လေ့လာမယ်" "$WORK/art3.png"

    # 4 Colouring: three crayons fanned out over a paint splash.
    local crayon="roundrectangle -20,-70 20,80 8,8 polygon -20,-68 20,-68 0,-112"
    convert -size 400x400 xc:none \
        -fill "#ffffffd0" -draw "path 'M 120,200 C 90,150 140,120 180,138 C 200,90 270,100 268,150 C 320,150 320,220 270,226 C 250,262 170,262 150,236 C 100,246 90,214 120,200 Z'" \
        -draw "push graphic-context translate 150,170 rotate -28 fill #e8453c $crayon fill #b52a22 rectangle -20,-30 20,-14 rectangle -20,40 20,56 fill #f6d5b8 polygon -13,-80 13,-80 0,-100 fill #e8453c polygon -5,-95 5,-95 0,-112 pop graphic-context" \
        -draw "push graphic-context translate 200,158 rotate 0 fill #ffc21c $crayon fill #d99a00 rectangle -20,-30 20,-14 rectangle -20,40 20,56 fill #f6d5b8 polygon -13,-80 13,-80 0,-100 fill #ffc21c polygon -5,-95 5,-95 0,-112 pop graphic-context" \
        -draw "push graphic-context translate 250,170 rotate 28 fill #2f86e8 $crayon fill #1c5cb0 rectangle -20,-30 20,-14 rectangle -20,40 20,56 fill #f6d5b8 polygon -13,-80 13,-80 0,-100 fill #2f86e8 polygon -5,-95 5,-95 0,-112 pop graphic-context" \
        -draw "translate 330,64 $sparkle" -draw "translate 70,80 scale 0.7,0.7 $sparkle" \
        "$WORK/art4-flat.png"
    shadow "$WORK/art4-flat.png" "$WORK/art4.png" 25 3 4
    convert "$WORK/art4.png" -crop 400x400+0+0 +repage "$WORK/art4.png"
    card 4 "#6fdca8" "#22a56c" "#0f6e45" "Coloring Books" "ဆေးခြယ်စာအုပ်များ" "$WORK/art4.png"

    # 5 Songs: a pair of beamed notes and a single note.
    convert -size 400x400 xc:none -stroke none \
        -fill "#ffd23f" -draw "push graphic-context translate 128,206 rotate -22 ellipse 0,0 30,21 0,360 pop graphic-context" \
        -draw "push graphic-context translate 242,184 rotate -22 ellipse 0,0 30,21 0,360 pop graphic-context" \
        -draw "rectangle 144,76 158,202" -draw "rectangle 258,54 272,180" \
        -draw "polygon 144,76 272,54 272,92 144,114" \
        -fill white -draw "push graphic-context translate 318,236 rotate -22 ellipse 0,0 20,14 0,360 pop graphic-context" \
        -draw "rectangle 328,150 337,232" -draw "path 'M 337,150 C 352,164 366,170 358,196 C 356,180 348,174 337,172 Z'" \
        -fill "#ffffff55" -draw "push graphic-context translate 120,200 rotate -22 ellipse 0,0 10,6 0,360 pop graphic-context" \
        -draw "translate 82,80 $sparkle" -draw "translate 336,90 scale 0.7,0.7 $sparkle" \
        "$WORK/art5-flat.png"
    shadow "$WORK/art5-flat.png" "$WORK/art5.png" 25 3 4
    convert "$WORK/art5.png" -crop 400x400+0+0 +repage "$WORK/art5.png"
    card 5 "#74c2ff" "#2f86e8" "#1a5bb0" "Kids Songs" "ကလေးသီချင်းများ" "$WORK/art5.png"

    # 6 Stories: a storybook under a sleepy crescent moon and stars.
    convert -size 400x400 xc:none -stroke none \
        \( -size 400x400 xc:none -fill "#ffe27a" -draw "circle 236,96 236,36" \
           \( -size 400x400 xc:none -fill black -draw "circle 272,78 272,26" \) -compose DstOut -composite \) \
        -compose over -composite \
        -fill none -stroke "#b8860b" -strokewidth 4 -draw "stroke-linecap round path 'M 194,92 Q 202,100 210,92'" \
        -stroke none -fill "#ffb4a8" -draw "circle 206,112 206,106" \
        -fill "#fff6a8" -draw "translate 110,70 $sparkle" -draw "translate 150,34 scale 0.6,0.6 $sparkle" \
        -draw "translate 320,70 scale 0.8,0.8 $sparkle" -draw "translate 340,150 scale 0.6,0.6 $sparkle" \
        -fill "#e8453c" -draw "roundrectangle 104,148 296,250 14,14" \
        -fill white -draw "rectangle 112,236 292,246" \
        -fill "#b52a22" -draw "rectangle 104,148 126,250" \
        -fill "#ffd23f" -draw "polygon 212,168 220,188 242,189 225,202 231,223 212,211 193,223 199,202 182,189 204,188" \
        "$WORK/art6-flat.png"
    shadow "$WORK/art6-flat.png" "$WORK/art6.png" 25 3 4
    convert "$WORK/art6.png" -crop 400x400+0+0 +repage "$WORK/art6.png"
    card 6 "#7b89f0" "#3a47b8" "#232d85" "Kids Stories" "ကလေးပုံပြင်များ" "$WORK/art6.png"

    # 7 Writing: a dotted letter on lined paper, half traced, and a pencil.
    convert -size 400x400 xc:none -stroke none \
        -fill white -draw "roundrectangle 78,40 322,250 14,14" \
        -fill none -stroke "#bfe3f5" -strokewidth 3 -draw "line 92,96 308,96" -draw "line 92,220 308,220" \
        -stroke "#f7b6c8" -draw "line 92,158 308,158" \
        -stroke "#9aa8b5" -strokewidth 10 \
        -draw "stroke-linecap round stroke-linejoin round stroke-dasharray 0.1 18 path 'M 120,220 L 175,96 L 230,220 M 144,170 L 206,170'" \
        -stroke "#ef4f7d" -strokewidth 12 -draw "stroke-linecap round stroke-linejoin round path 'M 120,220 L 175,96 L 192,134'" \
        -stroke none \
        -draw "push graphic-context translate 208,158 rotate -35 scale 0.62,0.62 fill #ffc21c roundrectangle -17,-10 17,150 4,4 fill #e0a400 rectangle -6,-10 6,150 fill #ff8fb1 roundrectangle -17,140 17,176 8,8 fill #c9ced6 rectangle -17,132 17,146 fill #f6d5b8 polygon -17,-10 17,-10 0,-48 fill #333 polygon -6,-36 6,-36 0,-48 pop graphic-context" \
        -draw "translate 346,62 $sparkle" -draw "translate 54,200 scale 0.7,0.7 $sparkle" \
        "$WORK/art7-flat.png"
    shadow "$WORK/art7-flat.png" "$WORK/art7.png" 25 3 4
    convert "$WORK/art7.png" -crop 400x400+0+0 +repage "$WORK/art7.png"
    card 7 "#52d6d2" "#1fa3a0" "#0c6b69" "Writing" "စာရေးကျင့်မယ်" "$WORK/art7.png"

    # 8 Quiz game: a speech bubble with a question mark, a tick and a cross.
    text "$WORK/q.png" "<span font=\"$EN_FONT 130\" foreground=\"#e8493a\">?</span>"
    convert -size 400x400 xc:none -stroke none \
        -fill white -draw "roundrectangle 96,34 304,204 40,40" -draw "polygon 150,196 190,196 140,244" \
        "$WORK/q.png" -gravity north -geometry +0+50 -composite -gravity northwest \
        -fill "#39b54a" -draw "circle 82,214 82,180" \
        -fill none -stroke white -strokewidth 9 \
        -draw "stroke-linecap round stroke-linejoin round polyline 66,214 78,228 100,200" \
        -stroke none -fill "#ffc21c" -draw "circle 320,214 320,182" \
        -fill none -stroke white -strokewidth 9 -draw "stroke-linecap round line 308,202 332,226 line 332,202 308,226" \
        -stroke none -draw "translate 342,52 $sparkle" -draw "translate 66,70 scale 0.7,0.7 $sparkle" \
        "$WORK/art8-flat.png"
    shadow "$WORK/art8-flat.png" "$WORK/art8.png" 25 3 4
    convert "$WORK/art8.png" -crop 400x400+0+0 +repage "$WORK/art8.png"
    card 8 "#ff9585" "#e8493a" "#a8261a" "Quiz Game" "ဉာဏ်စမ်းဂိမ်း" "$WORK/art8.png"
}

# ---------------------------------------------------------------- round buttons

make_buttons() {
    local speaker="fill white stroke white stroke-width 6 stroke-linejoin round polygon 56,90 80,90 108,64 108,152 80,126 56,126"
    # Shown while the music plays: pressing it mutes.
    round_button "$ASSETS/speaker-off.png" 220 "#5fe0c0" "#14a08a" \
        "$speaker fill none stroke-width 13 stroke-linecap round path 'M 133,87 A 30,30 0 0,1 133,129' path 'M 150,70 A 54,54 0 0,1 150,146'"
    # Shown while muted: pressing it brings the music back.
    round_button "$ASSETS/speaker-on.png" 220 "#b9a4f5" "#7a5bd6" \
        "$speaker fill none stroke-width 13 stroke-linecap round line 132,90 168,126 line 168,90 132,126"
    round_button "$SHARED/close.png" 220 "#ff8a8a" "#d93636" \
        "fill none stroke white stroke-width 22 stroke-linecap round line 80,78 140,138 line 140,78 80,138"
    round_button "$SHARED/left.png" 160 "#ffc25a" "#ff8a1f" \
        "fill none stroke white stroke-width 22 stroke-linecap round stroke-linejoin round line 146,108 80,108 polyline 110,76 76,108 110,140"
}

# ---------------------------------------------------------------- the owl

# owl OUT [EYES]: Brimble's owl with a graduation cap on a transparent 300x320
# canvas. EYES is "open" (default) or "closed" (for blinking).
owl() {
    local out=$1 eyes=${2:-open}
    local eye_draw
    if [ "$eyes" = closed ]; then
        eye_draw="fill none stroke #5a3a22 stroke-width 7 stroke-linecap round path 'M -52,-30 Q -35,-16 -18,-30' path 'M 18,-30 Q 35,-16 52,-30' stroke none"
    else
        eye_draw="fill white circle -35,-32 -35,-2 circle 35,-32 35,-2 fill #2b1d14 circle -30,-28 -30,-12 circle 30,-28 30,-12 fill white circle -25,-34 -25,-29 circle 35,-34 35,-29"
    fi
    convert -size 300x320 xc:none -stroke none -draw "translate 150,176
        fill #6e4128 polygon -74,-60 -40,-84 -86,-118 polygon 74,-60 40,-84 86,-118
        fill #8d5a3b ellipse 0,0 88,104 0,360
        push graphic-context translate -84,26 rotate 14 fill #6e4128 ellipse 0,0 24,56 0,360 pop graphic-context
        push graphic-context translate 84,26 rotate -14 fill #6e4128 ellipse 0,0 24,56 0,360 pop graphic-context
        fill #f6dfba ellipse 0,40 58,60 0,360
        fill none stroke #e2c08f stroke-width 5 stroke-linecap round
        path 'M -22,30 Q -14,38 -6,30' path 'M 6,30 Q 14,38 22,30' path 'M -12,54 Q -4,62 4,54' path 'M 14,54 Q 22,62 30,54' path 'M -34,54 Q -26,62 -18,54'
        stroke none fill #f6dfba circle -35,-32 -35,8 circle 35,-32 35,8
        $eye_draw
        fill #ff9f1c polygon -13,-6 13,-6 0,16
        fill #ff8fa3 circle -62,2 -62,12 circle 62,2 62,12
        fill #ff9f1c ellipse -28,102 18,9 0,360 ellipse 28,102 18,9 0,360
        fill #27315e polygon -74,-112 0,-140 74,-112 0,-86
        fill #1c2447 polygon -40,-104 40,-104 40,-86 0,-74 -40,-86
        fill none stroke #ffd23f stroke-width 5 stroke-linecap round path 'M 0,-112 Q 46,-112 54,-84'
        stroke none fill #ffd23f circle 54,-80 54,-72" \
        "$out"
}

# ---------------------------------------------------------------- logo

# logo_words OUT: "Brimble" in rainbow letters over "Education" and a Burmese
# line, each with a white rim.
logo_words() {
    local out=$1
    local colours=("#ef4f7d" "#ff8a1f" "#f5b700" "#22a56c" "#1fa3a0" "#2f86e8" "#7e5bd6")
    local word="Brimble" markup="" i
    for ((i = 0; i < ${#word}; i++)); do
        markup+="<span foreground=\"${colours[i]}\">${word:i:1}</span>"
    done
    text "$WORK/logo-brimble.png" "<span font=\"$EN_FONT 118\">$markup</span>"
    outline "$WORK/logo-brimble.png" "$WORK/logo-brimble-o.png" white 9
    text "$WORK/logo-edu.png" "<span font=\"$EN_FONT 54\" foreground=\"#137f7c\">Education</span>"
    outline "$WORK/logo-edu.png" "$WORK/logo-edu-o.png" white 7
    text "$WORK/logo-mm.png" "<span font=\"$MM_FONT 30\" foreground=\"#e8662a\">ပျော်ရွှင်စွာ လေ့လာကြမယ်</span>"
    outline "$WORK/logo-mm.png" "$WORK/logo-mm-o.png" white 6

    convert "$WORK/logo-brimble-o.png" \( "$WORK/logo-edu-o.png" -bordercolor none -border 0x4 \) \
        "$WORK/logo-mm-o.png" -background none -gravity center -append "$out"
}

make_logo() {
    owl "$WORK/logo-owl.png"
    outline "$WORK/logo-owl.png" "$WORK/logo-owl-o.png" white 8
    convert "$WORK/logo-owl-o.png" -trim +repage -resize x250 "$WORK/logo-owl-r.png"

    logo_words "$WORK/logo-words.png"
    convert "$WORK/logo-owl-r.png" -bordercolor none -border 12x0 \
        \( "$WORK/logo-words.png" -resize x280 \) -background none -gravity center +append "$WORK/logo-flat.png"
    shadow "$WORK/logo-flat.png" "$WORK/logo-shadow.png" 30 4 5
    convert "$WORK/logo-shadow.png" -trim +repage -resize 800x "$WORK/logo.png"
    save_png "$WORK/logo.png" "$SHARED/main-logo.png"
}

# ---------------------------------------------------------------- app icon

# The owl of the logo on a rounded sky tile, as the hicolor theme's scalable icon and
# PNGs at the usual sizes (rsvg-convert). The owl is the same drawing as owl() above.
ICON_ID=org.brimble.Education
make_icon() {
    local dir=dist/icons
    mkdir -p "$dir"
    cat >"$dir/$ICON_ID.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#9bdcff"/>
      <stop offset="1" stop-color="#3f9de6"/>
    </linearGradient>
  </defs>
  <rect x="12" y="12" width="232" height="232" rx="52" fill="url(#sky)"/>
  <rect x="12" y="12" width="232" height="232" rx="52" fill="none" stroke="#ffffff" stroke-width="6"/>
  <ellipse cx="128" cy="226" rx="86" ry="14" fill="#2a6fb0" opacity="0.35"/>
  <g transform="translate(128 142) scale(0.8)">
    <g fill="#6e4128">
      <polygon points="-74,-60 -40,-84 -86,-118"/>
      <polygon points="74,-60 40,-84 86,-118"/>
    </g>
    <ellipse cx="0" cy="0" rx="88" ry="104" fill="#8d5a3b"/>
    <ellipse cx="0" cy="0" rx="24" ry="56" fill="#6e4128" transform="translate(-84 26) rotate(14)"/>
    <ellipse cx="0" cy="0" rx="24" ry="56" fill="#6e4128" transform="translate(84 26) rotate(-14)"/>
    <ellipse cx="0" cy="40" rx="58" ry="60" fill="#f6dfba"/>
    <g fill="none" stroke="#e2c08f" stroke-width="5" stroke-linecap="round">
      <path d="M -22,30 Q -14,38 -6,30"/><path d="M 6,30 Q 14,38 22,30"/>
      <path d="M -12,54 Q -4,62 4,54"/><path d="M 14,54 Q 22,62 30,54"/><path d="M -34,54 Q -26,62 -18,54"/>
    </g>
    <circle cx="-35" cy="-32" r="40" fill="#f6dfba"/>
    <circle cx="35" cy="-32" r="40" fill="#f6dfba"/>
    <circle cx="-35" cy="-32" r="30" fill="#ffffff"/>
    <circle cx="35" cy="-32" r="30" fill="#ffffff"/>
    <circle cx="-30" cy="-28" r="16" fill="#2b1d14"/>
    <circle cx="30" cy="-28" r="16" fill="#2b1d14"/>
    <circle cx="-25" cy="-34" r="5" fill="#ffffff"/>
    <circle cx="35" cy="-34" r="5" fill="#ffffff"/>
    <polygon points="-13,-6 13,-6 0,16" fill="#ff9f1c"/>
    <circle cx="-62" cy="2" r="10" fill="#ff8fa3"/>
    <circle cx="62" cy="2" r="10" fill="#ff8fa3"/>
    <ellipse cx="-28" cy="102" rx="18" ry="9" fill="#ff9f1c"/>
    <ellipse cx="28" cy="102" rx="18" ry="9" fill="#ff9f1c"/>
    <polygon points="-74,-112 0,-140 74,-112 0,-86" fill="#27315e"/>
    <polygon points="-40,-104 40,-104 40,-86 0,-74 -40,-86" fill="#1c2447"/>
    <path d="M 0,-112 Q 46,-112 54,-84" fill="none" stroke="#ffd23f" stroke-width="5" stroke-linecap="round"/>
    <circle cx="54" cy="-80" r="8" fill="#ffd23f"/>
  </g>
</svg>
SVG
    local size
    for size in 16 22 24 32 48 64 128 256 512; do
        rsvg-convert -w "$size" -h "$size" "$dir/$ICON_ID.svg" -o "$WORK/icon.png"
        convert "$WORK/icon.png" "${PNG_OPTS[@]}" "$dir/$ICON_ID-$size.png"
    done
}

# ---------------------------------------------------------------- animation helpers

# calc EXPR: floating-point arithmetic (awk), rounded to two places.
calc() {
    awk "BEGIN { pi = atan2(0, -1); printf \"%.2f\", $1 }"
}

# make_gif OUT DELAY COLOURS FRAME...: one shared palette without dithering (flat
# colours compress well and do not crawl from frame to frame), looping forever.
# Opaque frames store only what changed; frames with transparent parts are stored
# whole and cleared after showing, since a transparent pixel cannot erase the
# frame before it.
make_gif() {
    local out=$1 delay=$2 colours=$3
    shift 3
    convert "$@" +append +dither -colors "$colours" -unique-colors "$WORK/palette.png"
    if [ "$(convert "$1" -format '%[opaque]' info:)" = true ]; then
        convert -delay "$delay" "$@" +dither -remap "$WORK/palette.png" -layers Optimize -loop 0 "$out"
    else
        convert -delay "$delay" -dispose Background "$@" +dither -remap "$WORK/palette.png" -loop 0 "$out"
    fi
}

# sun_face X Y R ANGLE: MVG for a smiling sun whose twelve rays are turned by ANGLE.
sun_mvg() {
    local x=$1 y=$2 r=$3 angle=$4
    local ray="polygon -12,-$((r + 12)) 12,-$((r + 12)) 0,-$((r + 40))"
    local rays="" a
    for ((a = 0; a < 360; a += 30)); do
        rays+="push graphic-context rotate $a $ray pop graphic-context "
    done
    echo "push graphic-context translate $x,$y
        push graphic-context rotate $angle fill #ffc21c $rays pop graphic-context
        fill #ffe066 circle 0,0 0,$r fill #fff0a0 circle -$((r / 3)),-$((r / 3)) -$((r / 3)),-$((r / 6))
        fill #5a3a22 circle -$((r / 3)),-$((r / 8)) -$((r / 3)),-$((r / 8 - 6))
        circle $((r / 3)),-$((r / 8)) $((r / 3)),-$((r / 8 - 6))
        fill #ff9b8a circle -$((r / 2)),$((r / 5)) -$((r / 2)),$((r / 5 + 7)) circle $((r / 2)),$((r / 5)) $((r / 2)),$((r / 5 + 7))
        fill none stroke #5a3a22 stroke-width 5 stroke-linecap round
        path 'M -$((r / 3)),$((r / 4)) Q 0,$((r / 2 + 6)) $((r / 3)),$((r / 4))' stroke none
        pop graphic-context"
}

# cloud_mvg X Y: a puffy white cloud.
cloud_mvg() {
    echo "push graphic-context translate $1,$2 fill white
        circle -50,10 -50,40 circle 0,-8 0,38 circle 48,8 48,36 roundrectangle -80,4 80,40 20,20
        pop graphic-context"
}

# bubble OUT TEXT FONT COLOUR: a letter in a round white bubble (for the splash).
bubble() {
    local out=$1 letter=$2 font=$3 colour=$4
    text "$WORK/bubble-letter.png" "<span font=\"$font 54\" foreground=\"$colour\">$letter</span>"
    convert -size 100x100 xc:none -fill white -stroke "$colour" -strokewidth 5 -draw "circle 50,50 50,6" \
        \( "$WORK/bubble-letter.png" -resize '60x60>' \) -gravity center -composite "$out"
}

# ---------------------------------------------------------------- splash picture

make_splash() {
    owl "$WORK/owl-open.png" open
    owl "$WORK/owl-closed.png" closed
    convert "$WORK/owl-open.png" -resize 70% "$WORK/owl-open-s.png"
    convert "$WORK/owl-closed.png" -resize 70% "$WORK/owl-closed-s.png"
    bubble "$WORK/b1.png" "A" "$EN_FONT" "#ef4f7d"
    bubble "$WORK/b2.png" "က" "$MM_FONT" "#2f86e8"
    bubble "$WORK/b3.png" "1" "$EN_FONT" "#22a56c"
    bubble "$WORK/b4.png" "၁" "$MM_FONT" "#ff8a1f"
    local words="$WORK/splash-title.png"
    logo_words "$WORK/splash-words.png"
    shadow "$WORK/splash-words.png" "$WORK/splash-words-s.png" 30 4 5
    convert "$WORK/splash-words-s.png" -resize 330x "$words"

    # The static scene: sky, hills, flowers and an open book for the owl to stand on.
    local flowers="" fx
    for fx in 70:430:#ff8fb1 150:470:#ffd23f 820:440:#ff8fb1 900:480:#b89cf5 760:500:#ffd23f 40:500:#b89cf5; do
        IFS=: read -r x y c <<<"$fx"
        flowers+="fill #3e9e4a rectangle $((x - 2)),$y $((x + 2)),$((y + 22)) fill $c circle $((x - 8)),$y $((x - 8)),$((y - 7)) circle $((x + 8)),$y $((x + 8)),$((y - 7)) circle $x,$((y - 8)) $x,$((y - 15)) circle $x,$((y + 8)) $x,$((y + 1)) fill #fff3b0 circle $x,$y $x,$((y - 5)) "
    done
    convert -size 960x540 xc:"#bfe9ff" -stroke none \
        -fill "#d6f2ff" -draw "ellipse 480,400 620,260 0,360" \
        -fill "#a5e08e" -draw "ellipse 220,560 420,200 0,360" \
        -fill "#94d77c" -draw "ellipse 780,580 440,220 0,360" \
        -fill "#7cc966" -draw "ellipse 480,660 760,200 0,360" \
        -draw "$flowers" \
        -fill "#2f86e8" -draw "path 'M 480,468 C 440,450 380,448 330,456 L 330,410 L 480,420 L 630,410 L 630,456 C 580,448 520,450 480,468 Z'" \
        -fill white -draw "path 'M 480,460 C 445,440 390,436 340,444 L 340,398 C 390,390 445,394 480,414 Z'" \
        -fill "#f4f8ff" -draw "path 'M 480,460 C 515,440 570,436 620,444 L 620,398 C 570,390 515,394 480,414 Z'" \
        "$WORK/splash-scene.png"

    local frames=() i
    for ((i = 0; i < 12; i++)); do
        local t hop cloud sun_y owl_img b1 b2 b3 b4
        t=$(calc "$i / 12")
        hop=$(calc "int(-34 * sin(pi * $t * 2) ^ 2)")
        cloud=$(calc "int(14 * sin(2 * pi * $t))")
        sun_y=$(calc "int(118 + 6 * sin(2 * pi * $t))")
        b1=$(calc "int(10 * sin(2 * pi * ($t + 0.00)))")
        b2=$(calc "int(10 * sin(2 * pi * ($t + 0.25)))")
        b3=$(calc "int(10 * sin(2 * pi * ($t + 0.50)))")
        b4=$(calc "int(10 * sin(2 * pi * ($t + 0.75)))")
        owl_img="$WORK/owl-open-s.png"
        [ "$i" -eq 8 ] && owl_img="$WORK/owl-closed-s.png"
        convert "$WORK/splash-scene.png" \
            -draw "$(sun_mvg 820 "${sun_y%.*}" 58 $((i * 30 / 12)))" \
            -draw "$(cloud_mvg $((150 + ${cloud%.*})) 90)" -draw "$(cloud_mvg $((96 - ${cloud%.*})) 230)" \
            "$words" -gravity north -geometry +0+10 -composite -gravity northwest \
            "$owl_img" -geometry "+375+$((194 + ${hop%.*}))" -composite \
            "$WORK/b1.png" -geometry "+180+$((250 + ${b1%.*}))" -composite \
            "$WORK/b2.png" -geometry "+270+$((180 + ${b2%.*}))" -composite \
            "$WORK/b3.png" -geometry "+590+$((180 + ${b3%.*}))" -composite \
            "$WORK/b4.png" -geometry "+680+$((250 + ${b4%.*}))" -composite \
            "$WORK/splash-$i.png"
        frames+=("$WORK/splash-$i.png")
    done
    make_gif "$ASSETS/main.gif" 10 192 "${frames[@]}"
}

# ---------------------------------------------------------------- download dialog pictures

# The dialog card is white: the pictures are drawn on white and white is made
# transparent, so their soft edges blend into the card.
white_to_clear() {
    convert "$1" -fill none -draw "color 0,0 floodfill" -fuzz 0 "$2"
}

make_loading() {
    local frames=() i
    # load_start: a spinning beach ball bouncing over its shadow, and three dots.
    for ((i = 0; i < 16; i++)); do
        local t height squash_x squash_y cy spin shadow_rx dots="" d
        t=$(calc "$i / 16")
        height=$(calc "int(110 * (1 - (2 * $t - 1) ^ 2))")
        # Squashed a little while touching the ground.
        squash_x=1; squash_y=1
        if [ "$i" -eq 0 ]; then squash_x=1.14; squash_y=0.86; fi
        cy=$((196 - ${height%.*}))
        spin=$((i * 360 / 16))
        shadow_rx=$(calc "int(46 - ${height%.*} / 5)")
        for d in 0 1 2; do
            local colour="#d7dde6"
            [ $(((i / 4) % 4)) -gt "$d" ] && colour="#1fa3a0"
            dots+="fill $colour circle $((126 + d * 24)),280 $((126 + d * 24)),272 "
        done
        convert -size 300x300 xc:white -stroke none \
            -fill "#e3e8ee" -draw "ellipse 150,252 ${shadow_rx%.*},10 0,360" \
            -draw "push graphic-context translate 150,$((cy + 50)) scale $squash_x,$squash_y translate 0,-50 rotate $spin
                fill #2f86e8 circle 0,0 0,54
                fill #ffd23f ellipse 0,0 34,54 0,360
                fill #ef4f7d ellipse 0,0 14,54 0,360
                fill white circle 0,0 0,9
                pop graphic-context" \
            -fill "#ffffff90" -draw "ellipse 132,$((cy - 22)) 14,9 0,360" \
            -draw "$dots" \
            "$WORK/ls-$i.png"
        white_to_clear "$WORK/ls-$i.png" "$WORK/ls-$i-t.png"
        frames+=("$WORK/ls-$i-t.png")
    done
    make_gif "$ASSETS/load_start.gif" 5 64 "${frames[@]}"

    # load_finished: a green badge with a tick pops up in a burst of stars and
    # confetti, then rests (long last frame).
    frames=()
    local scales=(0.2 0.55 0.9 1.15 1.08 1.0 0.97 1.0 1.0 1.0 1.0 1.0)
    for ((i = 0; i < 12; i++)); do
        local scale=${scales[i]} burst="" k radius
        radius=$(calc "int(40 + $i * 12 > 96 ? 96 : 40 + $i * 12)")
        if [ "$i" -ge 2 ] && [ "$i" -lt 10 ]; then
            local confetti=("#ef4f7d" "#ffd23f" "#2f86e8" "#ff8a1f" "#7e5bd6" "#22a56c" "#ef4f7d" "#ffd23f")
            for ((k = 0; k < 8; k++)); do
                local ang px py
                ang=$(calc "$k * pi / 4 + pi / 8")
                px=$(calc "int(150 + ($radius + 30) * cos($ang))")
                py=$(calc "int(150 + ($radius + 30) * sin($ang))")
                burst+="fill ${confetti[k]} circle ${px%.*},${py%.*} $((${px%.*} + 7)),${py%.*} "
            done
        fi
        if [ "$i" -ge 2 ]; then
            for ((k = 0; k < 4; k++)); do
                local ang px py
                ang=$(calc "$k * pi / 2 + pi / 4 * ($i % 2)")
                px=$(calc "int(150 + ($radius + 10) * cos($ang))")
                py=$(calc "int(150 + ($radius + 10) * sin($ang))")
                burst+="push graphic-context translate ${px%.*},${py%.*} fill #ffc21c polygon 0,-16 5,-5 16,0 5,5 0,16 -5,5 -16,0 -5,-5 pop graphic-context "
            done
        fi
        convert -size 300x300 xc:white -stroke none -draw "$burst" \
            -draw "push graphic-context translate 150,150 scale $scale,$scale
                fill #c8f0d8 circle 0,0 0,92
                fill #22b573 circle 0,0 0,76
                fill #4fd08f circle -18,-24 -18,-4
                fill none stroke white stroke-width 20 stroke-linecap round stroke-linejoin round
                polyline -34,2 -8,28 38,-24
                pop graphic-context" \
            "$WORK/lf-$i.png"
        white_to_clear "$WORK/lf-$i.png" "$WORK/lf-$i-t.png"
        frames+=("$WORK/lf-$i-t.png")
    done
    make_gif "$WORK/lf.gif" 6 64 "${frames[@]}"
    # Hold the last frame so the pop plays about once while the dialog shows it.
    convert "$WORK/lf.gif" \( -clone 11 -set delay 300 \) -delete 11 -loop 0 "$ASSETS/load_finished.gif"
}

# ---------------------------------------------------------------- home background

# A soft landscape. The home screen puts the logo at the top left, the buttons at
# the right and the menu over most of the rest, so the life is in the top band and
# the left column: sun, clouds, birds, a tree with the owl and a butterfly.
make_background() {
    owl "$WORK/bg-owl-open.png" open
    owl "$WORK/bg-owl-closed.png" closed
    convert "$WORK/bg-owl-open.png" -resize 36% "$WORK/bg-owl-open-s.png"
    convert "$WORK/bg-owl-closed.png" -resize 36% "$WORK/bg-owl-closed-s.png"

    local flowers="" fx
    for fx in 40:470:#ff8fb1 96:500:#ffd23f 200:488:#b89cf5 236:520:#ff8fb1 20:520:#ffd23f 320:505:#ffd23f \
        520:515:#ff8fb1 700:500:#b89cf5 880:512:#ffd23f 940:490:#ff8fb1; do
        IFS=: read -r x y c <<<"$fx"
        flowers+="fill #4aa84e rectangle $((x - 1)),$y $((x + 1)),$((y + 16)) fill $c circle $((x - 6)),$y $((x - 6)),$((y - 5)) circle $((x + 6)),$y $((x + 6)),$((y - 5)) circle $x,$((y - 6)) $x,$((y - 11)) circle $x,$((y + 6)) $x,$((y + 1)) fill #fff3b0 circle $x,$y $x,$((y - 4)) "
    done
    convert -size 960x540 gradient:"#9fdcff-#e6f7ff" -stroke none \
        -fill "#ffffff30" -draw "ellipse 480,380 700,120 0,360" \
        -fill "#c6ebb2" -draw "path 'M 0,330 C 120,280 240,290 360,320 C 480,350 600,280 740,290 C 840,298 900,320 960,310 L 960,540 L 0,540 Z'" \
        -fill "#a9df8e" -draw "path 'M 0,390 C 160,350 300,360 460,392 C 620,420 760,370 960,380 L 960,540 L 0,540 Z'" \
        -fill "#8fd374" -draw "path 'M 0,450 C 200,420 400,430 560,452 C 720,470 860,440 960,446 L 960,540 L 0,540 Z'" \
        -fill "#8a5a3a" -draw "path 'M 112,470 C 118,420 116,380 108,330 L 132,330 C 126,380 128,420 140,470 Z'" \
        -draw "path 'M 118,384 C 100,370 88,364 70,362 L 72,352 C 92,354 108,362 124,374 Z'" \
        -fill "#5cb85c" -draw "circle 120,270 120,206 circle 70,300 70,252 circle 172,300 172,252 circle 100,330 100,290 circle 150,330 150,290" \
        -fill "#6cc96a" -draw "circle 104,252 104,216 circle 150,270 150,236 circle 80,292 80,266" \
        -fill "#e8453c" -draw "circle 92,300 92,292 circle 150,318 150,310 circle 130,262 130,254 circle 176,290 176,282" \
        -draw "$flowers" \
        "$WORK/bg-scene.png"

    local frames=() i
    for ((i = 0; i < 16; i++)); do
        local t c1 c2 c3 glow by wing owl_img bx bfy flap
        t=$(calc "$i / 16")
        c1=$(calc "int(18 * sin(2 * pi * $t))")
        c2=$(calc "int(-14 * sin(2 * pi * $t))")
        c3=$(calc "int(10 * cos(2 * pi * $t))")
        glow=$(calc "int(70 + 8 * sin(2 * pi * $t))")
        by=$(calc "int(4 * sin(4 * pi * $t))")
        wing=$(( i % 2 == 0 ? 8 : -4 ))
        bx=$(calc "int(212 + 26 * sin(2 * pi * $t))")
        bfy=$(calc "int(410 + 14 * sin(4 * pi * $t))")
        flap=1.0
        [ $((i % 2)) -eq 1 ] && flap=0.35
        owl_img="$WORK/bg-owl-open-s.png"
        [ "$i" -eq 12 ] && owl_img="$WORK/bg-owl-closed-s.png"
        convert "$WORK/bg-scene.png" -stroke none \
            -fill "#fff7c855" -draw "circle 560,70 560,$((70 - ${glow%.*}))" \
            -fill "#fff2a8" -draw "circle 560,70 560,24" \
            -draw "$(cloud_mvg $((380 + ${c1%.*})) 58)" \
            -draw "$(cloud_mvg $((770 + ${c2%.*})) 40)" \
            -draw "$(cloud_mvg $((60 + ${c3%.*})) 150)" \
            -fill none -stroke "#4a5a6a" -strokewidth 4 \
            -draw "stroke-linecap round stroke-linejoin round polyline 640,$((96 + ${by%.*})) 650,$((96 + ${by%.*} - wing)) 660,$((96 + ${by%.*}))  polyline 660,$((96 + ${by%.*})) 670,$((96 + ${by%.*} - wing)) 680,$((96 + ${by%.*}))" \
            -draw "stroke-linecap round stroke-linejoin round polyline 690,$((72 - ${by%.*})) 698,$((72 - ${by%.*} + wing)) 706,$((72 - ${by%.*}))  polyline 706,$((72 - ${by%.*})) 714,$((72 - ${by%.*} + wing)) 722,$((72 - ${by%.*}))" \
            -stroke none \
            "$owl_img" -geometry +32+254 -composite \
            -draw "push graphic-context translate ${bx%.*},${bfy%.*}
                push graphic-context scale $flap,1
                fill #ff6f9c ellipse -11,-7 11,9 0,360 ellipse 11,-7 11,9 0,360
                fill #ffb14a ellipse -8,7 8,7 0,360 ellipse 8,7 8,7 0,360
                fill #ffffffa0 circle -12,-8 -12,-4 circle 12,-8 12,-4
                pop graphic-context
                fill #5a3a22 ellipse 0,0 2,9 0,360
                pop graphic-context" \
            "$WORK/bg-$i.png"
        frames+=("$WORK/bg-$i.png")
    done
    make_gif "$SHARED/bg.gif" 15 128 "${frames[@]}"
}

# ---------------------------------------------------------------- music

RATE=44100

# semitones NOTE: a note name (C4, F#5, Bb3) as semitones from A4, as sox wants it.
semitones() {
    local name=$1 pc octave
    case ${name:0:1} in
        C) pc=0 ;; D) pc=2 ;; E) pc=4 ;; F) pc=5 ;; G) pc=7 ;; A) pc=9 ;; B) pc=11 ;;
        *) echo "make-assets: bad note $name" >&2; exit 1 ;;
    esac
    case ${name:1:1} in
        "#") pc=$((pc + 1)); octave=${name:2} ;;
        b) pc=$((pc - 1)); octave=${name:2} ;;
        *) octave=${name:1} ;;
    esac
    echo $((12 * (octave + 1) + pc - 69))
}

# track OUT BPM VOICE NOTE:BEATS...: one voice of a tune. VOICE is "pluck" (a
# plucked string), "bass" (a round low sine), "pad" (a soft sustained sine),
# "flute" (a sine with a gentle swell) or "tick" (a short noise tap; its note
# names are ignored). R is a rest.
track() {
    local out=$1 bpm=$2 voice=$3
    shift 3
    local parts=() k=0 token note beats dur
    for token in "$@"; do
        note=${token%%:*}
        beats=${token#*:}
        dur=$(calc "$beats * 60 / $bpm")
        local part="$WORK/note-$k.wav"
        if [ "$note" = R ]; then
            sox -R -n -r $RATE -c 1 "$part" trim 0 "$dur"
        else
            case $voice in
                pluck) sox -R -n -r $RATE -c 1 "$part" synth "$dur" pluck "%$(semitones "$note")" fade q 0.002 "$dur" 0.05 ;;
                bass) sox -R -n -r $RATE -c 1 "$part" synth "$dur" sine "%$(semitones "$note")" fade q 0.01 "$dur" "$(calc "$dur * 0.6")" ;;
                pad) sox -R -n -r $RATE -c 1 "$part" synth "$dur" sine "%$(semitones "$note")" fade h "$(calc "$dur * 0.3")" "$dur" "$(calc "$dur * 0.3")" ;;
                flute) sox -R -n -r $RATE -c 1 "$part" synth "$dur" sine "%$(semitones "$note")" tremolo 5 12 fade h 0.06 "$dur" 0.2 ;;
                tick) sox -R -n -r $RATE -c 1 "$part" synth 0.04 noise highpass 5000 fade q 0.001 0.04 0.035 pad 0 "$(calc "$dur - 0.04")" ;;
            esac
        fi
        parts+=("$part")
        k=$((k + 1))
    done
    sox -R "${parts[@]}" "$out"
    rm -f "${parts[@]}"
}

# to_mp3 IN OUT: mono, 64 kbit/s, without tags.
to_mp3() {
    lame --quiet -m m -b 64 --noreplaygain "$1" "$2"
}

make_music() {
    # The splash tune: 8 bars at 120 beats a minute (16 s), cheerful and looping.
    local bpm=120
    track "$WORK/m-melody.wav" $bpm pluck \
        C5:0.5 E5:0.5 G5:0.5 E5:0.5 C6:1 G5:1 \
        B4:0.5 D5:0.5 G5:0.5 D5:0.5 B5:1 G5:1 \
        A4:0.5 C5:0.5 E5:0.5 C5:0.5 A5:1 E5:1 \
        F5:0.5 E5:0.5 D5:0.5 C5:0.5 D5:2 \
        E5:1 G5:0.5 G5:0.5 A5:1 G5:1 \
        F5:1 A5:0.5 A5:0.5 C6:1 A5:1 \
        G5:0.5 F5:0.5 E5:0.5 D5:0.5 B4:1 D5:1 \
        C5:1 G4:1 C5:2
    track "$WORK/m-bass.wav" $bpm bass \
        C3:1 G3:1 C3:1 G3:1  G2:1 D3:1 G2:1 D3:1  A2:1 E3:1 A2:1 E3:1  F2:1 C3:1 G2:1 D3:1 \
        C3:1 G3:1 C3:1 G3:1  F2:1 C3:1 F2:1 C3:1  G2:1 D3:1 G2:1 D3:1  C3:1 G3:1 C3:2
    track "$WORK/m-chord1.wav" $bpm pad E4:4 D4:4 C4:4 C4:2 B3:2 E4:4 C4:4 D4:4 E4:4
    track "$WORK/m-chord2.wav" $bpm pad G4:4 G4:4 E4:4 F4:2 D4:2 G4:4 F4:4 G4:4 G4:4
    local ticks=() i
    for ((i = 0; i < 32; i++)); do ticks+=(X:1); done
    track "$WORK/m-tick.wav" $bpm tick "${ticks[@]}"
    sox -V1 -R -G -m -v 0.9 "$WORK/m-melody.wav" -v 0.55 "$WORK/m-bass.wav" -v 0.16 "$WORK/m-chord1.wav" \
        -v 0.16 "$WORK/m-chord2.wav" -v 0.12 "$WORK/m-tick.wav" "$WORK/main.wav" \
        reverb 25 50 60 trim 0 16 gain -n -1.5
    to_mp3 "$WORK/main.wav" "$ASSETS/main.mp3"

    # The home background: 10 calm bars at 80 beats a minute (30 s), arpeggios
    # under a soft tune, quiet enough to talk over.
    bpm=80
    local arp=() chord
    for chord in "C3 G3 C4 E4" "A2 E3 A3 C4" "F2 C3 F3 A3" "G2 D3 G3 B3" "C3 G3 C4 E4" \
        "A2 E3 A3 C4" "D3 A3 D4 F4" "G2 D3 G3 B3" "F2 C3 F3 A3" "C3 G3 C4 E4"; do
        read -r n1 n2 n3 n4 <<<"$chord"
        arp+=("$n1:0.5" "$n2:0.5" "$n3:0.5" "$n4:0.5" "$n3:0.5" "$n2:0.5" "$n3:0.5" "$n4:0.5")
    done
    track "$WORK/b-arp.wav" $bpm pluck "${arp[@]}"
    track "$WORK/b-tune.wav" $bpm flute \
        E5:2 G5:2  A5:3 G5:1  F5:2 A5:1 G5:1  D5:4 \
        E5:2 C5:2  E5:3 D5:1  F5:2 E5:1 D5:1  G4:2 B4:2 \
        A4:2 C5:1 D5:1  C5:4
    track "$WORK/b-pad1.wav" $bpm pad C4:4 C4:4 C4:4 B3:4 C4:4 C4:4 D4:4 B3:4 C4:4 C4:4
    track "$WORK/b-pad2.wav" $bpm pad E4:4 E4:4 F4:4 D4:4 E4:4 E4:4 F4:4 D4:4 A4:4 G4:4
    sox -V1 -R -G -m -v 0.7 "$WORK/b-arp.wav" -v 0.35 "$WORK/b-tune.wav" -v 0.18 "$WORK/b-pad1.wav" \
        -v 0.18 "$WORK/b-pad2.wav" "$WORK/bg.wav" reverb 50 50 80 trim 0 30 gain -n -3
    to_mp3 "$WORK/bg.wav" "$SHARED/bgmusic.mp3"
}

# ---------------------------------------------------------------- speech

# trim_silence IN OUT: without the silence the voice leaves at both ends.
trim_silence() {
    sox -R "$1" "$2" silence 1 0.02 0.3% reverse silence 1 0.02 0.3% reverse
}

# speak_mm OUT TEXT: Burmese speech. espeak-ng's Burmese voice aborts on some long
# runs of text, so each space-separated phrase is spoken on its own and the phrases
# are joined with short pauses (longer after a sentence mark).
speak_mm() {
    local out=$1 phrase parts=() k=0
    sox -R -n -r 22050 -c 1 "$WORK/mm-short.wav" trim 0 0.12
    sox -R -n -r 22050 -c 1 "$WORK/mm-long.wav" trim 0 0.45
    for phrase in $2; do
        espeak-ng -v my -s 125 -p 55 -w "$WORK/mm-raw.wav" "$phrase"
        trim_silence "$WORK/mm-raw.wav" "$WORK/mm-$k.wav"
        parts+=("$WORK/mm-$k.wav")
        case $phrase in
            *။ | *! | *၊) parts+=("$WORK/mm-long.wav") ;;
            *) parts+=("$WORK/mm-short.wav") ;;
        esac
        k=$((k + 1))
    done
    sox -R "${parts[@]}" "$out"
}

# say OUT ENGLISH [BURMESE]: a clip in a friendly English voice, then (when given)
# the same invitation in Burmese.
say() {
    local out=$1 english=$2 burmese=${3:-}
    espeak-ng -v en-us+f3 -s 140 -p 62 -w "$WORK/say-en-raw.wav" "$english"
    trim_silence "$WORK/say-en-raw.wav" "$WORK/say-en.wav"
    local parts=("$WORK/say-en.wav")
    if [ -n "$burmese" ]; then
        speak_mm "$WORK/say-mm.wav" "$burmese"
        sox -R -n -r 22050 -c 1 "$WORK/say-gap.wav" trim 0 0.5
        parts+=("$WORK/say-gap.wav" "$WORK/say-mm.wav")
    fi
    sox -R "${parts[@]}" "$WORK/say.wav" pad 0.15 0 gain -n -1
    to_mp3 "$WORK/say.wav" "$out"
}

# say_mm OUT BURMESE: a Burmese clip alone.
say_mm() {
    speak_mm "$WORK/say-mm.wav" "$2"
    sox -R "$WORK/say-mm.wav" "$WORK/say.wav" pad 0.15 0 gain -n -1
    to_mp3 "$WORK/say.wav" "$1"
}

make_speech() {
    say "$ASSETS/hello_eng.mp3" "Hello! Welcome to Brimble! Let's learn and play!"
    say_mm "$ASSETS/hello_mm.mp3" "မင်္ဂလာပါ! ဘရင်ဘယ်လ်မှ ကြိုဆိုပါတယ်။ အတူတူ ကစားရင်း လေ့လာကြမယ်!"

    say "$ASSETS/flashcard.mp3" "Let's play with flashcards! Tap a card to learn a new word." \
        "ပုံကတ်လေးတွေနဲ့ ကစားကြမယ်။ ကတ်လေးကို နှိပ်ကြည့်ပါ။"
    say "$ASSETS/poster.mp3" "Let's look at the posters! Tap a picture to hear its name." \
        "ပိုစတာလေးတွေ ကြည့်ကြမယ်။ ပုံလေးကို နှိပ်ကြည့်ပါ။"
    say "$ASSETS/coloring.mp3" "Let's colour! Pick a picture and your favourite colours." \
        "ဆေးခြယ်ကြမယ်။ ပုံလေး တစ်ပုံ ရွေးပါ။"
    say "$ASSETS/learning.mp3" "Let's read together! Choose a book." \
        "စာအုပ်လေးတွေ အတူတူ ဖတ်ကြမယ်။ စာအုပ်လေး တစ်အုပ် ရွေးပါ။"
    say "$ASSETS/songs.mp3" "Let's sing along! Choose English songs or Myanmar songs." \
        "သီချင်းလေးတွေ အတူတူ ဆိုကြမယ်။"
    say "$ASSETS/stories.mp3" "Story time! Pick a story and listen." \
        "ပုံပြင်လေး တစ်ပုဒ် ရွေးပြီး နားထောင်ကြမယ်။"
    say "$ASSETS/writing_capital.mp3" "Let's write capital letters! Trace each letter with your finger." \
        "စာလုံးကြီးလေးတွေ လိုက်ရေးကြမယ်။"
    say "$ASSETS/writing_small.mp3" "Let's write small letters! Follow the dotted lines." \
        "စာလုံး အသေးလေးတွေ လိုက်ရေးကြမယ်။"
    say "$ASSETS/writing_mm.mp3" "Let's write the Myanmar alphabet! Trace each letter." \
        "မြန်မာ ဗျည်းလေးတွေ လိုက်ရေးကြမယ်။"
    # The file name's spelling is what the app asks for.
    say "$ASSETS/writing_nubmer_eng.mp3" "Let's write numbers! One, two, three!" \
        "ဂဏန်းလေးတွေ လိုက်ရေးကြမယ်။"
    say "$ASSETS/writing_number_mm.mp3" "Let's write Myanmar numbers!" \
        "မြန်မာ ဂဏန်းလေးတွေ လိုက်ရေးကြမယ်။ တစ်၊ နှစ်၊ သုံး။"
    say "$ASSETS/games.mp3" "Quiz Game! Pick a game and find the right answer." \
        "ဉာဏ်စမ်းဂိမ်း ကစားကြမယ်။ အဖြေမှန်ကို ရှာပါ။"
}

# ---------------------------------------------------------------- main
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(all)
for target in "${targets[@]}"; do
    case $target in
        all) make_cards; make_buttons; make_logo; make_icon; make_splash; make_loading; make_background; make_music; make_speech ;;
        music) make_music ;;
        speech) make_speech ;;
        background) make_background ;;
        loading) make_loading ;;
        splash) make_splash ;;
        logo) make_logo ;;
        icon) make_icon ;;
        cards) make_cards ;;
        buttons) make_buttons ;;
        *) echo "make-assets: unknown part $target" >&2; exit 2 ;;
    esac
done
