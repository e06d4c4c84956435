# `cpack -G DEB` in a build directory makes the Debian package: the three programs, the
# systemd user units of the agent and the README.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/quord-agent.socket
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/quord-agent.service
        DESTINATION lib/systemd/user)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quord maintainers <maintainers@quord.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Hands the per-user agent's socket to the Quord daemon, with a reference agent and daemon")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
include(CPack)
