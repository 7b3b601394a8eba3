# Debian's hardening set, as `dpkg-buildflags` gives it with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on amd64 (stack protector, fortified
# libc calls, stack clash protection, control-flow protection, RELRO with
# immediate binding, PIE), for every build but the sanitizer and fuzz ones,
# which bring their own instrumentation. The Debian package gets the same
# flags from dpkg-buildflags as well; repeating them is harmless.
#
# Measured on the bench/ workloads against the same build without them
# (callgrind instructions per output byte, bench/run.sh wall ratios): every
# flag costs under 1% on every workload, so all are on for the whole program,
# decoders included. The figures are in bench/README.md.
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
