# Debian's hardening set, for every build but the sanitizer and fuzz ones,
# which bring their own instrumentation: what `dpkg-buildflags` gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on Debian 12 (stack protector,
# fortified libc calls, RELRO with immediate binding; PIE is the compiler's
# default), with fortify at level 3, which g++ 12 and glibc 2.36 take, and
# the stack clash and control-flow protection that later dpkg adds on amd64.
# The Debian package gets dpkg-buildflags' own as well; the ones here come
# after them on the command line and win.
#
# Cost, in instructions per output byte under callgrind against the same
# build without any of them, on the bench/ workloads (bench/README.md,
# "Hardening"): all together at most +1.94% (rar4-ppmd-small, a per-archive
# cost of the stack protector), +1.77% on the RAR 4 decoders, +1.16% on
# RAR 5.0, +0.52% on ZIP. No flag reaches 2% on any workload, so all are on
# for the whole program, decoders included. Fortify level 3 is the dearest
# single piece (up to +1.56% on RAR 4 LZ, level 2 at most +0.25%).
#
# -fcf-protection puts the CET landing pads in the code, but the linker
# cannot mark the binary for IBT/SHSTK on Debian 12: glibc's start files
# (Scrt1.o, crti.o, crtn.o) carry no such property. The static C++ runtime
# is not what stops it (-Wl,-z,cet-report=warning names only those three).
include(CheckPIESupported)

set(extraerHardeningDefault ON)
if(EXTRAER_SANITIZE OR EXTRAER_BUILD_FUZZ)
  set(extraerHardeningDefault OFF)
endif()
option(EXTRAER_HARDENING "Build with Debian's hardening flags" ${extraerHardeningDefault})

if(EXTRAER_HARDENING)
  check_pie_supported(LANGUAGES CXX C)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
                      -Wformat -Werror=format-security)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
  endif()
  # Fortified calls need the optimiser (glibc warns without it). The level
  # is set here whatever the environment's flags said: -U first, so that a
  # level from dpkg-buildflags does not make every file warn of a redefinition.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
