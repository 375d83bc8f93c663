# Read by CPack for each generator it runs. The .deb also carries the "debian" component
# (changelog.Debian.gz), which a plain install and the other packages leave out.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 userdesc_build_dir)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${userdesc_build_dir}" "userdesc" "debian" "/")
endif()
