# Writes the service unit with the binary's installed path and installs it.
# Run at install time, as `cmake --install --prefix` may change the prefix.
# Set by the caller: BINDIR and UNITDIR (relative to the prefix or absolute),
# SOURCE (the unit's template) and BINARY (the build folder).
cmake_path(ABSOLUTE_PATH BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE CMAKE_INSTALL_FULL_BINDIR)
cmake_path(ABSOLUTE_PATH UNITDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE unit_dir)
configure_file("${SOURCE}" "${BINARY}/servedir.service" @ONLY)
file(INSTALL "${BINARY}/servedir.service" DESTINATION "${unit_dir}")
