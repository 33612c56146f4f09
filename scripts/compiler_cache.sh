# Sourced by the build scripts (scripts/test.sh, run.sh, build_release.sh): points ccache at the compiler
# cache outside the clone. One cache per compiler (like the grammar library, which is keyed by the compiler
# that built it), so an upgraded compiler starts a fresh cache instead of leaving the old one to age out.
# Paths are taken relative to the source root and the working directory is not hashed, so every checkout of
# the project (and its build trees inside it) shares the hits. The build trees of the current engine take
# well under 1 GB; the cap leaves room for several revisions of them. Needs $root, the clone's top.
cxx_key=$(c++ -dumpmachine)-$(c++ -dumpfullversion -dumpversion)
export CCACHE_DIR=${QV_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-ccache/$cxx_key}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
