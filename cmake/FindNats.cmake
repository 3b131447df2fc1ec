# Finds the NATS C client library (cnats): headers nats/nats.h, library nats.
# Defines Nats_FOUND and the imported target Nats::nats.
#
# cnats installs a CMake package of its own, but Debian's names a static
# library it does not ship, and loading it fails the configure; this module
# asks only for the files it needs, and so also finds the library a cross
# build made for itself (scripts/windows-deps).
find_path(Nats_INCLUDE_DIR nats/nats.h)
find_library(Nats_LIBRARY NAMES nats nats_static)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Nats REQUIRED_VARS Nats_LIBRARY Nats_INCLUDE_DIR)

if(Nats_FOUND AND NOT TARGET Nats::nats)
  add_library(Nats::nats UNKNOWN IMPORTED)
  set_target_properties(Nats::nats PROPERTIES
    IMPORTED_LOCATION "${Nats_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Nats_INCLUDE_DIR}")
  if(WIN32)
    # The static library of a cross build needs Winsock after it.
    set_property(TARGET Nats::nats PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
  endif()
endif()
mark_as_advanced(Nats_INCLUDE_DIR Nats_LIBRARY)
