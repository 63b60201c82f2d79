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
  # Paths under the source tree are hashed relative to it and the working
  # directory is not hashed, so a clone in another directory (as CI makes)
  # reuses the objects of earlier builds on the same machine. Debug
  # information then names the directory of the build that filled the cache.
  # The Debug, ThreadSanitizer and fuzz trees' objects fill ccache's default
  # 5 GB (it sat at its cleanup level), so the builds of one tree evicted
  # objects a warm CI run of the others needs.
  #
  # Depend mode keys a result on the compiler's own dependency list (Ninja
  # has it write one anyway) instead of running the preprocessor first: a
  # miss costs only its compile, which took a twentieth off a cold build's
  # CPU time. Hits across clones are the same as before, since they were
  # direct-mode hits already; what is lost is the preprocessed fallback,
  # which matched only when a header's change left its tokens as they were.
  set(VORLITH_CCACHE_ENV CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_MAXSIZE=20G CCACHE_DEPEND=1)
  if(VORLITH_PCH)
    list(APPEND VORLITH_CCACHE_ENV CCACHE_SLOPPINESS=pch_defines,time_macros)
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER env ${VORLITH_CCACHE_ENV} ${CCACHE_PROGRAM})
endif()
