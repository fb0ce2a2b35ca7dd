#!/usr/bin/env bash
# Builds the Debian package brimble-education_<version>_<arch>.deb into out/:
# installs what is missing, configures a build for /usr in build-package/,
# builds the programs (not the tests), packs them with CPack and checks the package
# with lintian. Install it with: sudo apt install ./out/brimble-education_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build-setup.sh
# Debian's hardening flags (fortified functions, stack protector, full RELRO).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DBRIMBLE_TEST_HOOKS=OFF "${launcher[@]}"
cmake --build build-package -j2 --target brimble_education brimble-packs brimble-content-server \
    BrimbleWebView BrimbleWebViewPlugin BrimbleAudio brimble_app_assets brimble_dist_docs
rm -rf build-package/packages
(cd build-package && cpack -G DEB)

mkdir -p out
deb=$(ls build-package/packages/brimble-education_*.deb)
cp "$deb" out/
echo "Package: out/$(basename "$deb")"
if command -v lintian >/dev/null; then
    lintian --info "out/$(basename "$deb")" || true
fi
