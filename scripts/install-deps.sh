#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, run and make its
# assets. Packages already present are left alone; apt-get runs only when something
# is missing. Run as root or with sudo available.
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build g++ ccache pkg-config
    qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-multimedia-dev qt6-tools-dev qt6-speech-dev
    qcoro-qt6-dev libzip-dev libisal-dev libssl-dev nlohmann-json3-dev libgl-dev
    # HTTP of the content server (tools/content-server)
    libcpp-httplib-dev
    # QML modules the app loads at run time
    qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
    qml6-module-qtwebengine qml6-module-qtwebchannel qml6-module-qtmultimedia
    qml6-module-qt5compat-graphicaleffects qml6-module-qtquick-shapes qml6-module-qttest
    # running: fonts with Burmese, media back ends, speech, a virtual display
    fonts-noto-core gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
    speech-dispatcher speech-dispatcher-espeak-ng espeak-ng qt6-speech-speechd-plugin
    qt6-qpa-plugins qt6-wayland xvfb xauth dbus dbus-x11 xdotool imagemagick
    # making the sample assets, media and packs (Comfortaa: the rounded English font of the pictures and pages)
    sox lame ffmpeg python3 zip unzip curl fonts-comfortaa
    # the pack install benchmark (bench/pack_install)
    openssl time
    # the app icon (assets/make-assets.sh), desktop and AppStream checks, the Debian package
    librsvg2-bin desktop-file-utils appstream dpkg-dev lintian
    # the formatting check of the C++ (scripts/check-format.sh)
    clang-format
    # fuzzing the manifest reader and the unpacker (fuzz/)
    clang-14 libfuzzer-14-dev
    # packs served by a real web server (tests/e2e/nginx_packs.sh)
    nginx-light
    # announcing and finding content servers on the local network, and its tests in a
    # network namespace of their own (tests/discovery)
    avahi-daemon iproute2 util-linux
)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
