# Sourced by the build scripts, from the checkout's root: installs what is missing
# and puts cmake's compiler launcher (ccache, when there is one) in the array
# `launcher`.
bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
