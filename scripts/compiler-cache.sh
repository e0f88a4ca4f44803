# Sourced by the scripts that build (scripts/test.sh, scripts/demo-install.sh) from the source
# root. One compiler cache for every clone and worktree of the project: paths below the source
# root are hashed relative to it, and the working folder is left out of the hash. Values already
# in the environment win.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Three trees of objects, and their versions from a few days of work, without evicting one another.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Test programs are compiled with a precompiled header, which the cache only takes with these.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
