# ccache when present.
#
# Precompiled headers are off by default: on the 2-core Debug+ASan build a
# clean build took as long with them as without (most of the time goes into
# instantiating and instrumenting our templates, not into parsing headers),
# and a ccache-hit rebuild took three to five times longer, since every hit
# hashes the large .gch again. Measure again before turning them on, e.g.
# when heavier headers arrive.
option(VORLITH_PCH "Precompile each component's heavy third-party headers" OFF)

# With PCH, ccache must ignore the PCH's own macro definitions and the time
# macros, and g++ must name the PCH in its preprocessed output
# (-fpch-preprocess, see vorlith_precompile) so a preprocessor-mode lookup
# still sees it. ccache 4.7 reads settings from the environment only, hence
# `env`.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(VORLITH_PCH)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  else()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  endif()
endif()
