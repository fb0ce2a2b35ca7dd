"""The sample media of the content packs; run through make-media.sh (it checks the tools).

Every video is a row of slides (pictures from the shared library, a big glyph,
captions in English and Burmese) joined with short fades, with a little star
bouncing in a corner, over a tune (songs) or a soft music bed, and a voice line
at the start of each slide (espeak-ng). Songs are chanted over their melody, one
lyric line per slide, in time with it.
"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MEDIA = os.path.join(ROOT, "server_assets", "media")
SOURCE = os.path.join(ROOT, "server_assets", "source")
ART = os.path.join(SOURCE, "shared_assets", "art")
WIDTH, HEIGHT, FPS = 960, 540, 24
FADE = 0.4
RATE = 22050
EN_FONT = "Comfortaa Bold"
MM_FONT = "Noto Sans Myanmar Bold"
WORK = tempfile.mkdtemp(prefix="brimble-media-")


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def duration(wav):
    out = subprocess.run(["soxi", "-D", wav], check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def work(name):
    return os.path.join(WORK, name)


def markup(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# ---------------------------------------------------------------- speech

def silence(out, seconds):
    run("sox", "-R", "-n", "-r", RATE, "-c", "1", out, "trim", "0", f"{max(seconds, 0.01):.3f}")


def trim_silence(src, out):
    run("sox", "-R", src, "-r", RATE, "-c", "1", out,
        "silence", "1", "0.02", "0.3%", "reverse", "silence", "1", "0.02", "0.3%", "reverse")


def speak(out, lang, text, speed=None, pitch=62):
    """A voice line as a WAV. Burmese is spoken phrase by phrase: espeak-ng's
    Burmese voice stops on some long runs of text."""
    if lang == "en":
        run("espeak-ng", "-v", "en-us+f3", "-s", speed or 140, "-p", pitch, "-w", work("raw.wav"), text)
        trim_silence(work("raw.wav"), out)
        return
    parts = []
    for k, phrase in enumerate(text.split()):
        run("espeak-ng", "-v", "my", "-s", speed or 125, "-p", 55, "-w", work("raw.wav"), phrase)
        part = work(f"mm-{k}.wav")
        trim_silence(work("raw.wav"), part)
        parts.append(part)
        gap = work(f"mm-gap-{k}.wav")
        silence(gap, 0.4 if phrase[-1] in "။!၊?" else 0.12)
        parts.append(gap)
    run("sox", "-R", *parts[:-1], out)


def to_mp3(src, out, bitrate=40):
    run("lame", "--quiet", "-m", "m", "-b", bitrate, "--noreplaygain", src, out)


# ---------------------------------------------------------------- music

NOTES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def semitones(name):
    """A note name (C4, F#5, Bb3) as semitones from A4, as sox wants it."""
    pc = NOTES[name[0]]
    rest = name[1:]
    if rest.startswith("#"):
        pc, rest = pc + 1, rest[1:]
    elif rest.startswith("b"):
        pc, rest = pc - 1, rest[1:]
    return 12 * (int(rest) + 1) + pc - 69


def track(out, bpm, voice, notes):
    """notes: "C5:1 D5:0.5 R:1 ..." played by a plucked string or a soft sine."""
    parts = []
    for k, token in enumerate(notes.split()):
        note, beats = token.split(":")
        dur = float(beats) * 60 / bpm
        part = work(f"note-{k}.wav")
        if note == "R":
            silence(part, dur)
        elif voice == "pluck":
            run("sox", "-R", "-n", "-r", RATE, "-c", "1", part, "synth", f"{dur:.3f}", "pluck",
                f"%{semitones(note)}", "fade", "q", "0.002", f"{dur:.3f}", "0.05")
        else:
            run("sox", "-R", "-n", "-r", RATE, "-c", "1", part, "synth", f"{dur:.3f}", "sine",
                f"%{semitones(note)}", "fade", "h", f"{dur * 0.3:.3f}", f"{dur:.3f}", f"{dur * 0.3:.3f}")
        parts.append(part)
    run("sox", "-R", *parts, out)


def beats_of(notes):
    return sum(float(t.split(":")[1]) for t in notes.split())


def music_bed(out, seconds):
    """A calm arpeggio under spoken videos, quiet enough to talk over."""
    bar = "C4:0.5 E4:0.5 G4:0.5 C5:0.5 A3:0.5 C4:0.5 E4:0.5 A4:0.5 F3:0.5 A3:0.5 C4:0.5 F4:0.5 G3:0.5 B3:0.5 D4:0.5 G4:0.5"
    repeats = int(math.ceil(seconds / (beats_of(bar) * 60 / 96))) + 1
    track(work("bed-raw.wav"), 96, "pluck", " ".join([bar] * repeats))
    run("sox", "-R", work("bed-raw.wav"), out, "trim", "0", f"{seconds:.3f}", "fade", "t", "0.5",
        f"{seconds:.3f}", "1.0", "gain", "-n", "-16")


# ---------------------------------------------------------------- pictures

def art_png(name, size):
    out = work(f"art-{name}-{size}.png")
    if not os.path.exists(out):
        run("convert", "-background", "none", "-density", f"{72 * size / 200:.1f}",
            os.path.join(ART, f"{name}.svg"), "-resize", f"{size}x{size}", out)
    return out


def text_png(out, text, font, size, colour="#27315e"):
    run("convert", "-background", "none", "-density", "72", "-define", "pango:align=center",
        f'pango:<span font="{font} {size}" foreground="{colour}">{markup(text)}</span>', "-trim", "+repage", out)
    return out


def slide_png(out, slide, colours, title=False):
    top, bottom = colours
    args = ["convert", "-size", f"{WIDTH}x{HEIGHT}", f"gradient:{top}-{bottom}",
            "-fill", "#ffffff33", "-draw", "circle 820,90 820,20", "-draw", "circle 120,470 120,430",
            "-fill", "#ffffff22", "-draw", f"ellipse 480,{HEIGHT + 40} 620,120 0,360"]
    arts = slide.get("arts", [])
    for k, (name, size, x, y) in enumerate(arts):
        args += [art_png(name, size), "-gravity", "northwest",
                 "-geometry", f"+{int(x - size / 2)}+{int(y - size / 2)}", "-composite"]
    if slide.get("big"):
        glyph = text_png(work("big.png"), slide["big"], slide.get("big_font", EN_FONT), 150, "#ffffff")
        run("convert", glyph, "(", "+clone", "-background", "#00000055", "-shadow", "60x4+0+6", ")",
            "+swap", "-background", "none", "-layers", "merge", "+repage", work("big-s.png"))
        dx = slide.get("big_x", 300) - WIDTH // 2
        args += [work("big-s.png"), "-gravity", "north", "-geometry", f"{dx:+d}+70", "-composite"]
    panel_top = 380 if not title else 300
    args += ["-gravity", "northwest", "-fill", "#ffffffe6", "-stroke", "#ffffff", "-strokewidth", "4",
             "-draw", f"roundrectangle 60,{panel_top} {WIDTH - 60},{HEIGHT - 18} 30,30", "-stroke", "none"]
    en = text_png(work("en.png"), slide["en"], EN_FONT, 50 if title else 42)
    run("convert", en, "-resize", "800x70>", work("en-f.png"))
    args += [work("en-f.png"), "-gravity", "north", "-geometry", f"+0+{panel_top + 14}", "-composite"]
    if slide.get("my"):
        my = text_png(work("my.png"), slide["my"], MM_FONT, 36 if title else 31, "#7e5bd6")
        run("convert", my, "-resize", "800x64>", work("my-f.png"))
        args += [work("my-f.png"), "-gravity", "north",
                 "-geometry", f"+0+{panel_top + (92 if title else 72)}", "-composite"]
    args.append(out)
    run(*args)
    return out


def star_sprite():
    out = work("sprite.png")
    if not os.path.exists(out):
        run("convert", art_png("star", 90), out)
    return out


# ---------------------------------------------------------------- videos

def encode(name, slides, durations, audio):
    """Joins the slides with fades, adds the bouncing star and the audio track."""
    inputs = []
    for png, d in zip(slides, durations):
        inputs += ["-loop", "1", "-framerate", str(FPS), "-t", f"{d:.3f}", "-i", png]
    inputs += ["-loop", "1", "-framerate", str(FPS), "-i", star_sprite(), "-i", audio]
    chain = []
    last = "[0:v]"
    offset = 0.0
    for k in range(1, len(slides)):
        offset += durations[k - 1] - FADE
        chain.append(f"{last}[{k}:v]xfade=transition=fade:duration={FADE}:offset={offset:.3f}[x{k}]")
        last = f"[x{k}]"
    total = sum(durations) - FADE * (len(slides) - 1)
    n = len(slides)
    chain.append(f"{last}[{n}:v]overlay=x='{WIDTH - 120}+12*sin(t*2.1)':y='24+abs(18*sin(t*3.4))':shortest=1,"
                 f"format=yuv420p[v]")
    run("ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", ";".join(chain),
        "-map", "[v]", "-map", f"{n + 1}:a", "-t", f"{total:.3f}",
        "-c:v", "libx264", "-preset", "slow", "-crf", "30", "-tune", "animation", "-r", str(FPS),
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-ar", "44100",
        "-movflags", "+faststart", "-map_metadata", "-1", "-threads", "2",
        os.path.join(MEDIA, f"{name}.mp4"))
    run("convert", slides[0], "-resize", "640x360", "-strip", "-quality", "82", os.path.join(MEDIA, f"{name}.jpg"))
    return total


def mix(out, total, layers):
    """layers: (wav, start seconds, volume); all mixed into one track of total seconds."""
    placed = []
    for k, (wav, start, volume) in enumerate(layers):
        padded = work(f"layer-{k}.wav")
        run("sox", "-R", wav, "-r", RATE, "-c", "1", padded, "pad", f"{start:.3f}", "0", "vol", volume)
        placed.append(padded)
    silence(work("base.wav"), total)
    run("sox", "-R", "-m", work("base.wav"), *placed, work("mixed.wav"), "trim", "0", f"{total:.3f}",
        "fade", "t", "0", f"{total:.3f}", "0.6", "gain", "-n", "-1.5")
    shutil.copy(work("mixed.wav"), out)


def spoken_video(name, colours, title, slides):
    """A title slide, then slides that each last as long as their voice line."""
    pngs = [slide_png(work(f"{name}-0.png"), title, colours, title=True)]
    voices = []
    durations = []
    speak(work(f"{name}-v0.wav"), title["voice"][0], title["voice"][1])
    voices.append(work(f"{name}-v0.wav"))
    durations.append(max(2.6, duration(voices[0]) + 1.0) + FADE)
    for k, slide in enumerate(slides, start=1):
        pngs.append(slide_png(work(f"{name}-{k}.png"), slide, colours))
        wav = work(f"{name}-v{k}.wav")
        lang, text = slide["voice"]
        speak(wav, lang, text)
        voices.append(wav)
        durations.append(max(2.4, duration(wav) + 1.1) + FADE)
    durations[-1] += 0.8
    total = sum(durations) - FADE * (len(durations) - 1)
    music_bed(work("bed.wav"), total)
    layers = [(work("bed.wav"), 0, 1.0)]
    start = 0.0
    for k, wav in enumerate(voices):
        layers.append((wav, start + 0.35, 1.0))
        start += durations[k] - FADE
    mix(work(f"{name}.wav"), total, layers)
    return encode(name, pngs, durations, work(f"{name}.wav"))


def song_video(name, colours, title, bpm, lines, lang):
    """A title slide over a short lead-in, then one slide per lyric line in time
    with the melody; the voice chants each line as its bar begins."""
    intro = 2.0
    pngs = [slide_png(work(f"{name}-0.png"), title, colours, title=True)]
    durations = [intro + FADE]
    melody = []
    layers = []
    start = intro
    for k, line in enumerate(lines, start=1):
        pngs.append(slide_png(work(f"{name}-{k}.png"), line, colours))
        seconds = beats_of(line["notes"]) * 60 / bpm
        durations.append(seconds + FADE)
        melody.append(line["notes"])
        wav = work(f"{name}-v{k}.wav")
        speak(wav, lang, line["sing"], speed=150 if lang == "en" else 135, pitch=70)
        fit = seconds * 0.9
        if duration(wav) > fit:
            run("sox", wav, work("fit.wav"), "tempo", "-s", f"{duration(wav) / fit:.3f}")
            shutil.copy(work("fit.wav"), wav)
        layers.append((wav, start + 0.05, 1.0))
        start += seconds
    durations[-1] += 1.2
    total = sum(durations) - FADE * (len(durations) - 1)
    track(work("melody.wav"), bpm, "pluck", " ".join(melody))
    # The tune an octave down on a soft sine, for body.
    low = " ".join(re.sub(r"(\d):", lambda m: f"{int(m.group(1)) - 1}:", t) if not t.startswith("R") else t
                   for t in " ".join(melody).split())
    track(work("melody-low.wav"), bpm, "sine", low)
    track(work("lead-in.wav"), bpm, "pluck", "C5:0.5 E5:0.5 G5:0.5 C6:1.5")
    layers = [(work("lead-in.wav"), 0.3, 0.55), (work("melody.wav"), intro, 0.55),
              (work("melody-low.wav"), intro, 0.3)] + layers
    mix(work(f"{name}.wav"), total, layers)
    return encode(name, pngs, durations, work(f"{name}.wav"))


def line(sing, notes, arts, en=None, my=None):
    return {"sing": sing, "notes": notes, "arts": arts, "en": en or sing, "my": my}


def row(names, size=200, y=200):
    """Pictures side by side across the upper part of a slide."""
    step = WIDTH / (len(names) + 1)
    return [(n, size, int(step * (i + 1)), y) for i, n in enumerate(names)]


def make_videos(only):
    made = {}

    def want(name):
        return not only or name in only

    # --- English songs
    if want("song-twinkle"):
        made["song-twinkle"] = song_video("song-twinkle", ("#27306b", "#6b6fc4"),
            {"en": "Twinkle, Twinkle, Little Star", "my": "ကြယ်ကလေး", "arts": [("star", 220, 480, 150)]}, 132, [
            line("Twinkle, twinkle, little star", "C5:1 C5:1 G5:1 G5:1 A5:1 A5:1 G5:2", row(["star", "star", "star"], 150)),
            line("How I wonder what you are", "F5:1 F5:1 E5:1 E5:1 D5:1 D5:1 C5:2", row(["moon", "star"], 200)),
            line("Up above the world so high", "G5:1 G5:1 F5:1 F5:1 E5:1 E5:1 D5:2", row(["cloud", "star", "cloud"], 160)),
            line("Like a diamond in the sky", "G5:1 G5:1 F5:1 F5:1 E5:1 E5:1 D5:2", row(["star"], 250)),
        ], "en")
    if want("song-rowboat"):
        made["song-rowboat"] = song_video("song-rowboat", ("#6fd3e8", "#d8f6ff"),
            {"en": "Row, Row, Row Your Boat", "my": "လှေလှော်မယ်", "arts": [("boat", 230, 480, 150)]}, 200, [
            line("Row, row, row your boat", "C5:3 C5:3 C5:2 D5:1 E5:3", row(["boat"], 240)),
            line("Gently down the stream", "E5:2 D5:1 E5:2 F5:1 G5:6", row(["fish", "boat", "fish"], 160)),
            line("Merrily, merrily, merrily, merrily",
                 "C6:1 C6:1 C6:1 G5:1 G5:1 G5:1 E5:1 E5:1 E5:1 C5:1 C5:1 C5:1", row(["duck", "frog", "duck"], 160)),
            line("Life is but a dream", "G5:2 F5:1 E5:2 D5:1 C5:6", row(["moon", "star"], 190)),
        ], "en")
    if want("song-head"):
        made["song-head"] = song_video("song-head", ("#ffb86b", "#ffe7c2"),
            {"en": "Head, Shoulders, Knees and Toes", "my": "ခေါင်း ပခုံး ဒူး ခြေချောင်း",
             "arts": [("monkey", 220, 480, 150)]}, 132, [
            line("Head, shoulders, knees and toes", "G5:1.5 A5:0.5 G5:1 F5:1 E5:1 F5:1 G5:2", row(["monkey"], 240)),
            line("Knees and toes!", "D5:1 E5:1 F5:2 E5:1 F5:1 G5:2", row(["monkey", "rabbit"], 200)),
            line("Head, shoulders, knees and toes", "G5:1.5 A5:0.5 G5:1 F5:1 E5:1 F5:1 G5:2", row(["rabbit"], 240)),
            line("Eyes and ears and mouth and nose", "D5:2 G5:2 E5:1 C5:3", row(["monkey", "rabbit", "cat"], 170)),
        ], "en")
    # --- Myanmar songs (our own words, sung to simple tunes)
    if want("song-mm-counting"):
        made["song-mm-counting"] = song_video("song-mm-counting", ("#a8e6ff", "#f1fbff"),
            {"en": "Counting Song", "my": "တစ် နှစ် သုံး", "arts": [("duck", 220, 480, 150)]}, 120, [
            line("တစ် နှစ် သုံး လေး ငါး", "C5:1 D5:1 E5:1 F5:1 G5:4", row(["duck"] * 5, 120), "1  2  3  4  5", "တစ်  နှစ်  သုံး  လေး  ငါး"),
            line("ခြောက် ခုနစ် ရှစ် ကိုး ဆယ်", "A5:1 G5:1 F5:1 E5:1 D5:4", row(["fish"] * 5, 120), "6  7  8  9  10", "ခြောက်  ခုနစ်  ရှစ်  ကိုး  ဆယ်"),
            line("ရေတွက်ကြမယ် အတူတူ", "E5:1 E5:1 G5:1 G5:1 A5:2 G5:2", row(["hen", "duck", "rabbit"], 160), "Let's count together", "ရေတွက်ကြမယ် အတူတူ"),
            line("တစ်ကနေ ဆယ်အထိ", "F5:1 E5:1 D5:1 E5:1 C5:4", row(["star", "heart", "star"], 150), "From one to ten", "တစ်ကနေ ဆယ်အထိ"),
        ], "my")
    if want("song-mm-colours"):
        made["song-mm-colours"] = song_video("song-mm-colours", ("#ffb3d1", "#fff0f6"),
            {"en": "Colours Song", "my": "အရောင်လေးတွေ", "arts": [("balloon", 220, 480, 150)]}, 120, [
            line("အနီ အဝါ အစိမ်း", "E5:1 G5:1 G5:2 E5:1 G5:1 G5:2", row(["apple", "banana", "frog"], 170), "Red, yellow, green", "အနီ  အဝါ  အစိမ်း"),
            line("အပြာ ခရမ်း ပန်းရောင်", "A5:1 G5:1 F5:1 E5:1 D5:4", row(["bird", "grapes", "flower"], 170), "Blue, purple, pink", "အပြာ  ခရမ်း  ပန်းရောင်"),
            line("အရောင်လေးတွေ လှတယ်", "D5:1 E5:1 F5:1 G5:1 A5:2 G5:2", row(["balloon", "butterfly", "balloon"], 170), "Colours are pretty", "အရောင်လေးတွေ လှတယ်"),
            line("အတူတူ ဆိုကြမယ်", "F5:1 E5:1 D5:1 D5:1 C5:4", row(["heart"], 220), "Let's sing together", "အတူတူ ဆိုကြမယ်"),
        ], "my")
    if want("song-mm-hello"):
        made["song-mm-hello"] = song_video("song-mm-hello", ("#ffd08a", "#fff6e0"),
            {"en": "Good Morning Song", "my": "မင်္ဂလာ နံနက်ခင်းပါ", "arts": [("sun", 220, 480, 150)]}, 120, [
            line("မင်္ဂလာ နံနက်ခင်းပါ", "C5:1 D5:1 E5:1 C5:1 C5:1 D5:1 E5:1 C5:1", row(["sun"], 230), "Good morning!", "မင်္ဂလာ နံနက်ခင်းပါ"),
            line("နေမင်းကြီး ထွက်လာပြီ", "E5:1 F5:1 G5:2 E5:1 F5:1 G5:2", row(["sun", "cloud"], 200), "The sun is up", "နေမင်းကြီး ထွက်လာပြီ"),
            line("မျက်နှာသစ် သွားတိုက်မယ်", "G5:0.5 A5:0.5 G5:0.5 F5:0.5 E5:1 C5:1 G5:0.5 A5:0.5 G5:0.5 F5:0.5 E5:1 C5:1",
                 row(["house", "tree"], 200), "Wash your face, brush your teeth", "မျက်နှာသစ် သွားတိုက်မယ်"),
            line("ကျောင်းကို ပျော်ပျော် သွားမယ်", "C5:1 G4:1 C5:2 C5:1 G4:1 C5:2", row(["book", "van"], 200), "Off to school we go!", "ကျောင်းကို ပျော်ပျော် သွားမယ်"),
        ], "my")
    # --- story videos
    if want("story-seed"):
        made["story-seed"] = spoken_video("story-seed", ("#a8e6ff", "#c6ebb2"),
            {"en": "The Little Seed", "my": "မျိုးစေ့ကလေး", "arts": [("flower", 230, 480, 150)],
             "voice": ("en", "The Little Seed.")}, [
            {"en": "A little seed sleeps in the ground.", "my": "မျိုးစေ့ကလေး မြေကြီးထဲမှာ အိပ်နေတယ်။",
             "arts": [("seed", 260, 480, 200), ("moon", 120, 150, 100)], "voice": ("en", "A little seed sleeps in the ground.")},
            {"en": "The rain comes. Drip, drop!", "my": "မိုးရွာလာတယ်။ တစ်စက် တစ်စက်!",
             "arts": row(["cloud", "cloud"], 200, 170), "voice": ("en", "The rain comes. Drip, drop!")},
            {"en": "The sun shines warm.", "my": "နေမင်းကြီး နွေးနွေးလေး သာတယ်။",
             "arts": [("sun", 250, 480, 190)], "voice": ("en", "The sun shines warm.")},
            {"en": "Look! A beautiful flower!", "my": "ကြည့်စမ်း! ပန်းလှလှလေး ပွင့်လာပြီ။",
             "arts": [("flower", 260, 480, 190), ("butterfly", 130, 220, 120)], "voice": ("en", "Look! A beautiful flower! The end.")},
        ])
    if want("story-mm-moon"):
        made["story-mm-moon"] = spoken_video("story-mm-moon", ("#27306b", "#6b6fc4"),
            {"en": "Good Night", "my": "ကောင်းသောညပါ", "arts": [("moon", 230, 480, 150)],
             "voice": ("my", "ကောင်းသောညပါ။")}, [
            {"en": "Night is here. The moon comes out.", "my": "ညရောက်ပြီ။ လမင်းကြီး ထွက်လာပြီ။",
             "arts": [("moon", 240, 480, 190)], "voice": ("my", "ညရောက်ပြီ။ လမင်းကြီး ထွက်လာပြီ။")},
            {"en": "The little stars twinkle.", "my": "ကြယ်ကလေးတွေ လင်းလက်နေတယ်။",
             "arts": row(["star", "star", "star"], 150), "voice": ("my", "ကြယ်ကလေးတွေ လင်းလက်နေတယ်။")},
            {"en": "Little Cat is sleepy.", "my": "ကြောင်ကလေး အိပ်ချင်ပြီ။",
             "arts": [("cat", 250, 480, 190)], "voice": ("my", "ကြောင်ကလေး အိပ်ချင်ပြီ။")},
            {"en": "Good night, everyone!", "my": "အားလုံး ကောင်းသောညပါ။",
             "arts": [("moon", 150, 300, 180), ("cat", 180, 640, 200)], "voice": ("my", "အားလုံး ကောင်းသောညပါ။")},
        ])
    # --- learning videos
    def word_slides(items, voice_lang="both"):
        slides = []
        for art, en, my in items:
            said = f"{en}!" if voice_lang == "en" else my
            slides.append({"en": en, "my": my, "arts": [(art, 260, 480, 190)],
                           "voice": ("en", said) if voice_lang == "en" else ("my", said)})
        return slides
    if want("learn-colours"):
        made["learn-colours"] = spoken_video("learn-colours", ("#ffb3d1", "#fff0f6"),
            {"en": "Colours", "my": "အရောင်များ", "arts": [("balloon", 220, 480, 150)], "voice": ("en", "Let's learn colours!")},
            word_slides([("apple", "Red", "အနီရောင်"), ("banana", "Yellow", "အဝါရောင်"),
                         ("frog", "Green", "အစိမ်းရောင်"), ("bird", "Blue", "အပြာရောင်")], "en"))
    if want("learn-shapes"):
        made["learn-shapes"] = spoken_video("learn-shapes", ("#c7b5ff", "#f3efff"),
            {"en": "Shapes", "my": "ပုံသဏ္ဌာန်များ", "arts": [("star", 220, 480, 150)], "voice": ("en", "Let's learn shapes!")}, [
            {"en": "Circle", "my": "စက်ဝိုင်း", "arts": [("ball", 250, 480, 190)], "voice": ("en", "A circle, like a ball!")},
            {"en": "Star", "my": "ကြယ်", "arts": [("star", 250, 480, 190)], "voice": ("en", "A star!")},
            {"en": "Heart", "my": "နှလုံးပုံ", "arts": [("heart", 250, 480, 190)], "voice": ("en", "A heart!")},
            {"en": "Triangle", "my": "တြိဂံ", "arts": [("kite", 250, 480, 190)], "voice": ("en", "Triangles, on a kite!")},
        ])
    if want("learn-count"):
        names = ["One", "Two", "Three", "Four", "Five"]
        mm = ["တစ်", "နှစ်", "သုံး", "လေး", "ငါး"]
        made["learn-count"] = spoken_video("learn-count", ("#74c2ff", "#e0f4ff"),
            {"en": "Count to Five", "my": "ငါးအထိ ရေမယ်", "arts": [("apple", 220, 480, 150)], "voice": ("en", "Let's count to five!")},
            [{"en": f"{n + 1}  {names[n]}", "my": f"{'၁၂၃၄၅'[n]}  {mm[n]}", "arts": row(["apple"] * (n + 1), 140),
              "voice": ("en", names[n] + "!")} for n in range(5)])
    if want("learn-animals"):
        made["learn-animals"] = spoken_video("learn-animals", ("#a8e6ff", "#c6ebb2"),
            {"en": "Animals", "my": "တိရစ္ဆာန်များ", "arts": [("lion", 220, 480, 150)], "voice": ("my", "တိရစ္ဆာန်လေးတွေ")},
            word_slides([("cat", "Cat", "ကြောင်"), ("dog", "Dog", "ခွေး"), ("cow", "Cow", "နွား"),
                         ("elephant", "Elephant", "ဆင်")], "my"))
    if want("learn-mm-letters"):
        made["learn-mm-letters"] = spoken_video("learn-mm-letters", ("#ffc35f", "#fff1dc"),
            {"en": "Myanmar Letters", "my": "မြန်မာ ဗျည်း", "arts": [("book", 220, 480, 150)], "voice": ("my", "ဗျည်းလေးတွေ သင်ကြမယ်။")}, [
            {"en": "Hen", "my": "က  ကြက်", "big": "က", "big_font": MM_FONT, "arts": [("hen", 200, 720, 200)],
             "voice": ("my", "က၊ ကြက်")},
            {"en": "Dog", "my": "ခ  ခွေး", "big": "ခ", "big_font": MM_FONT, "arts": [("dog", 200, 720, 200)],
             "voice": ("my", "ခ၊ ခွေး")},
            {"en": "Crab", "my": "ဂ  ဂဏန်း", "big": "ဂ", "big_font": MM_FONT, "arts": [("crab", 200, 720, 200)],
             "voice": ("my", "ဂ၊ ဂဏန်း")},
            {"en": "Fish", "my": "င  ငါး", "big": "င", "big_font": MM_FONT, "arts": [("fish", 200, 720, 200)],
             "voice": ("my", "င၊ ငါး")},
        ])
    if want("learn-fruit"):
        made["learn-fruit"] = spoken_video("learn-fruit", ("#52d6d2", "#e0fbfa"),
            {"en": "Fruit", "my": "အသီးများ", "arts": [("pineapple", 220, 480, 150)], "voice": ("en", "Yummy fruit!")},
            word_slides([("apple", "Apple", "ပန်းသီး"), ("banana", "Banana", "ငှက်ပျောသီး"),
                         ("orange", "Orange", "လိမ္မော်သီး"), ("grapes", "Grapes", "စပျစ်သီး")], "en"))

    # The learning shelf shows each learning video's picture from inside its pack.
    for name in made:
        if name.startswith("learn-"):
            run("convert", os.path.join(MEDIA, f"{name}.jpg"), "-resize", "480x270", "-strip", "-quality", "78",
                os.path.join(SOURCE, "learning", "img", f"{name}.jpg"))
    for name, seconds in made.items():
        print(f"make-media: {name}.mp4 {seconds:.1f} s, {os.path.getsize(os.path.join(MEDIA, name + '.mp4')) // 1024} KiB")


# ---------------------------------------------------------------- story narration

def page_texts(html):
    """The (en, my) texts of a story page file, in page order."""
    text = open(html, encoding="utf-8").read()
    return re.findall(r'en: "((?:[^"\\]|\\.)*)", my: "((?:[^"\\]|\\.)*)"', text)


def make_narration():
    stories = os.path.join(SOURCE, "stories")
    os.makedirs(os.path.join(stories, "audio"), exist_ok=True)
    for voice in ("cat", "seed", "duck"):
        for k, (en, my) in enumerate(page_texts(os.path.join(stories, f"story_{voice}.html")), start=1):
            for lang, text in (("en", en), ("my", my)):
                speak(work("page.wav"), lang, text, speed=130 if lang == "en" else None)
                run("sox", "-R", work("page.wav"), work("page-pad.wav"), "pad", "0.2", "0.3", "gain", "-n", "-1")
                to_mp3(work("page-pad.wav"), os.path.join(stories, "audio", f"{voice}-{k}-{lang}.mp3"), 32)
    print("make-media: story narration done")


# ---------------------------------------------------------------- colouring line art

COLORING = ["cat", "fish", "butterfly", "house", "flower", "car", "turtle", "elephant"]


def make_coloring():
    pictures = []
    for name in COLORING:
        svg = open(os.path.join(ART, f"{name}.svg"), encoding="utf-8").read()
        # Shading and highlights have no outline: they are not areas to colour.
        svg = re.sub(r'<(circle|ellipse|path|rect)[^>]*stroke="none"[^>]*/>', "", svg)
        svg = re.sub(r'\sopacity="[^"]*"', "", svg)
        svg = re.sub(r'fill="#(?!2d3047)[0-9a-fA-F]{3,6}"', 'fill="#fff"', svg)
        svg = re.sub(r'stroke="#[0-9a-fA-F]{3,6}"', 'stroke="#2d3047"', svg)
        svg = re.sub(r'\swidth="200" height="200"', "", svg)
        pictures.append({"name": name, "svg": svg.strip()})
    with open(os.path.join(SOURCE, "coloring", "pictures.js"), "w", encoding="utf-8") as f:
        f.write("// Line art for colouring, made from the shared picture library by\n")
        f.write("// server_assets/media/make-media.sh (part: coloring). Do not edit by hand.\n")
        f.write("window.ColoringPictures = " + json.dumps(pictures, ensure_ascii=False, indent=1) + ";\n")
    print("make-media: colouring pictures done")


def main(argv):
    parts = [a for a in argv if a in ("all", "videos", "narration", "coloring")] or ["all"]
    only = [a for a in argv if a not in ("all", "videos", "narration", "coloring")]
    try:
        if "all" in parts or "coloring" in parts:
            make_coloring()
        if "all" in parts or "narration" in parts:
            make_narration()
        if "all" in parts or "videos" in parts:
            make_videos(only)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
